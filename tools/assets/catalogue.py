"""The picture catalogue's pictures: stills (512 px), their previews (96 px), the moving pictures' frames
(256 px), the face masks laid out on the default mask description with their closed-eye variants.

What each file shows comes from tools/catalogue/pictures.json (made by tools/catalogue/make_catalogue.mjs):
an icon of the Fluent Emoji, Noto Emoji or flag sets, or a picture drawn here."""

import hashlib
import io
import json
import math
import sys
from pathlib import Path

from PIL import Image, ImageDraw

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from svg_render import in_parallel, render_png  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent.parent
NODE = ROOT / "pages" / "node_modules"
MANIFEST = ROOT / "tools" / "catalogue" / "pictures.json"
SETS = {
    "fluent": NODE / "@iconify-json/fluent-emoji-flat/icons.json",
    "noto": NODE / "@iconify-json/noto/icons.json",
    "flag": NODE / "@iconify-json/flag/icons.json",
}
SOURCES = [MANIFEST, *SETS.values()]

STILL, FRAME, PREVIEW = 512, 256, 96
FONT = "Andika, sans-serif"
PALETTE = ["#e53935", "#fb8c00", "#fdd835", "#43a047", "#1e88e5", "#8e24aa", "#f06292", "#00897b"]

_sets: dict[str, dict] = {}


def icon_set(name: str) -> dict:
    if name not in _sets:
        _sets[name] = json.loads(SETS[name].read_text())
    return _sets[name]


def icon(set_name: str, name: str) -> tuple[str, int, int]:
    """Body, width and height of an icon; an alias's flip is kept."""
    s = icon_set(set_name)
    flip = False
    while name not in s["icons"]:
        alias = s.get("aliases", {})[name]
        flip ^= bool(alias.get("hFlip"))
        name = alias["parent"]
    i = s["icons"][name]
    w, h = i.get("width", s.get("width", 16)), i.get("height", s.get("height", 16))
    body = i["body"]
    if flip:
        body = f'<g transform="translate({w} 0) scale(-1 1)">{body}</g>'
    return body, w, h


def placed(set_name: str, name: str, x: float, y: float, size: float, prefix: str = "") -> str:
    """An icon fitted into a square box at (x, y)."""
    body, w, h = icon(set_name, name)
    if prefix:
        body = body.replace('id="', f'id="{prefix}').replace("url(#", f"url(#{prefix}").replace('href="#', f'href="#{prefix}')
    return f'<svg x="{x:.2f}" y="{y:.2f}" width="{size:.2f}" height="{size:.2f}" viewBox="0 0 {w} {h}">{body}</svg>'


def svg(size: int, body: str, view: int | None = None) -> str:
    v = view or size
    return f'<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="{size}" height="{size}" viewBox="0 0 {v} {v}">{body}</svg>'


# --- drawn pictures (on a 512 canvas) ---


def letter(text: str, fill: str, outline: str = "#ffffff", weight: str = "bold") -> str:
    return (f'<text x="256" y="400" text-anchor="middle" font-family="{FONT}" font-weight="{weight}" font-size="400" '
            f'fill="{fill}" stroke="{outline}" stroke-width="14" paint-order="stroke">{text}</text>')


def flag_body(code: str, w: float, phase: float | None) -> str:
    """A flag on a pole; with a phase, cut in strips that ride a wave."""
    body, fw, fh = icon("flag", f"{code}-4x3")
    h = w * fh / fw
    x0, y0 = (512 - w) / 2 + 20, (512 - h) / 2
    out = [f'<defs><symbol id="f" viewBox="0 0 {fw} {fh}" preserveAspectRatio="none">{body}</symbol></defs>',
           f'<rect x="{x0 - 22}" y="{y0 - 30}" width="14" height="{h + 150}" rx="7" fill="#8d6e63"/>',
           f'<circle cx="{x0 - 15}" cy="{y0 - 34}" r="14" fill="#ffca28"/>']
    if phase is None:
        out.append(f'<use href="#f" x="{x0}" y="{y0}" width="{w}" height="{h}"/>')
        out.append(f'<rect x="{x0}" y="{y0}" width="{w}" height="{h}" fill="none" stroke="#0003" stroke-width="3"/>')
        return "".join(out)
    strips = 24
    sw = w / strips
    for i in range(strips):
        amp = 16 * (i / strips)
        a = 2 * math.pi * (phase + i / strips * 1.2)
        dy = amp * math.sin(a)
        shade = 0.16 * math.cos(a) * (i / strips)
        sx = x0 + i * sw
        out.append(f'<clipPath id="c{i}"><rect x="{sx:.2f}" y="0" width="{sw + 0.8:.2f}" height="512"/></clipPath>'
                   f'<g clip-path="url(#c{i})"><use href="#f" x="{x0}" y="{y0 + dy:.2f}" width="{w}" height="{h}"/>'
                   f'<rect x="{sx:.2f}" y="{y0 + dy:.2f}" width="{sw + 0.8:.2f}" height="{h}" fill="{"#fff" if shade > 0 else "#000"}" opacity="{abs(shade):.3f}"/></g>')
    return "".join(out)


def shape(kind: str) -> str:
    c = {"circle": "#e53935", "square": "#1e88e5", "triangle": "#43a047", "rectangle": "#fb8c00", "oval": "#8e24aa",
         "star": "#fdd835", "heart": "#f06292", "diamond": "#00897b", "pentagon": "#3949ab", "hexagon": "#c0ca33",
         "octagon": "#d32f2f", "crescent": "#ffb300", "arrow": "#5e35b1", "cross": "#e53935", "rhombus": "#00acc1",
         "trapezoid": "#6d4c41", "parallelogram": "#7cb342", "cube": "#1e88e5", "cylinder": "#fb8c00", "cone": "#8e24aa"}[kind]
    st = 'stroke="#263238" stroke-width="10" stroke-linejoin="round"'

    def poly(n: int, r: float = 210, rot: float = -90) -> str:
        pts = " ".join(f"{256 + r * math.cos(math.radians(rot + i * 360 / n)):.1f},{256 + r * math.sin(math.radians(rot + i * 360 / n)):.1f}" for i in range(n))
        return f'<polygon points="{pts}" fill="{c}" {st}/>'

    if kind == "star":
        pts = " ".join(f"{256 + (210 if i % 2 == 0 else 90) * math.cos(math.radians(-90 + i * 36)):.1f},{266 + (210 if i % 2 == 0 else 90) * math.sin(math.radians(-90 + i * 36)):.1f}" for i in range(10))
        return f'<polygon points="{pts}" fill="{c}" {st}/>'
    return {
        "circle": f'<circle cx="256" cy="256" r="200" fill="{c}" {st}/>',
        "square": f'<rect x="66" y="66" width="380" height="380" fill="{c}" {st}/>',
        "triangle": poly(3, 230, -90),
        "rectangle": f'<rect x="36" y="136" width="440" height="240" fill="{c}" {st}/>',
        "oval": f'<ellipse cx="256" cy="256" rx="220" ry="150" fill="{c}" {st}/>',
        "heart": f'<path d="M256 440 C60 300 40 170 130 110 C190 70 240 110 256 150 C272 110 322 70 382 110 C472 170 452 300 256 440 Z" fill="{c}" {st}/>',
        "diamond": f'<polygon points="256,40 440,256 256,472 72,256" fill="{c}" {st}/>',
        "pentagon": poly(5),
        "hexagon": poly(6, 210, 0),
        "octagon": poly(8, 210, 22.5),
        "crescent": f'<path d="M330 60 A200 200 0 1 0 330 452 A160 160 0 1 1 330 60 Z" fill="{c}" {st}/>',
        "arrow": f'<polygon points="40,200 300,200 300,100 470,256 300,412 300,312 40,312" fill="{c}" {st}/>',
        "cross": f'<polygon points="196,50 316,50 316,196 462,196 462,316 316,316 316,462 196,462 196,316 50,316 50,196 196,196" fill="{c}" {st}/>',
        "rhombus": f'<polygon points="256,70 470,256 256,442 42,256" fill="{c}" {st} transform="rotate(10 256 256)"/>',
        "trapezoid": f'<polygon points="150,130 362,130 470,390 42,390" fill="{c}" {st}/>',
        "parallelogram": f'<polygon points="150,140 480,140 362,380 32,380" fill="{c}" {st}/>',
        "cube": f'<polygon points="110,180 330,180 330,420 110,420" fill="{c}" {st}/><polygon points="110,180 200,100 420,100 330,180" fill="#64b5f6" {st}/>'
                f'<polygon points="330,180 420,100 420,340 330,420" fill="#1565c0" {st}/>',
        "cylinder": f'<path d="M116 120 V390 A140 50 0 0 0 396 390 V120" fill="{c}" {st}/><ellipse cx="256" cy="120" rx="140" ry="50" fill="#ffb74d" {st}/>',
        "cone": f'<path d="M256 50 L400 390 A144 50 0 0 1 112 390 Z" fill="{c}" {st}/><path d="M112 390 A144 50 0 0 0 400 390" fill="none" {st}/>',
    }[kind]


def colour(name: str) -> str:
    fill = dict(COLOURS)[name]
    if fill == "rainbow":
        bands = zip(range(210, 40, -30), ["#e53935", "#fb8c00", "#fdd835", "#43a047", "#1e88e5", "#8e24aa"])
        return "".join(f'<path d="M{256 - r} 400 A{r} {r} 0 0 1 {256 + r} 400" fill="none" stroke="{c}" stroke-width="30"/>' for r, c in bands)
    edge = "#9e9e9e" if name == "white" else "#0004"
    return (f'<path d="M256 60 C360 60 460 130 450 250 C470 330 420 450 300 446 C220 470 120 450 80 360 C40 290 60 180 120 120 C160 80 200 60 256 60 Z" '
            f'fill="{fill}" stroke="{edge}" stroke-width="8"/><ellipse cx="190" cy="170" rx="50" ry="28" fill="#fff" opacity="0.35"/>')


COLOURS = [("red", "#e53935"), ("orange", "#fb8c00"), ("yellow", "#fdd835"), ("green", "#43a047"), ("blue", "#1e88e5"),
           ("purple", "#8e24aa"), ("pink", "#f06292"), ("brown", "#795548"), ("black", "#212121"), ("white", "#fafafa"),
           ("gray", "#9e9e9e"), ("gold", "#d4a017"), ("silver", "#c0c0c0"), ("light blue", "#81d4fa"), ("dark green", "#1b5e20"),
           ("teal", "#00897b"), ("rainbow", "rainbow")]


def wheelbarrow() -> str:
    return ('<polygon points="90,200 400,200 360,330 140,330" fill="#43a047" stroke="#1b5e20" stroke-width="10" stroke-linejoin="round"/>'
            '<line x1="400" y1="220" x2="490" y2="300" stroke="#6d4c41" stroke-width="18" stroke-linecap="round"/>'
            '<line x1="250" y1="330" x2="250" y2="380" stroke="#455a64" stroke-width="12"/>'
            '<circle cx="170" cy="390" r="55" fill="#37474f"/><circle cx="170" cy="390" r="20" fill="#b0bec5"/>'
            '<line x1="330" y1="330" x2="350" y2="430" stroke="#6d4c41" stroke-width="14" stroke-linecap="round"/>')


def carpet(t: float) -> str:
    pts_top = " ".join(f"{60 + i * 26},{220 + 18 * math.sin(2 * math.pi * (t + i / 15)):.1f}" for i in range(16))
    pts_bot = " ".join(f"{60 + i * 26},{300 + 18 * math.sin(2 * math.pi * (t + i / 15)):.1f}" for i in reversed(range(16)))
    return (f'<polygon points="{pts_top} {pts_bot}" fill="#c62828" stroke="#fdd835" stroke-width="10" stroke-linejoin="round"/>'
            f'<polyline points="{pts_top}" fill="none" stroke="#8e24aa" stroke-width="6" transform="translate(0 40)"/>')


def dentures(t: float) -> str:
    gap = 10 + 60 * abs(math.sin(math.pi * t * 4))
    teeth_top = "".join(f'<rect x="{150 + i * 36}" y="{236 - gap / 2 - 40}" width="32" height="46" rx="10" fill="#fafafa" stroke="#bdbdbd" stroke-width="3"/>' for i in range(6))
    teeth_bot = "".join(f'<rect x="{150 + i * 36}" y="{276 + gap / 2 - 6}" width="32" height="46" rx="10" fill="#fafafa" stroke="#bdbdbd" stroke-width="3"/>' for i in range(6))
    return (f'<path d="M120 {236 - gap / 2} Q256 {120 - gap / 2} 392 {236 - gap / 2} Z" fill="#f48fb1" stroke="#c2185b" stroke-width="8"/>{teeth_top}'
            f'<path d="M120 {276 + gap / 2} Q256 {392 + gap / 2} 392 {276 + gap / 2} Z" fill="#f48fb1" stroke="#c2185b" stroke-width="8"/>{teeth_bot}')


def drawn(kind: str, arg: str) -> str:
    if kind == "letter":
        return letter(arg, PALETTE[(ord(arg) - 65) % len(PALETTE)], "#263238")
    if kind == "small":
        return letter(arg, PALETTE[(ord(arg) - 97 + 3) % len(PALETTE)], "#263238")
    if kind == "classic":
        return letter(arg, "#111111", "#ffffff", "normal")
    if kind == "number":
        n = int(arg)
        return (f'<text x="256" y="{390 if n < 10 else 370}" text-anchor="middle" font-family="{FONT}" font-weight="bold" '
                f'font-size="{400 if n < 10 else 320}" fill="{PALETTE[n % len(PALETTE)]}" stroke="#263238" stroke-width="14" paint-order="stroke">{n}</text>')
    if kind == "colour":
        return colour(arg)
    if kind == "shape":
        return shape(arg)
    if kind == "flag":
        return flag_body(arg, 440, None)
    if kind == "thing" and arg == "wheelbarrow":
        return wheelbarrow()
    raise ValueError(f"no drawing {kind}")


def still_svg(src: dict) -> str:
    k = src["k"]
    if k in ("fluent", "noto"):
        return svg(512, placed(k, src["i"], 16, 16, 480))
    if k == "draw":
        return svg(512, drawn(src["d"], src.get("a", "")))
    if k == "layers":
        person, hat = src["i"]
        return svg(512, placed("noto", person, 56, 100, 400, "p") + placed("noto", hat, 146, -6, 220, "h"))
    if k == "mask":
        return fitted_mask_svg(src["i"])
    raise ValueError(f"no picture kind {k}")


# --- masks: faces on the default description (1024 x 1024: eyes at 384/640, 452) ---

EYES = ((384, 452), (640, 452))


def mask_svg(face: str, box: tuple[float, float, float] | None = None) -> str:
    # A Fluent face's eyes sit about 10 units apart on the line y = 10.5 of its 32-unit box.
    x, y, size = box or (512 - 16 * 25.6, 452 - 10.5 * 25.6, 32 * 25.6)
    return svg(512, placed("fluent", face, x, y, size), 1024)


def dark_centre(img: Image.Image, x0: float, x1: float) -> tuple[float, float] | None:
    """Middle of the dark pixels (an eye) within a band of the picture, in 1024 units."""
    k = img.width / 1024
    xs = ys = n = 0
    for py in range(int(60 * k), int(820 * k), 2):
        for px in range(int(x0 * k), int(x1 * k), 2):
            r, g, b, a = img.getpixel((px, py))
            if a > 200 and r < 100 and g < 80 and b < 90:
                xs, ys, n = xs + px, ys + py, n + 1
    return (xs / n / k, ys / n / k) if n > 4 else None


def fitted_mask_svg(face: str) -> str:
    """The face moved and scaled so that its eyes land on the description's eyes."""
    img = Image.open(io.BytesIO(render_png(mask_svg(face, (0, 0, 1024)), 512, 512))).convert("RGBA")
    left, right = dark_centre(img, 150, 500), dark_centre(img, 524, 874)
    if not left or not right or right[0] - left[0] < 40:
        return mask_svg(face)
    s = min(3.0, max(0.6, 256 / (right[0] - left[0])))
    mx, my = (left[0] + right[0]) / 2, (left[1] + right[1]) / 2
    # the eyes' middle goes to (512, 452), the picture scaled about it
    return mask_svg(face, (512 - mx * s, 452 - my * s, 1024 * s))


def closed_eyes(png: bytes) -> bytes:
    """The same face with lids over both eyes, coloured like the skin between them."""
    img = Image.open(io.BytesIO(png)).convert("RGBA")
    k = img.width / 1024
    skin = img.getpixel((int(512 * k), int(452 * k)))
    if skin[3] < 128:
        skin = img.getpixel((int(512 * k), int(560 * k)))
    d = ImageDraw.Draw(img)
    for ex, ey in EYES:
        x, y = ex * k, ey * k
        d.ellipse((x - 70 * k, y - 62 * k, x + 70 * k, y + 50 * k), fill=skin[:3] + (255,))
        d.arc((x - 52 * k, y - 36 * k, x + 52 * k, y + 30 * k), 20, 160, fill=(64, 42, 50, 255), width=max(2, int(12 * k)))
    out = io.BytesIO()
    img.save(out, "PNG")
    return out.getvalue()


# --- moving pictures (frames on a 512 canvas rendered at 256) ---


def motion(kind: str, t: float) -> str:
    s = math.sin(2 * math.pi * t)
    return {
        "pulse": f"translate(256 256) scale({1 + 0.12 * s:.3f}) translate(-256 -256)",
        "bounce": f"translate(0 {-90 * abs(math.sin(math.pi * t)):.1f})",
        "spin": f"rotate({360 * t:.1f} 256 256)",
        "swing": f"rotate({16 * s:.1f} 256 420)",
        "shake": f"translate({10 * math.sin(4 * math.pi * t):.1f} 0) rotate({5 * s:.1f} 256 256)",
        "float": f"translate(0 {18 * s:.1f})",
        "rise": f"translate(0 {30 - 60 * t:.1f}) scale({0.9 + 0.1 * t:.3f})",
        "walk": f"translate({-40 + 80 * t:.1f} {-10 * abs(math.sin(2 * math.pi * t)):.1f}) rotate({6 * s:.1f} 256 400)",
        "fly": f"translate({30 * s:.1f} {20 * math.sin(4 * math.pi * t):.1f}) rotate({8 * s:.1f} 256 256)",
        "swim": f"translate({30 * s:.1f} 0) rotate({6 * math.cos(2 * math.pi * t):.1f} 256 256)",
        "fall": f"translate({20 * s:.1f} {-60 + 120 * t:.1f}) rotate({60 * s:.1f} 256 256)",
        "chomp": "",
    }[kind]


def frame_svg(entry: dict, k: int) -> str:
    t = (k - 1) / entry["frames"]
    src = entry["src"]
    if src["k"] == "flag":
        return svg(FRAME, flag_body(src["i"], 400, t), 512)
    if src["k"] == "draw":
        inner = carpet(t) if src["d"] == "carpet" else dentures(t)
    else:
        inner = placed("fluent", src["i"], 96, 96, 320)
    return svg(FRAME, f'<g transform="{motion(entry["motion"], t)}">{inner}</g>', 512)


# --- the build ---


def save_webp(img: Image.Image, out: Path, quality: int = 82) -> None:
    # Encoded in this process: a cwebp run per file costs more than the drawing itself.
    out.parent.mkdir(parents=True, exist_ok=True)
    img.save(out, "WEBP", quality=quality, method=4)


def webp_pair(png: bytes, out: Path, preview: Path | None) -> None:
    img = Image.open(io.BytesIO(png))
    img.load()
    save_webp(img, out)
    if preview:
        save_webp(img.resize((PREVIEW, PREVIEW), Image.LANCZOS), preview, 70)


def build(out: Path) -> None:
    manifest = json.loads(MANIFEST.read_text())
    for name in SETS:
        icon_set(name)
    # A change of the picture list draws only the pictures whose entry changed (or the module).
    index_path = out / ".catalogue-index.json"
    try:
        done = json.loads(index_path.read_text())
    except (OSError, ValueError):
        done = {}
    code = hashlib.sha256(Path(__file__).read_bytes()).hexdigest()[:16]
    index: dict[str, str] = {}
    jobs = []

    def fresh(rel: str, entry: dict) -> bool:
        key = hashlib.sha256((code + json.dumps(entry, sort_keys=True)).encode()).hexdigest()[:24]
        index[rel] = key
        return done.get(rel) == key and (out / rel).exists()

    def still(item: dict):
        rel = f'props/official/{item["dir"]}/{item["file"]}.webp'

        def job():
            png = render_png(still_svg(item["src"]), STILL, STILL)
            webp_pair(png, out / rel, out / "previews" / rel)
            if item["src"]["k"] == "mask":
                save_webp(Image.open(io.BytesIO(closed_eyes(png))), out / "props" / "blink" / f'{item["file"]}.webp')
        return job

    def frame(entry: dict, k: int):
        rel = f'props/moving/{entry["name"]}-{k}.webp'
        return lambda: webp_pair(render_png(frame_svg(entry, k), FRAME, FRAME), out / rel, out / "previews" / rel if k == 1 else None)

    for item in manifest["stills"]:
        if not fresh(f'props/official/{item["dir"]}/{item["file"]}.webp', item):
            jobs.append(still(item))
    for entry in manifest["moving"]:
        for k in range(1, entry["frames"] + 1):
            if not fresh(f'props/moving/{entry["name"]}-{k}.webp', entry):
                jobs.append(frame(entry, k))
    in_parallel(jobs)
    index_path.write_text(json.dumps(index))
