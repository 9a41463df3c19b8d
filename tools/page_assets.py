#!/usr/bin/python3
"""Builds the pictures and fonts the pages carry into a folder Vite copies (pages/generated).

Fonts: Andika from Debian's fonts-sil-andika; Fredoka and Patrick Hand from their npm packages,
unpacked from WOFF2 with woff2_decompress; each with its licence text. Pictures: drawn here as
SVG and rendered with rsvg-convert (PNG), Pillow (JPEG) and cwebp (WebP).

Further picture groups live in tools/assets/<group>.py, each with `build(out)` and `SOURCES` (the
files it reads besides itself); a group is built again only when its module or a source changed.

usage: page_assets.py <output folder>
"""

import importlib.util
import io
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent))
from svg_render import render_png, stamp_matches, to_jpeg, to_webp, write_stamp  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
NODE = ROOT / "pages" / "node_modules"
ANDIKA = Path("/usr/share/fonts/truetype/andika")
ANDIKA_LICENCE = Path("/usr/share/doc/fonts-sil-andika/copyright")

W, H = 1280, 720


# --- fonts ---


def fonts(out: Path) -> None:
    d = out / "fonts"
    d.mkdir(parents=True, exist_ok=True)
    for f in ("Andika-Regular.ttf", "Andika-Bold.ttf"):
        shutil.copyfile(ANDIKA / f, d / f)
    shutil.copyfile(ANDIKA_LICENCE, d / "OFL-Andika.txt")
    woff2 = [
        (NODE / "@fontsource-variable/fredoka/files/fredoka-latin-standard-normal.woff2", "Fredoka-wdth-wght.ttf", "OFL-Fredoka.txt",
         NODE / "@fontsource-variable/fredoka/LICENSE"),
        (NODE / "@fontsource/patrick-hand/files/patrick-hand-latin-400-normal.woff2", "PatrickHand-Regular.ttf", "OFL-PatrickHand.txt",
         NODE / "@fontsource/patrick-hand/LICENSE"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        for src, name, licence_name, licence in woff2:
            copy = Path(tmp) / src.name
            shutil.copyfile(src, copy)
            subprocess.run(["woff2_decompress", str(copy)], check=True, capture_output=True)
            shutil.copyfile(copy.with_suffix(".ttf"), d / name)
            shutil.copyfile(licence, d / licence_name)


# --- pictures ---


def logo() -> str:
    return """<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
<rect x="2" y="2" width="60" height="60" rx="16" fill="#4f46e5"/>
<rect x="12" y="20" width="30" height="24" rx="6" fill="#fff"/>
<path d="M42 28 L54 21 V43 L42 36 Z" fill="#fff"/>
<circle cx="27" cy="32" r="7" fill="#22c55e"/>
</svg>"""


def scene(body: str, sky: tuple[str, str]) -> str:
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" viewBox="0 0 {W} {H}">
<defs><linearGradient id="bg" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="{sky[0]}"/><stop offset="1" stop-color="{sky[1]}"/></linearGradient></defs>
<rect width="{W}" height="{H}" fill="url(#bg)"/>
{body}
</svg>"""


def shelves(x: int, y: int, w: int, rows: int, colours: list[str]) -> str:
    out = [f'<rect x="{x}" y="{y}" width="{w}" height="{rows * 110 + 20}" fill="#7c4a2d"/>']
    for r in range(rows):
        top = y + 10 + r * 110
        bx = x + 12
        i = 0
        while bx < x + w - 30:
            bw = 18 + (i * 7) % 16
            bh = 70 + (i * 13) % 25
            out.append(f'<rect x="{bx}" y="{top + 95 - bh}" width="{bw}" height="{bh}" fill="{colours[i % len(colours)]}"/>')
            bx += bw + 3
            i += 1
        out.append(f'<rect x="{x}" y="{top + 95}" width="{w}" height="12" fill="#5b3520"/>')
    return "".join(out)


def window(x: int, y: int, w: int, h: int, sky: str = "#bae6fd") -> str:
    return (f'<rect x="{x - 10}" y="{y - 10}" width="{w + 20}" height="{h + 20}" fill="#f8fafc"/>'
            f'<rect x="{x}" y="{y}" width="{w}" height="{h}" fill="{sky}"/>'
            f'<rect x="{x + w // 2 - 5}" y="{y}" width="10" height="{h}" fill="#f8fafc"/>'
            f'<rect x="{x}" y="{y + h // 2 - 5}" width="{w}" height="10" fill="#f8fafc"/>')


def board(x: int, y: int, w: int, h: int, fill: str) -> str:
    return f'<rect x="{x - 12}" y="{y - 12}" width="{w + 24}" height="{h + 24}" rx="6" fill="#a16207"/><rect x="{x}" y="{y}" width="{w}" height="{h}" fill="{fill}"/>'


def floor(y: int, colour: str) -> str:
    return f'<rect x="0" y="{y}" width="{W}" height="{H - y}" fill="{colour}"/>'


def stars(n: int, seed: int) -> str:
    out = []
    x = seed
    for i in range(n):
        x = (x * 1103515245 + 12345) % (1 << 31)
        px, py = x % W, (x // W) % H
        # the middle of the picture is kept calm
        if 420 < px < 860 and 220 < py < 540:
            continue
        out.append(f'<circle cx="{px}" cy="{py}" r="{1 + i % 3}" fill="#fff" opacity="{0.5 + (i % 5) / 10}"/>')
    return "".join(out)


BOOKS = ["#ef4444", "#f59e0b", "#10b981", "#3b82f6", "#8b5cf6", "#e11d48", "#0ea5e9"]
BACKGROUNDS = {
    "private-office": scene(floor(560, "#9a7b5b") + shelves(820, 110, 380, 4, BOOKS) + window(120, 120, 360, 260) +
                            '<rect x="80" y="520" width="560" height="30" fill="#6b4f37"/>', ("#e7e0d4", "#d6cbb8")),
    "classroom-2": scene(floor(580, "#c8b38d") + board(300, 110, 680, 330, "#14532d") +
                         '<rect x="60" y="130" width="160" height="220" fill="#fde68a"/><rect x="1060" y="130" width="160" height="220" fill="#bfdbfe"/>',
                         ("#f5f0e1", "#e6dcc4")),
    "public-library": scene(floor(600, "#8b6b4a") + shelves(40, 80, 560, 4, BOOKS) + shelves(680, 80, 560, 4, BOOKS[::-1]), ("#efe6d8", "#d9c9ad")),
    "living-room-1": scene(floor(560, "#a3836a") + window(840, 110, 320, 300) +
                           '<rect x="80" y="420" width="560" height="150" rx="30" fill="#475569"/><rect x="60" y="380" width="600" height="60" rx="30" fill="#64748b"/>'
                           '<rect x="300" y="150" width="220" height="150" fill="#fca5a5"/>', ("#e0e7ef", "#cbd5e1")),
    "outer-space": scene(stars(260, 7) + '<circle cx="1080" cy="150" r="90" fill="#f59e0b"/><circle cx="1050" cy="130" r="20" fill="#d97706"/>'
                         '<ellipse cx="1080" cy="150" rx="150" ry="24" fill="none" stroke="#fde68a" stroke-width="8"/>'
                         '<circle cx="180" cy="600" r="140" fill="#1e40af"/><circle cx="140" cy="560" r="40" fill="#16a34a"/>',
                         ("#0b1030", "#1e1b4b")),
    "under-the-sea": scene(floor(620, "#e9d5a1") +
                           "".join(f'<circle cx="{100 + i * 97}" cy="{90 + (i * 53) % 300}" r="{6 + i % 10}" fill="none" stroke="#e0f2fe" stroke-width="3"/>' for i in range(12)) +
                           '<path d="M80 620 Q100 480 70 380 M120 620 Q150 500 130 420" stroke="#15803d" stroke-width="16" fill="none"/>'
                           '<ellipse cx="1040" cy="300" rx="70" ry="36" fill="#f97316"/><path d="M1100 300 L1150 270 L1150 330 Z" fill="#f97316"/>',
                           ("#38bdf8", "#0c4a6e")),
    "den-1": scene(floor(570, "#7c5a3c") + shelves(60, 120, 420, 4, BOOKS) + '<rect x="760" y="160" width="380" height="240" fill="#0f766e"/>'
                   '<rect x="780" y="180" width="340" height="200" fill="#99f6e4"/>', ("#d9cbb4", "#c4b194")),
    "classroom-1": scene(floor(590, "#e2d6bf") + board(280, 100, 720, 340, "#f8fafc") + window(40, 120, 180, 260) + window(1060, 120, 180, 260),
                         ("#fffbeb", "#fef3c7")),
    "great-wall": scene('<path d="M0 470 L200 400 L420 430 L640 360 L860 400 L1080 330 L1280 380 L1280 720 L0 720 Z" fill="#4d7c0f"/>'
                        '<path d="M0 520 L240 450 L480 480 L720 410 L960 450 L1280 400 L1280 440 L960 490 L720 450 L480 520 L240 490 L0 560 Z" fill="#a8a29e"/>'
                        '<rect x="700" y="360" width="60" height="70" fill="#78716c"/>', ("#7dd3fc", "#e0f2fe")),
    "living-room-2": scene(floor(560, "#d6b98c") + window(120, 90, 460, 340, "#fef9c3") +
                           '<rect x="720" y="420" width="480" height="150" rx="30" fill="#f97316"/><rect x="700" y="380" width="520" height="60" rx="30" fill="#fb923c"/>',
                           ("#fff7ed", "#fde68a")),
    "office-bright": scene(floor(580, "#cbd5e1") + window(90, 100, 420, 300, "#e0f2fe") + shelves(820, 120, 380, 3, BOOKS) +
                           '<circle cx="660" cy="200" r="60" fill="#22c55e"/>', ("#f8fafc", "#e2e8f0")),
    "den-2": scene(floor(580, "#6f4e37") + shelves(700, 90, 520, 4, BOOKS[::-1]) +
                   '<rect x="120" y="380" width="300" height="200" rx="20" fill="#7f1d1d"/><circle cx="270" cy="200" r="70" fill="#fde68a" opacity="0.7"/>',
                   ("#cbb89d", "#a8906f")),
}


def effect_tile(kind: str) -> str:
    bodies = {
        "bw": '<rect width="64" height="128" fill="#111"/><rect x="64" width="64" height="128" fill="#eee"/><circle cx="64" cy="64" r="30" fill="#888"/>',
        "matrix": "".join(f'<text x="{8 + i * 20}" y="{20 + (i * 37) % 100}" fill="#22c55e" font-size="18" font-family="monospace">{"01"[i % 2]}</text>' for i in range(6)),
        "snow": "".join(f'<circle cx="{(i * 37) % 128}" cy="{(i * 53) % 128}" r="{2 + i % 3}" fill="#fff"/>' for i in range(30)),
        "rain": "".join(f'<line x1="{(i * 29) % 128}" y1="{(i * 41) % 128}" x2="{(i * 29) % 128 - 6}" y2="{(i * 41) % 128 + 16}" stroke="#93c5fd" stroke-width="2"/>' for i in range(24)),
        "fog": '<ellipse cx="40" cy="50" rx="50" ry="20" fill="#e2e8f0" opacity="0.8"/><ellipse cx="90" cy="85" rx="50" ry="20" fill="#f1f5f9" opacity="0.8"/>',
        "mirror": '<path d="M20 100 L64 20 L64 100 Z" fill="#f59e0b"/><path d="M108 100 L64 20 L64 100 Z" fill="#fbbf24"/>',
        "leaves": "".join(f'<ellipse cx="{15 + (i * 31) % 100}" cy="{15 + (i * 47) % 100}" rx="10" ry="5" fill="{["#ea580c", "#ca8a04", "#b91c1c"][i % 3]}" transform="rotate({i * 40} {15 + (i * 31) % 100} {15 + (i * 47) % 100})"/>' for i in range(12)),
        "confetti": "".join(f'<rect x="{(i * 23) % 120}" y="{(i * 37) % 120}" width="8" height="4" fill="{BOOKS[i % len(BOOKS)]}" transform="rotate({i * 25} {(i * 23) % 120} {(i * 37) % 120})"/>' for i in range(30)),
        "underwater": '<path d="M0 40 Q32 30 64 40 T128 40 M0 80 Q32 70 64 80 T128 80" stroke="#bae6fd" stroke-width="4" fill="none"/>',
        "bubbles": "".join(f'<circle cx="{(i * 31) % 128}" cy="{(i * 43) % 128}" r="{4 + i % 8}" fill="none" stroke="#e0f2fe" stroke-width="2"/>' for i in range(14)),
        "twister": '<path d="M30 20 Q64 30 98 20 Q64 60 80 70 Q60 90 64 110" stroke="#d6a461" stroke-width="10" fill="none"/>',
        "fireworks": "".join(f'<line x1="64" y1="64" x2="{64 + 44 * c}" y2="{64 + 44 * s}" stroke="{BOOKS[i % len(BOOKS)]}" stroke-width="4"/>'
                             for i, (c, s) in enumerate([(1, 0), (0.7, 0.7), (0, 1), (-0.7, 0.7), (-1, 0), (-0.7, -0.7), (0, -1), (0.7, -0.7)])),
    }
    back = {"snow": "#1e3a8a", "rain": "#334155", "fog": "#94a3b8", "underwater": "#0369a1", "bubbles": "#0ea5e9", "twister": "#fcd34d",
            "fireworks": "#0f172a", "matrix": "#052e16", "confetti": "#fdf2f8", "leaves": "#fef3c7", "mirror": "#e0e7ff", "bw": "#444"}[kind]
    return f'<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128"><rect width="128" height="128" rx="18" fill="{back}"/>{bodies[kind]}</svg>'


# Effect id -> the name of its tile picture in the props panel.
EFFECTS = {"bw": "black-and-white", "matrix": "matrix-code", "snow": "snow", "rain": "rain", "fog": "fog", "mirror": "mirror-image",
           "leaves": "autumn-leaves", "confetti": "confetti", "underwater": "underwater", "bubbles": "bubbles", "twister": "desert-storm",
           "fireworks": "fireworks"}


def pictures(out: Path) -> None:
    (out / "brand").mkdir(parents=True, exist_ok=True)
    (out / "brand" / "logo-icon.png").write_bytes(render_png(logo(), 64, 64))
    bg = out / "backgrounds" / "starter-pack"
    (bg / "thumbs").mkdir(parents=True, exist_ok=True)
    prev = out / "previews" / "backgrounds" / "starter-pack"
    prev.mkdir(parents=True, exist_ok=True)
    for name, svg in BACKGROUNDS.items():
        png = render_png(svg, W, H)
        to_jpeg(png, bg / f"{name}.jpg")
        to_jpeg(png, bg / "thumbs" / f"{name}.jpg", (320, 180), 82)
        small = io.BytesIO()
        Image.open(io.BytesIO(png)).convert("RGB").resize((160, 90), Image.LANCZOS).save(small, "PNG")
        to_webp(small.getvalue(), prev / f"{name}.webp", 70)
    eff = out / "effects"
    eff.mkdir(parents=True, exist_ok=True)
    for e, tile in EFFECTS.items():
        to_webp(render_png(effect_tile(e), 128, 128), eff / f"{tile}.webp")


def run_groups(out: Path) -> None:
    for module in sorted((Path(__file__).resolve().parent / "assets").glob("*.py")):
        spec = importlib.util.spec_from_file_location(f"assets.{module.stem}", module)
        group = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(group)
        sources = [module, Path(__file__).with_name("svg_render.py")] + [Path(p) for p in getattr(group, "SOURCES", [])]
        mark = out / f".stamp-{module.stem}"
        if stamp_matches(mark, sources):
            continue
        group.build(out)
        write_stamp(mark, sources)


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    # Built again only when this script or a font source changed.
    sources = [Path(__file__), Path(__file__).with_name("svg_render.py")] + [
        p for p in (NODE / "@fontsource-variable/fredoka/package.json", NODE / "@fontsource/patrick-hand/package.json") if p.exists()]
    mark = out / ".stamp"
    if not stamp_matches(mark, sources):
        fonts(out)
        pictures(out)
        write_stamp(mark, sources)
    run_groups(out)


if __name__ == "__main__":
    main()
