"""Masks, effect pictures and fireworks sheets.

Three built-in masks from the Fluent Emoji Flat icons (MIT, npm @iconify-json/fluent-emoji-flat)
laid out on 1024x1024 so their eyes, cover and nostrils fall on the rows the camera page's mask
table gives them, with closed-eye variants (lids drawn over the same icon); fall leaves and fish
for the effects; dragon smoke, fireworks burst sheets and fireworks confetti drawn here.
"""

import json
import math
import random
from pathlib import Path

from svg_render import in_parallel, render_png, render_webp

ROOT = Path(__file__).resolve().parent.parent.parent
ICONS = ROOT / "pages" / "node_modules" / "@iconify-json" / "fluent-emoji-flat" / "icons.json"
SOURCES = [ICONS]

_icons: dict | None = None


def icon(name: str) -> str:
    global _icons
    if _icons is None:
        _icons = json.loads(ICONS.read_text())["icons"]
    return _icons[name]["body"]


def placed(body: str, sx: float, sy: float, x0: float, y0: float, extra: str = "") -> str:
    """The icon's 32x32 drawing scaled by (sx, sy) with its origin at (x0, y0) on 1024x1024."""
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">'
        f'<g transform="translate({x0:.2f} {y0:.2f}) scale({sx:.4f} {sy:.4f})">{body}{extra}</g></svg>'
    )


def lid(cx: float, cy: float, rx: float, ry: float, skin: str, line: str = "#212121") -> str:
    """A shut eye in icon units: skin over the eye and a lash line across its lower half."""
    return (
        f'<ellipse cx="{cx}" cy="{cy}" rx="{rx}" ry="{ry}" fill="{skin}"/>'
        f'<path d="M{cx - rx * 0.85} {cy + ry * 0.1} Q{cx} {cy + ry * 0.75} {cx + rx * 0.85} {cy + ry * 0.1}" '
        f'fill="none" stroke="{line}" stroke-width="{max(0.45, ry * 0.16):.2f}" stroke-linecap="round"/>'
    )


# Each mask: (icon, placement, shut eyes). Rows from the mask table: alien eyes at y 556 (x 347 and
# 673); frog cover 264 to 806 with eyes at y 315; red dragon eyes at y 495, nostrils at y 678.
def alien() -> tuple[str, str]:
    s = 326 / 13  # the eyes 13 units apart in the icon, 326 pixels in the table
    x0, y0 = 347 - 9.5 * s, 556 - 16.7 * s
    body = icon("alien")
    shut = lid(9.4, 16.5, 6.1, 5.3, "#86d72f") + lid(22.6, 16.5, 6.1, 5.3, "#86d72f")
    return placed(body, s, s, x0, y0), placed(body, s, s, x0, y0, shut)


def frog() -> tuple[str, str]:
    # Forehead-to-chin fitted: the rows decide the height (the dip between the eyes at 6.37 units,
    # the chin at 29, the eyes at 8.5); the width as wide as the picture allows.
    sy = (806 - 264) / (29 - 6.37)
    sx = 1000 / 28
    x0, y0 = 512 - 16 * sx, 264 - 6.37 * sy
    body = icon("frog")
    shut = lid(9.5, 8.5, 3.6, 3.6, "#00d26a") + lid(22.5, 8.5, 3.6, 3.6, "#00d26a")
    return placed(body, sx, sy, x0, y0), placed(body, sx, sy, x0, y0, shut)


def dragon() -> tuple[str, str]:
    # The icon looks sideways, so only its one eye (15.0, 14.5) can take the eye row; the head
    # stays centred and the smoke rises from the table's nostril points below it.
    sx = sy = 30
    x0, y0 = 512 - 16.5 * sx, 495 - 14.5 * sy
    body = icon("dragon-face")
    shut = lid(14.9, 15.0, 1.4, 2.1, "#00d26a")
    return placed(body, sx, sy, x0, y0), placed(body, sx, sy, x0, y0, shut)


MASKS = {"mask alien": alien, "mask frog": frog, "mask red dragon": dragon}

# Their rows of the camera page's mask table (1024 x 1024 units), as the drawings above lay them out;
# tools/mask_table.py writes them into the table. The frog is fitted by forehead and chin, with
# every face point of its icon; the dragon's smoke rises from its nostrils.
MASK_ROWS = {
    "mask alien": {"size": 1.54, "eyes": [[347, 556], [673, 556]]},
    "mask frog": {
        "size": 1.3,
        "cover": [264, 806],
        "points": {
            "leftEye": [245, 315], "rightEye": [779, 315], "between": [512, 330], "nose": [512, 520], "mouth": [512, 650],
            "chin": [512, 806], "forehead": [512, 264], "leftCheek": [170, 560], "rightCheek": [854, 560],
            "leftTemple": [300, 230], "rightTemple": [724, 230], "leftJaw": [260, 720], "rightJaw": [764, 720],
            "mouthLeft": [330, 640], "mouthRight": [694, 640],
        },
    },
    "mask red dragon": {"size": 1.7, "eyes": [[328, 495], [696, 495]], "nostrils": [[390, 678], [634, 678]]},
}

RECOLOUR = {
    # a yellow maple leaf and a red fallen leaf
    "maple-leaf": {"#f8312f": "#fcd53f", "#ca0b4a": "#e8a317"},
    "fallen-leaf": {"#e19747": "#e0362e", "#d3883e": "#b4232b"},
}


def recoloured(name: str) -> str:
    body = icon(name)
    for a, b in RECOLOUR[name].items():
        body = body.replace(f'"{a}"', f'"{b}"').replace(f'"{a.upper()}"', f'"{b}"')
    return body


def square(body: str) -> str:
    return f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">{body}</svg>'


LEAVES = [
    lambda: icon("fallen-leaf"),
    lambda: icon("maple-leaf"),
    lambda: icon("leaf-fluttering-in-wind"),
    lambda: recoloured("maple-leaf"),
    lambda: recoloured("fallen-leaf"),
]
FISH = ["fish", "tropical-fish", "blowfish", "shark", "dolphin", "octopus"]


def smoke(n: int) -> str:
    """A soft grey puff of overlapping circles, different for each n."""
    rnd = random.Random(40 + n)
    puffs = []
    for _ in range(9):
        cx, cy = rnd.uniform(80, 176), rnd.uniform(80, 176)
        r = rnd.uniform(38, 62)
        grey = rnd.randint(150, 215)
        puffs.append(f'<circle cx="{cx:.1f}" cy="{cy:.1f}" r="{r:.1f}" fill="rgb({grey},{grey},{grey + 8})" fill-opacity="0.55"/>')
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">'
        '<defs><filter id="b" x="-20%" y="-20%" width="140%" height="140%"><feGaussianBlur stdDeviation="9"/></filter></defs>'
        f'<g filter="url(#b)">{"".join(puffs)}</g></svg>'
    )


BURST_COLOURS = [("#ffd24a", "#ff9a3c"), ("#4db8ff", "#b07bff"), ("#ff6bd6", "#ff4d5e")]


def burst_sheet(n: int) -> str:
    """Eight frames of 512 pixels in a row: a burst that opens, trails and fades."""
    inner, outer = BURST_COLOURS[n - 1]
    rnd = random.Random(7 * n)
    rays = [(rnd.uniform(0, 2 * math.pi), rnd.uniform(0.7, 1.0)) for _ in range(48)]
    frames = []
    for f in range(8):
        t = (f + 1) / 8
        reach = 230 * (1 - (1 - t) ** 2)
        fade = 1 - max(0.0, t - 0.45) / 0.55
        parts = [f'<circle cx="256" cy="256" r="{70 * (1 - t) + 6:.1f}" fill="url(#g{n})" opacity="{1 - t:.2f}"/>']
        for a, k in rays:
            r1, r2 = reach * k * 0.55, reach * k
            x1, y1 = 256 + r1 * math.cos(a), 256 + r1 * math.sin(a) + 18 * t * t
            x2, y2 = 256 + r2 * math.cos(a), 256 + r2 * math.sin(a) + 30 * t * t
            parts.append(
                f'<line x1="{x1:.1f}" y1="{y1:.1f}" x2="{x2:.1f}" y2="{y2:.1f}" stroke="{outer}" stroke-width="5" '
                f'stroke-linecap="round" opacity="{0.8 * fade:.2f}"/>'
                f'<circle cx="{x2:.1f}" cy="{y2:.1f}" r="5" fill="{inner}" opacity="{fade:.2f}"/>'
            )
        frames.append(f'<g transform="translate({f * 512} 0)">{"".join(parts)}</g>')
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" width="4096" height="512" viewBox="0 0 4096 512">'
        f'<defs><radialGradient id="g{n}"><stop offset="0" stop-color="#ffffff"/><stop offset="0.5" stop-color="{inner}"/>'
        f'<stop offset="1" stop-color="{outer}" stop-opacity="0"/></radialGradient></defs>{"".join(frames)}</svg>'
    )


CONFETTI = ["#ffd24a", "#ff4d5e", "#4dff8a", "#4db8ff", "#ff6bd6", "#ffffff", "#b07bff", "#ff9a3c"]


def confetti_sheet() -> str:
    """Eight square frames of 64 pixels: strips, dots, stars and glitter."""
    shapes = []
    for i, c in enumerate(CONFETTI):
        x = i * 64 + 32
        kind = i % 4
        if kind == 0:
            shapes.append(f'<rect x="{x - 20}" y="24" width="40" height="16" rx="3" fill="{c}" transform="rotate(-20 {x} 32)"/>')
        elif kind == 1:
            shapes.append(f'<circle cx="{x}" cy="32" r="13" fill="{c}"/>')
        elif kind == 2:
            pts = " ".join(
                f"{x + (24 if j % 2 == 0 else 10) * math.cos(math.pi / 2 + j * math.pi / 5):.1f},"
                f"{32 - (24 if j % 2 == 0 else 10) * math.sin(math.pi / 2 + j * math.pi / 5):.1f}"
                for j in range(10)
            )
            shapes.append(f'<polygon points="{pts}" fill="{c}"/>')
        else:
            shapes.append(f'<path d="M{x} 8 L{x + 6} 26 L{x + 24} 32 L{x + 6} 38 L{x} 56 L{x - 6} 38 L{x - 24} 32 L{x - 6} 26 Z" fill="{c}"/>')
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" width="512" height="64" viewBox="0 0 512 64">' + "".join(shapes) + "</svg>"
    )


def write_png(svg: str, out: Path, width: int, height: int) -> None:
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_bytes(render_png(svg, width, height))


def build(out: Path) -> None:
    props = out / "props"
    eff = out / "effects"
    jobs = []
    for name, make in MASKS.items():
        open_svg, shut_svg = make()
        # Where the catalogue's other pictures are, with a preview tile like theirs.
        jobs.append(lambda s=open_svg, n=name: render_webp(s, props / "official" / "masks fun faces" / f"{n}.webp", 1024, 1024, 88))
        jobs.append(lambda s=open_svg, n=name: render_webp(s, out / "previews" / "props" / "official" / "masks fun faces" / f"{n}.webp", 96, 96, 70))
        jobs.append(lambda s=shut_svg, n=name: render_webp(s, props / "blink" / f"{n}.webp", 1024, 1024, 88))
    for i, leaf in enumerate(LEAVES, 1):
        jobs.append(lambda b=leaf(), i=i: render_webp(square(b), eff / f"leaf-{i}.webp", 128, 128))
    for i, name in enumerate(FISH, 1):
        jobs.append(lambda n=name, i=i: render_webp(square(icon(n)), eff / f"fish-{i}.webp", 256, 256))
    for i in (1, 2, 3):
        jobs.append(lambda i=i: render_webp(smoke(i), eff / f"dragon-smoke-{i}.webp", 256, 256))
        jobs.append(lambda i=i: write_png(burst_sheet(i), eff / f"fireworks-burst-sheet-{i}.png", 4096, 512))
    jobs.append(lambda: write_png(confetti_sheet(), eff / "fireworks-confetti.png", 512, 64))
    in_parallel(jobs)
