"""Rendering helpers shared by the page picture groups: SVG to PNG with rsvg-convert, then JPEG
(Pillow) or WebP (cwebp); many pictures at once on every processor; stamps that skip unchanged work."""

import hashlib
import io
import os
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Callable, Iterable

from PIL import Image

def render_png(svg: str, width: int, height: int) -> bytes:
    return subprocess.run(
        ["rsvg-convert", "-w", str(width), "-h", str(height), "-f", "png"],
        input=svg.encode(),
        capture_output=True,
        check=True,
    ).stdout


def to_webp(png: bytes, out: Path, quality: int = 82) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "in.png"
        src.write_bytes(png)
        subprocess.run(["cwebp", "-quiet", "-q", str(quality), str(src), "-o", str(out)], check=True)


def to_jpeg(png: bytes, out: Path, size: tuple[int, int] | None = None, quality: int = 88) -> None:
    img = Image.open(io.BytesIO(png)).convert("RGB")
    if size:
        img = img.resize(size, Image.LANCZOS)
    img.save(out, "JPEG", quality=quality)


def render_webp(svg: str, out: Path, width: int, height: int, quality: int = 82) -> None:
    out.parent.mkdir(parents=True, exist_ok=True)
    to_webp(render_png(svg, width, height), out, quality)


def in_parallel(jobs: Iterable[Callable[[], None]]) -> None:
    """Runs each job on a pool as wide as the processors this process may use; the first failure
    is raised."""
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0)) or 4) as pool:
        for future in [pool.submit(job) for job in jobs]:
            future.result()


def sources_hash(sources: Iterable[Path]) -> str:
    digest = hashlib.sha256()
    for path in sources:
        path = Path(path)
        digest.update(str(path.name).encode())
        digest.update(path.read_bytes() if path.is_file() else b"-")
    return digest.hexdigest()


def stamp_matches(mark: Path, sources: Iterable[Path]) -> bool:
    return mark.exists() and mark.read_text() == sources_hash(sources)


def write_stamp(mark: Path, sources: Iterable[Path]) -> None:
    mark.write_text(sources_hash(sources))
