#!/usr/bin/python3
"""Makes the fake webcam's clips for the cut-out and tracking tests: one person (Debian
python3-imageio's public-domain astronaut photo, face and shoulders) on a plain grey-blue wall.

    make_test_clip.py <output folder>    writes astronaut.y4m (1280x720, 4:2:0) and astronaut.png
                                         with her in the middle, and astronaut-right.y4m with her
                                         standing right of centre (her face near x 875)
"""
import os
import sys

import numpy as np
from PIL import Image

import imageio

WALL = (118, 128, 140)
# Left edge of the 720-pixel-wide person in each clip.
CLIPS = {"astronaut": 280, "astronaut-right": 560}


def person_picture(left):
    """The 1280x720 picture of the person on the wall, her picture's left edge at `left`."""
    source = os.path.join(os.path.dirname(imageio.__file__), "resources", "images", "astronaut.png")
    person = Image.open(source).convert("RGB").resize((720, 720), Image.LANCZOS)
    picture = Image.new("RGB", (1280, 720), WALL)
    picture.paste(person, (left, 0))
    return picture


def write_clip(picture, clip):
    rgb = np.asarray(picture, dtype=np.float64) / 255.0
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    # BT.601, limited range: what Chromium's fake webcam assumes for a Y4M clip.
    y = 16 + 65.481 * r + 128.553 * g + 24.966 * b
    cb = 128 - 37.797 * r - 74.203 * g + 112.0 * b
    cr = 128 + 112.0 * r - 93.786 * g - 18.214 * b
    half = lambda p: p.reshape(360, 2, 640, 2).mean(axis=(1, 3))
    planes = [np.clip(np.round(p), 0, 255).astype(np.uint8).tobytes() for p in (y, half(cb), half(cr))]
    frame = b"FRAME\n" + b"".join(planes)
    with open(clip + ".new", "wb") as f:
        f.write(b"YUV4MPEG2 W1280 H720 F30:1 Ip A1:1 C420jpeg\n" + frame + frame)
    os.replace(clip + ".new", clip)


def main(out):
    os.makedirs(out, exist_ok=True)
    for name, left in CLIPS.items():
        clip = os.path.join(out, name + ".y4m")
        if os.path.exists(clip):
            continue
        picture = person_picture(left)
        if name == "astronaut":
            picture.save(os.path.join(out, "astronaut.png"))
        write_clip(picture, clip)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    main(sys.argv[1])
