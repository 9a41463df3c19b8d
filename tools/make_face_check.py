#!/usr/bin/python3
"""Makes the face trackers' check picture: the cut-out tests' astronaut on her grey-blue wall
(make_test_clip.py), at 640x360 as a webcam shows her. A face landmarker that starts on the
graphics card must find her face here, or the page runs it on the processor.

    make_face_check.py <output.jpg>           writes it
    make_face_check.py --check <picture.jpg>  exits 1 unless the picture is exactly what it makes
"""
import io
import os
import sys

from PIL import Image

from make_test_clip import CLIPS, person_picture

SIZE = (640, 360)


def build() -> bytes:
    out = io.BytesIO()
    person_picture(CLIPS["astronaut"]).resize(SIZE, Image.LANCZOS).save(out, "JPEG", quality=85)
    return out.getvalue()


def main(path):
    data = build()
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.replace(path + ".new", path)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2], "rb") as f:
            if f.read() != build():
                raise SystemExit(f"{sys.argv[2]} is not what make_face_check.py makes")
    elif len(sys.argv) == 2:
        main(sys.argv[1])
    else:
        raise SystemExit(__doc__)
