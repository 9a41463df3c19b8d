"""The avatar kits of the studio's avatar maker and face filter maker, drawn here as simple SVG:
avatar-kit/kits.json, and per kit kit.json, thumb.webp and 1024-square WebP part pictures (with
"-mask" pictures, white where the body colour goes, for the tinted parts)."""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from svg_render import in_parallel, render_webp  # noqa: E402

SOURCES: list[str] = []

INK = "#2b1d14"


def svg(body: str) -> str:
    return f'<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">{body}</svg>'


# --- parts, each drawn centred on the square it is placed as ---


def eye_open(iris: str, shape: str = "round") -> str:
    if shape == "bright":
        return (f'<ellipse cx="512" cy="512" rx="330" ry="380" fill="#fff" stroke="{INK}" stroke-width="40"/>'
                f'<ellipse cx="512" cy="540" rx="220" ry="280" fill="{iris}"/><ellipse cx="512" cy="560" rx="70" ry="200" fill="{INK}"/>'
                '<circle cx="440" cy="420" r="60" fill="#fff"/>')
    return (f'<circle cx="512" cy="512" r="380" fill="#fff" stroke="{INK}" stroke-width="40"/>'
            f'<circle cx="512" cy="540" r="230" fill="{iris}"/><circle cx="512" cy="540" r="120" fill="{INK}"/>'
            '<circle cx="440" cy="460" r="55" fill="#fff"/>')


def eye_closed() -> str:
    return f'<path d="M170 520 Q512 800 854 520" fill="none" stroke="{INK}" stroke-width="70" stroke-linecap="round"/>'


def mouth(state: str, lip: str = "#8a2130") -> str:
    if state == "closed":
        return f'<path d="M200 470 Q512 640 824 470" fill="none" stroke="{INK}" stroke-width="60" stroke-linecap="round"/>'
    if state == "smiling":
        return (f'<path d="M150 380 Q512 900 874 380 Q512 560 150 380 Z" fill="{lip}" stroke="{INK}" stroke-width="40" stroke-linejoin="round"/>'
                '<path d="M260 455 Q512 560 764 455 L740 500 Q512 590 284 500 Z" fill="#fff"/>')
    return (f'<ellipse cx="512" cy="540" rx="300" ry="330" fill="{lip}" stroke="{INK}" stroke-width="40"/>'
            '<ellipse cx="512" cy="720" rx="200" ry="120" fill="#f07a8a"/>')


def mouth_half(upper: bool) -> str:
    if upper:
        return f'<path d="M150 460 Q512 420 874 460 Q512 620 150 460 Z" fill="{INK}"/>'
    return f'<path d="M200 470 Q512 760 824 470 Z" fill="#8a2130" stroke="{INK}" stroke-width="36"/>'


def nose(kind: str) -> str:
    if kind == "heart":
        return f'<path d="M512 800 L240 480 A140 140 0 0 1 512 330 A140 140 0 0 1 784 480 Z" fill="#e86b8a" stroke="{INK}" stroke-width="30"/>'
    return f'<ellipse cx="512" cy="500" rx="360" ry="260" fill="{INK}"/><ellipse cx="420" cy="420" rx="90" ry="50" fill="#6b5a4e"/>'


def head(shape: str, fill: str) -> str:
    if shape == "long":
        return f'<ellipse cx="512" cy="540" rx="360" ry="470" fill="{fill}" stroke="{INK}" stroke-width="24"/>'
    if shape == "cat":
        return (f'<path d="M150 560 Q150 180 512 170 Q874 180 874 560 Q874 940 512 950 Q150 940 150 560 Z" fill="{fill}" '
                f'stroke="{INK}" stroke-width="24"/>')
    return f'<circle cx="512" cy="540" r="440" fill="{fill}" stroke="{INK}" stroke-width="24"/>'


def ear(kind: str, fill: str) -> str:
    if kind == "pointy":
        return (f'<path d="M220 900 L512 90 L804 900 Z" fill="{fill}" stroke="{INK}" stroke-width="30" stroke-linejoin="round"/>'
                '<path d="M360 820 L512 330 L664 820 Z" fill="#f4a6b8"/>')
    return f'<ellipse cx="512" cy="540" rx="250" ry="440" fill="{fill}" stroke="{INK}" stroke-width="30" transform="rotate(18 512 540)"/>'


def simple(kind: str) -> str:
    shapes = {
        "bandana": '<path d="M100 300 L924 300 L512 900 Z" fill="#d33a3a" stroke="#7a1414" stroke-width="24"/>'
                   '<circle cx="380" cy="420" r="40" fill="#fff"/><circle cx="620" cy="420" r="40" fill="#fff"/><circle cx="512" cy="600" r="40" fill="#fff"/>',
        "cheeks": '<ellipse cx="250" cy="512" rx="200" ry="150" fill="#f7d9b5"/><ellipse cx="774" cy="512" rx="200" ry="150" fill="#f7d9b5"/>',
        "party-hat": '<path d="M512 60 L800 900 L224 900 Z" fill="#4a8bff" stroke="#173c8a" stroke-width="24"/>'
                     '<circle cx="512" cy="70" r="70" fill="#ffd23f"/><path d="M330 600 L690 600" stroke="#ffd23f" stroke-width="50"/>',
        "sunglasses": '<rect x="90" y="360" width="360" height="260" rx="90" fill="#141414"/><rect x="574" y="360" width="360" height="260" rx="90" fill="#141414"/>'
                      '<path d="M450 430 L574 430" stroke="#141414" stroke-width="40"/>',
        "bow-tie": '<path d="M512 512 L150 300 L150 724 Z M512 512 L874 300 L874 724 Z" fill="#d33a3a" stroke="#7a1414" stroke-width="24"/>'
                   '<circle cx="512" cy="512" r="90" fill="#b02a2a"/>',
    }
    return shapes[kind]


def mask_of(body: str) -> str:
    """The same shape filled white (the part of a tinted picture that takes the body colour)."""
    import re

    white = re.sub(r'fill="#[0-9a-fA-F]{3,6}"', 'fill="#fff"', body)
    return re.sub(r'stroke="#[0-9a-fA-F]{3,6}"', 'stroke="none"', white)


# --- kits ---

PLACE_ROUND = {"head": [512, 540, 900], "eyes": [410, 470, 170], "mouth": [512, 740, 250], "nose": [512, 620, 150],
               "ear": [170, 420, 380], "top": [512, 180, 520], "fur": [512, 700, 620]}
PLACE_LONG = {"head": [512, 540, 960], "eyes": [420, 440, 150], "mouth": [512, 800, 220], "nose": [512, 660, 140],
              "ear": [190, 400, 360], "top": [512, 130, 460], "fur": [512, 740, 560]}
# The shared parts sit like a face on the studio's standard head: mouth 0.93 eye distances below the eyes.
PLACE_SHARED = {"head": [512, 540, 900], "eyes": [410, 470, 150], "mouth": [512, 660, 200], "nose": [512, 580, 120],
                 "ear": [170, 420, 380], "top": [512, 180, 520], "fur": [512, 700, 620]}
PLACE_CAT = {"head": [512, 560, 880], "eyes": [400, 500, 180], "mouth": [512, 760, 220], "nose": [512, 650, 110],
             "ear": [250, 200, 300], "top": [512, 170, 500], "fur": [512, 720, 600]}


def kits() -> dict[str, tuple[dict, dict[str, str]]]:
    """Each kit's description and its pictures (file name to SVG body)."""
    dog_fill, cat_fill = "#c08a55", "#f0a04b"
    dog_pics = {
        "head-round.webp": head("round", dog_fill),
        "head-long.webp": head("long", dog_fill),
        "eye-round-open.webp": eye_open("#6b4423"),
        "eye-round-closed.webp": eye_closed(),
        "mouth-smile-closed.webp": mouth("closed"),
        "mouth-smile-smiling.webp": mouth("smiling"),
        "mouth-smile-open.webp": mouth("open"),
        "nose-button-base.webp": nose("button"),
        "ear-floppy-base.webp": ear("floppy", dog_fill),
        "top-bandana-base.webp": simple("bandana"),
        "fur-cheeks-base.webp": simple("cheeks"),
        "acc-party-hat-base.webp": simple("party-hat"),
        "acc-bow-tie-base.webp": simple("bow-tie"),
    }
    for tinted in ("head-round", "head-long", "ear-floppy-base"):
        dog_pics[f"{tinted}-mask.webp"] = mask_of(dog_pics[f"{tinted}.webp"])
    dog = {
        "name": "Dog",
        "heads": {"round": {"file": "head-round.webp", "place": PLACE_ROUND}, "long": {"file": "head-long.webp", "place": PLACE_LONG}},
        "parts": {
            "eye-round-open.webp": {"pair": True},
            "eye-round-closed.webp": {"pair": True},
            "mouth-smile-closed.webp": {},
            "mouth-smile-smiling.webp": {},
            "mouth-smile-open.webp": {},
            "nose-button-base.webp": {},
            "ear-floppy-base.webp": {"pair": True},
            "top-bandana-base.webp": {"heads": ["round"]},
            "fur-cheeks-base.webp": {},
            "acc-party-hat-base.webp": {"place": {"round": [512, 120, 380], "long": [512, 80, 340]}},
            "acc-bow-tie-base.webp": {"place": [512, 960, 260], "layer": "behind-mouth"},
        },
        "colors": [["Brown", dog_fill], ["Golden", "#e0b060"], ["Grey", "#9a9a9a"], ["Black", "#3a3330"]],
        "masks": ["head-round.webp", "head-long.webp", "ear-floppy-base.webp"],
        "bodyWord": "fur",
        "starter": {"round": [["ears", "floppy"], ["eyes", "round"], ["nose", "button"], ["mouth", "smile"]]},
        "labels": {"heads": {"round": "Round dog", "long": "Long dog"}, "names": {"acc:party-hat": "Party hat"},
                   "shelf": {"acc": ["Extras", "Extra"]}},
        "anchors": {"eyeSpacing": 0, "eyeDy": 0},
        "fit": 1.2,
    }
    cat_pics = {
        "head-round.webp": head("cat", cat_fill),
        "eye-bright-open.webp": eye_open("#3fbf6a", "bright"),
        "eye-bright-closed.webp": eye_closed(),
        "mouth-grin-closed.webp": mouth("closed"),
        "mouth-grin-smiling.webp": mouth("smiling"),
        "mouth-grin-open.webp": mouth("open"),
        "mouth-grin-upper.webp": mouth_half(True),
        "mouth-grin-lower.webp": mouth_half(False),
        "nose-heart-base.webp": nose("heart"),
        "ear-pointy-base.webp": ear("pointy", cat_fill),
        "acc-sunglasses-base.webp": simple("sunglasses"),
    }
    for tinted in ("head-round", "ear-pointy-base"):
        cat_pics[f"{tinted}-mask.webp"] = mask_of(cat_pics[f"{tinted}.webp"])
    cat = {
        "name": "Cat",
        "heads": {"round": {"file": "head-round.webp", "place": PLACE_CAT}},
        "parts": {
            "eye-bright-open.webp": {"pair": True},
            "eye-bright-closed.webp": {"pair": True},
            "mouth-grin-closed.webp": {"hinge": {"upper": "mouth-grin-upper.webp", "lower": "mouth-grin-lower.webp", "pivot": [0.5, 0.46], "open": 24}},
            "mouth-grin-smiling.webp": {},
            "mouth-grin-open.webp": {},
            "nose-heart-base.webp": {},
            "ear-pointy-base.webp": {"pair": True},
            "acc-sunglasses-base.webp": {"place": [512, 500, 560]},
        },
        "colors": [["Orange", cat_fill], ["Grey", "#a7a7a7"], ["Cream", "#f3e1c0"]],
        "masks": ["head-round.webp", "ear-pointy-base.webp"],
        "bodyWord": "fur",
        "starter": {"round": [["ears", "pointy"], ["eyes", "bright"], ["nose", "heart"], ["mouth", "grin"]]},
        "labels": {"heads": {"round": "Round cat"}, "names": {}, "shelf": {}},
        "anchors": {"eyeSpacing": 300, "eyeDy": 12},
        "fit": 1.3,
    }
    shared_pics = {
        "head-plain.webp": head("round", "#e9b98f"),
        "eye-round-open.webp": eye_open("#3b82c4"),
        "eye-round-closed.webp": eye_closed(),
        "mouth-smile-closed.webp": mouth("closed"),
        "mouth-smile-smiling.webp": mouth("smiling"),
        "mouth-smile-open.webp": mouth("open"),
    }
    shared = {
        "name": "Shared",
        "heads": {"plain": {"file": "head-plain.webp", "place": PLACE_SHARED}},
        "parts": {
            "eye-round-open.webp": {"pair": True},
            "eye-round-closed.webp": {"pair": True},
            "mouth-smile-closed.webp": {},
            "mouth-smile-smiling.webp": {},
            "mouth-smile-open.webp": {},
        },
        "colors": [["Skin", "#e9b98f"]],
        "masks": [],
        "labels": {"names": {"eyes:round": "Cartoon eyes", "mouth:smile": "Cartoon mouth"}},
        "fit": 1.2,
    }
    return {"dog": (dog, dog_pics), "cat": (cat, cat_pics), "shared": (shared, shared_pics)}


def thumb(kit: dict, pics: dict[str, str]) -> str:
    first = next(iter(kit["heads"].values()))
    place = first["place"]
    layers = [("head", first["file"])]
    for f in pics:
        if f.startswith("eye-") and f.endswith("-open.webp"):
            layers.append(("eyes", f))
            break
    for f in pics:
        if f.startswith("mouth-") and f.endswith("-smiling.webp"):
            layers.append(("mouth", f))
            break
    out = []
    for cat, f in layers:
        cx, cy, w = place[cat]
        body = pics[f]
        sides = [(cx, False)] + ([(1024 - cx, True)] if cat == "eyes" else [])
        for x, flip in sides:
            k = w / 1024
            m = f"translate({x} {cy}) scale({-k if flip else k} {k}) translate(-512 -512)"
            out.append(f'<g transform="{m}">{body}</g>')
    return svg("".join(out))


def build(out: Path) -> None:
    root = out / "avatar-kit"
    root.mkdir(parents=True, exist_ok=True)
    jobs = []
    listing = []
    for key, (kit, pics) in kits().items():
        folder = root / key
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "kit.json").write_text(json.dumps(kit, indent=1))
        listing.append({"kit": key, "name": kit["name"]})
        for name, body in pics.items():
            jobs.append(lambda body=body, target=folder / name: render_webp(svg(body), target, 1024, 1024, 80))
        jobs.append(lambda kit=kit, pics=pics, target=folder / "thumb.webp": render_webp(thumb(kit, pics), target, 160, 160, 80))
    (root / "kits.json").write_text(json.dumps(listing))
    in_parallel(jobs)
