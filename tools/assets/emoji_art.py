"""The studio's emoji faces and the things worn with them, drawn here as SVG on one 1500 square
(head centre at 750, 825) and rendered to WebP under studio/emoji-art/, with manifest.json listing
every picture and mouth/index.json the feelings that have a mouth mask."""

import json
import math
from pathlib import Path

from svg_render import in_parallel, render_png, to_webp

SIZE = 1500
CX, CY = 750, 825
HEAD_RX, HEAD_RY = 560, 575
EYE_L, EYE_R, EYE_Y = 547, 953, 757

SKINS = {"yellow": "#ffcc33", "s1": "#f6d6b8", "s2": "#e9b98f", "s3": "#c98d5f", "s4": "#8d5a3b", "s5": "#5b3a29"}

# The colour a feeling shifts its skin towards, and how far.
TINTS = {"scared": ("#dff3e8", 0.45), "sad": ("#9db8e8", 0.2), "crying": ("#9db8e8", 0.18), "angry": ("#ff3b30", 0.4),
         "sleepy": ("#c7b8ee", 0.15), "thirsty": ("#ff9a3c", 0.15), "sick": ("#8fd16a", 0.4), "hot": ("#ff4a2e", 0.4),
         "cold": ("#86c5ff", 0.55), "bored": ("#b9b9c4", 0.18), "shy": ("#ff7a8a", 0.12)}

# Feelings whose nose sits lower: the row its beard starts at.
LOWER_NOSE = {"shy": 1064, "bored": 1027, "sick": 1024, "cold": 1021, "confused": 1000}

INK = "#3b2418"


def mix(a: str, b: str, t: float) -> str:
    pa = [int(a[i:i + 2], 16) for i in (1, 3, 5)]
    pb = [int(b[i:i + 2], 16) for i in (1, 3, 5)]
    return "#" + "".join(f"{round(x + (y - x) * t):02x}" for x, y in zip(pa, pb))


def svg(body: str) -> str:
    return f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" viewBox="0 0 {SIZE} {SIZE}">{body}</svg>'


# --- feelings: eyes, brows, mouth, cues ---


def eyes(kind: str) -> str:
    def pair(f):
        return f(EYE_L, 1) + f(EYE_R, -1)

    if kind == "closed-happy":
        return pair(lambda x, s: f'<path d="M{x - 95} {EYE_Y + 20} Q{x} {EYE_Y - 80} {x + 95} {EYE_Y + 20}" stroke="{INK}" stroke-width="34" fill="none" stroke-linecap="round"/>')
    if kind == "closed":
        return pair(lambda x, s: f'<path d="M{x - 95} {EYE_Y} Q{x} {EYE_Y + 60} {x + 95} {EYE_Y}" stroke="{INK}" stroke-width="30" fill="none" stroke-linecap="round"/>')
    if kind == "hearts":
        return pair(lambda x, s: f'<path d="M{x} {EYE_Y + 90} L{x - 110} {EYE_Y - 10} A60 60 0 0 1 {x} {EYE_Y - 70} A60 60 0 0 1 {x + 110} {EYE_Y - 10} Z" fill="#e11d48"/>')
    if kind == "shades":
        return (f'<path d="M{EYE_L - 170} {EYE_Y - 80} H{EYE_R + 170} V{EYE_Y - 40} Q{EYE_R + 160} {EYE_Y + 110} {EYE_R} {EYE_Y + 100} '
                f'Q{CX + 40} {EYE_Y + 90} {CX + 30} {EYE_Y - 20} H{CX - 30} Q{CX - 40} {EYE_Y + 90} {EYE_L} {EYE_Y + 100} '
                f'Q{EYE_L - 160} {EYE_Y + 110} {EYE_L - 170} {EYE_Y - 40} Z" fill="#111827"/>'
                f'<path d="M{EYE_L - 100} {EYE_Y - 40} l60 -10" stroke="#fff" stroke-width="16" stroke-linecap="round" opacity="0.7"/>')
    if kind == "wide":
        return pair(lambda x, s: f'<ellipse cx="{x}" cy="{EYE_Y}" rx="120" ry="140" fill="#fff" stroke="{INK}" stroke-width="14"/>'
                    f'<circle cx="{x}" cy="{EYE_Y + 10}" r="52" fill="{INK}"/><circle cx="{x + 18}" cy="{EYE_Y - 12}" r="16" fill="#fff"/>')
    if kind == "half":
        return pair(lambda x, s: f'<ellipse cx="{x}" cy="{EYE_Y + 20}" rx="90" ry="60" fill="{INK}"/>'
                    f'<rect x="{x - 110}" y="{EYE_Y - 60}" width="220" height="70" fill="var-skin"/>'
                    f'<path d="M{x - 100} {EYE_Y + 10} H{x + 100}" stroke="{INK}" stroke-width="22" stroke-linecap="round"/>')
    if kind == "squint":
        return pair(lambda x, s: f'<path d="M{x - 90 * s} {EYE_Y - 50} L{x + 70 * s} {EYE_Y + 5} L{x - 90 * s} {EYE_Y + 60}" stroke="{INK}" stroke-width="32" fill="none" stroke-linecap="round" stroke-linejoin="round"/>')
    if kind == "dizzy":
        return pair(lambda x, s: f'<path d="M{x - 70} {EYE_Y - 70} L{x + 70} {EYE_Y + 70} M{x + 70} {EYE_Y - 70} L{x - 70} {EYE_Y + 70}" stroke="{INK}" stroke-width="30" stroke-linecap="round"/>')
    if kind == "side":
        return pair(lambda x, s: f'<ellipse cx="{x}" cy="{EYE_Y}" rx="80" ry="100" fill="#fff" stroke="{INK}" stroke-width="12"/>'
                    f'<circle cx="{x + 35}" cy="{EYE_Y + 20}" r="45" fill="{INK}"/>')
    if kind == "wink":
        left = f'<path d="M{EYE_L - 95} {EYE_Y + 20} Q{EYE_L} {EYE_Y - 80} {EYE_L + 95} {EYE_Y + 20}" stroke="{INK}" stroke-width="34" fill="none" stroke-linecap="round"/>'
        return left + f'<ellipse cx="{EYE_R}" cy="{EYE_Y}" rx="70" ry="95" fill="{INK}"/><circle cx="{EYE_R + 20}" cy="{EYE_Y - 30}" r="20" fill="#fff"/>'
    # plain round eyes with a light spot
    return pair(lambda x, s: f'<ellipse cx="{x}" cy="{EYE_Y}" rx="70" ry="95" fill="{INK}"/><circle cx="{x + 20}" cy="{EYE_Y - 30}" r="20" fill="#fff"/>')


def brows(kind: str) -> str:
    y = EYE_Y - 170

    def pair(f):
        return f(EYE_L, 1) + f(EYE_R, -1)

    if kind == "none":
        return ""
    if kind == "angry":
        return pair(lambda x, s: f'<path d="M{x - 110 * s} {y - 30} L{x + 100 * s} {y + 50}" stroke="{INK}" stroke-width="40" stroke-linecap="round"/>')
    if kind == "worried":
        return pair(lambda x, s: f'<path d="M{x - 110 * s} {y + 40} L{x + 90 * s} {y - 30}" stroke="{INK}" stroke-width="32" stroke-linecap="round"/>')
    if kind == "high":
        return pair(lambda x, s: f'<path d="M{x - 100} {y - 40} Q{x} {y - 110} {x + 100} {y - 40}" stroke="{INK}" stroke-width="30" fill="none" stroke-linecap="round"/>')
    if kind == "one-up":
        return (f'<path d="M{EYE_L - 100} {y - 50} Q{EYE_L} {y - 120} {EYE_L + 100} {y - 50}" stroke="{INK}" stroke-width="30" fill="none" stroke-linecap="round"/>'
                f'<path d="M{EYE_R - 100} {y + 20} L{EYE_R + 100} {y + 10}" stroke="{INK}" stroke-width="30" stroke-linecap="round"/>')
    if kind == "flat":
        return pair(lambda x, s: f'<path d="M{x - 100} {y + 10} L{x + 100} {y + 10}" stroke="{INK}" stroke-width="30" stroke-linecap="round"/>')
    return pair(lambda x, s: f'<path d="M{x - 100} {y} Q{x} {y - 60} {x + 100} {y}" stroke="{INK}" stroke-width="30" fill="none" stroke-linecap="round"/>')


MOUTH_Y = 1130


def mouth_shape(kind: str) -> tuple[str, str]:
    """The mouth as (filled shape for the mask, drawing on the face)."""
    y = MOUTH_Y
    if kind == "grin":
        d = f"M{CX - 250} {y - 60} Q{CX} {y - 20} {CX + 250} {y - 60} Q{CX + 200} {y + 170} {CX} {y + 180} Q{CX - 200} {y + 170} {CX - 250} {y - 60} Z"
        draw = (f'<path d="{d}" fill="#5b1a1a" stroke="{INK}" stroke-width="16"/>'
                f'<path d="M{CX - 215} {y - 40} Q{CX} {y} {CX + 215} {y - 40} L{CX + 190} {y + 20} Q{CX} {y + 50} {CX - 190} {y + 20} Z" fill="#fff"/>'
                f'<ellipse cx="{CX}" cy="{y + 120}" rx="110" ry="45" fill="#f87171"/>')
        return d, draw
    if kind == "laugh":
        d = f"M{CX - 270} {y - 80} Q{CX} {y - 40} {CX + 270} {y - 80} Q{CX + 220} {y + 230} {CX} {y + 240} Q{CX - 220} {y + 230} {CX - 270} {y - 80} Z"
        draw = (f'<path d="{d}" fill="#5b1a1a" stroke="{INK}" stroke-width="16"/>'
                f'<path d="M{CX - 235} {y - 60} Q{CX} {y - 20} {CX + 235} {y - 60} L{CX + 215} {y} Q{CX} {y + 30} {CX - 215} {y} Z" fill="#fff"/>'
                f'<ellipse cx="{CX}" cy="{y + 170}" rx="140" ry="60" fill="#f87171"/>')
        return d, draw
    if kind == "tongue":
        d = f"M{CX - 220} {y - 40} Q{CX} {y + 60} {CX + 220} {y - 40} Q{CX} {y + 110} {CX - 220} {y - 40} Z"
        draw = (f'<path d="M{CX - 220} {y - 40} Q{CX} {y + 70} {CX + 220} {y - 40}" stroke="{INK}" stroke-width="28" fill="none" stroke-linecap="round"/>'
                f'<path d="M{CX - 30} {y + 20} Q{CX - 40} {y + 200} {CX + 60} {y + 190} Q{CX + 150} {y + 180} {CX + 110} {y + 10} Z" fill="#f472b6" stroke="{INK}" stroke-width="14"/>')
        return d + f" M{CX - 30} {y + 20} Q{CX - 40} {y + 200} {CX + 60} {y + 190} Q{CX + 150} {y + 180} {CX + 110} {y + 10} Z", draw
    if kind == "smile":
        d = f"M{CX - 200} {y - 40} Q{CX} {y + 120} {CX + 200} {y - 40} Q{CX} {y + 70} {CX - 200} {y - 40} Z"
        return d, f'<path d="M{CX - 200} {y - 40} Q{CX} {y + 110} {CX + 200} {y - 40}" stroke="{INK}" stroke-width="30" fill="none" stroke-linecap="round"/>'
    if kind == "smirk":
        d = f"M{CX - 160} {y + 10} Q{CX + 40} {y + 60} {CX + 210} {y - 60} Q{CX + 40} {y + 30} {CX - 160} {y + 10} Z"
        return d, f'<path d="M{CX - 160} {y + 10} Q{CX + 40} {y + 60} {CX + 210} {y - 60}" stroke="{INK}" stroke-width="30" fill="none" stroke-linecap="round"/>'
    if kind == "o":
        d = f"M{CX - 90} {y + 20} A90 120 0 1 0 {CX + 90} {y + 20} A90 120 0 1 0 {CX - 90} {y + 20} Z"
        return d, f'<ellipse cx="{CX}" cy="{y + 20}" rx="90" ry="120" fill="#5b1a1a" stroke="{INK}" stroke-width="16"/>'
    if kind == "small-o":
        d = f"M{CX - 55} {y + 20} A55 70 0 1 0 {CX + 55} {y + 20} A55 70 0 1 0 {CX - 55} {y + 20} Z"
        return d, f'<ellipse cx="{CX}" cy="{y + 20}" rx="55" ry="70" fill="#5b1a1a" stroke="{INK}" stroke-width="14"/>'
    if kind == "frown":
        d = f"M{CX - 190} {y + 70} Q{CX} {y - 70} {CX + 190} {y + 70} Q{CX} {y - 20} {CX - 190} {y + 70} Z"
        return d, f'<path d="M{CX - 190} {y + 70} Q{CX} {y - 70} {CX + 190} {y + 70}" stroke="{INK}" stroke-width="30" fill="none" stroke-linecap="round"/>'
    if kind == "wail":
        d = f"M{CX - 200} {y + 110} Q{CX} {y - 120} {CX + 200} {y + 110} Q{CX} {y + 60} {CX - 200} {y + 110} Z"
        return d, (f'<path d="{d}" fill="#5b1a1a" stroke="{INK}" stroke-width="16"/>')
    if kind == "teeth":
        d = f"M{CX - 220} {y - 30} H{CX + 220} V{y + 90} H{CX - 220} Z"
        draw = (f'<rect x="{CX - 220}" y="{y - 30}" width="440" height="120" rx="50" fill="#fff" stroke="{INK}" stroke-width="18"/>'
                + "".join(f'<path d="M{CX - 220 + i * 88} {y - 30} V{y + 90}" stroke="{INK}" stroke-width="8"/>' for i in range(1, 5))
                + f'<path d="M{CX - 220} {y + 30} H{CX + 220}" stroke="{INK}" stroke-width="8"/>')
        return d, draw
    if kind == "wavy":
        pts = " ".join(f"Q{CX - 210 + i * 105 + 52} {y + (40 if i % 2 else -40)} {CX - 210 + (i + 1) * 105} {y}" for i in range(4))
        d = f"M{CX - 210} {y - 15} H{CX + 210} V{y + 15} H{CX - 210} Z"
        return d, f'<path d="M{CX - 210} {y} {pts}" stroke="{INK}" stroke-width="26" fill="none" stroke-linecap="round"/>'
    if kind == "flat":
        d = f"M{CX - 150} {y - 15} H{CX + 150} V{y + 15} H{CX - 150} Z"
        return d, f'<path d="M{CX - 150} {y} H{CX + 150}" stroke="{INK}" stroke-width="30" stroke-linecap="round"/>'
    if kind == "yawn":
        d = f"M{CX - 110} {y + 30} A110 150 0 1 0 {CX + 110} {y + 30} A110 150 0 1 0 {CX - 110} {y + 30} Z"
        return d, f'<ellipse cx="{CX}" cy="{y + 30}" rx="110" ry="150" fill="#5b1a1a" stroke="{INK}" stroke-width="16"/><ellipse cx="{CX}" cy="{y + 120}" rx="70" ry="40" fill="#f87171"/>'
    if kind == "drool":
        d, draw = mouth_shape("o")
        return d, draw + f'<path d="M{CX + 60} {y + 110} q20 80 0 120 q-20 -40 0 -120" fill="#93c5fd" stroke="#3b82f6" stroke-width="6"/>'
    # tiny shy smile
    d = f"M{CX - 110} {y} Q{CX} {y + 70} {CX + 110} {y} Q{CX} {y + 40} {CX - 110} {y} Z"
    return d, f'<path d="M{CX - 110} {y} Q{CX} {y + 70} {CX + 110} {y}" stroke="{INK}" stroke-width="26" fill="none" stroke-linecap="round"/>'


def sparkle(x: int, y: int, r: int, colour: str = "#fde047") -> str:
    return f'<path d="M{x} {y - r} Q{x + r * 0.15} {y - r * 0.15} {x + r} {y} Q{x + r * 0.15} {y + r * 0.15} {x} {y + r} Q{x - r * 0.15} {y + r * 0.15} {x - r} {y} Q{x - r * 0.15} {y - r * 0.15} {x} {y - r} Z" fill="{colour}" stroke="#ca8a04" stroke-width="6"/>'


def heart(x: int, y: int, r: int) -> str:
    return f'<path d="M{x} {y + r} L{x - r} {y} A{r / 2} {r / 2} 0 0 1 {x} {y - r / 2} A{r / 2} {r / 2} 0 0 1 {x + r} {y} Z" fill="#f43f5e" stroke="#9f1239" stroke-width="6"/>'


def drop(x: int, y: int, r: int, colour: str = "#7dd3fc") -> str:
    return f'<path d="M{x} {y - 2 * r} Q{x + r} {y - r * 0.4} {x + r} {y} A{r} {r} 0 0 1 {x - r} {y} Q{x - r} {y - r * 0.4} {x} {y - 2 * r} Z" fill="{colour}" stroke="#0284c7" stroke-width="6"/>'


def cues(key: str) -> str:
    if key in ("happy", "silly", "cool", "excited", "proud"):
        return sparkle(260, 330, 70) + sparkle(1250, 300, 50)
    if key == "laughing":
        return drop(300, 900, 40) + drop(1200, 900, 40)
    if key in ("love", "shy"):
        return heart(1250, 330, 80) + heart(230, 420, 55)
    if key in ("worried", "thirsty", "hot", "scared"):
        return drop(1230, 520, 45)
    if key == "crying":
        return (f'<path d="M{EYE_L - 40} {EYE_Y + 80} q-30 200 -10 360" stroke="#7dd3fc" stroke-width="60" fill="none" stroke-linecap="round" opacity="0.9"/>'
                f'<path d="M{EYE_R + 40} {EYE_Y + 80} q30 200 10 360" stroke="#7dd3fc" stroke-width="60" fill="none" stroke-linecap="round" opacity="0.9"/>')
    if key == "angry":
        return (f'<g transform="translate(1180 330)" stroke="#dc2626" stroke-width="22" stroke-linecap="round">'
                '<path d="M-60 -20 Q-20 -20 -20 -60 M60 -20 Q20 -20 20 -60 M-60 20 Q-20 20 -20 60 M60 20 Q20 20 20 60"/></g>')
    if key == "sleepy":
        return ''.join(f'<text x="{1150 + i * 70}" y="{420 - i * 90}" font-family="DejaVu Sans" font-weight="bold" font-size="{110 - i * 20}" fill="#6366f1">Z</text>' for i in range(3))
    if key == "cold":
        return f'<g stroke="#60a5fa" stroke-width="14" stroke-linecap="round" transform="translate(1230 350)">' + "".join(
            f'<path d="M0 0 L{70 * math.cos(a * math.pi / 3):.0f} {70 * math.sin(a * math.pi / 3):.0f}"/>' for a in range(6)) + "</g>"
    if key == "sick":
        return "".join(f'<path d="M{220 + i * 30} {560 + i * 90} q40 -30 80 0 t80 0" stroke="#65a30d" stroke-width="14" fill="none"/>' for i in range(3))
    if key == "confused":
        return f'<text x="1150" y="420" font-family="DejaVu Sans" font-weight="bold" font-size="220" fill="#8b5cf6" stroke="#4c1d95" stroke-width="8">?</text>'
    if key == "bored":
        return '<circle cx="1240" cy="330" r="90" fill="#fff" stroke="#94a3b8" stroke-width="10"/><circle cx="1150" cy="450" r="25" fill="#fff" stroke="#94a3b8" stroke-width="8"/>'
    if key == "hungry":
        return drop(1050, 1290, 30)
    if key == "surprised":
        return sparkle(1240, 300, 50, "#fff")
    return ""


# key: (eyes, brows, mouth, cheeks)
FEELINGS = {
    "happy": ("round", "arch", "grin", True), "excited": ("wide", "high", "laugh", True),
    "laughing": ("closed-happy", "arch", "laugh", True), "silly": ("wink", "one-up", "tongue", True),
    "in-love": ("hearts", "arch", "smile", True), "cool": ("shades", "flat", "smirk", False),
    "proud": ("closed-happy", "arch", "smirk", True), "surprised": ("wide", "high", "o", False),
    "scared": ("wide", "worried", "teeth", False), "worried": ("round", "worried", "wavy", False),
    "sad": ("round", "worried", "frown", False), "crying": ("closed", "worried", "wail", False),
    "angry": ("squint", "angry", "frown", False), "sleepy": ("half", "flat", "yawn", False),
    "hungry": ("round", "arch", "drool", False), "thirsty": ("half", "worried", "small-o", False),
    "sick": ("dizzy", "worried", "wavy", False), "hot": ("half", "worried", "o", False),
    "cold": ("closed", "worried", "teeth", False), "bored": ("half", "flat", "flat", False),
    "confused": ("side", "one-up", "smirk", False), "shy": ("side", "arch", "shy", True),
}


def nose(key: str, skin: str) -> str:
    y = LOWER_NOSE.get(key, 993) - 70
    shade = mix(skin, "#000000", 0.18)
    return f'<path d="M{CX - 45} {y} Q{CX} {y + 55} {CX + 45} {y}" stroke="{shade}" stroke-width="20" fill="none" stroke-linecap="round"/>'


def face_svg(key: str, skin_colour: str) -> str:
    eyes_kind, brows_kind, mouth_kind, cheeks = FEELINGS[key]
    skin = mix(skin_colour, *TINTS[key]) if key in TINTS else skin_colour
    shade = mix(skin, "#000000", 0.12)
    body = (f'<defs><radialGradient id="h" cx="40%" cy="35%" r="70%"><stop offset="0" stop-color="{mix(skin, "#ffffff", 0.25)}"/>'
            f'<stop offset="0.7" stop-color="{skin}"/><stop offset="1" stop-color="{shade}"/></radialGradient></defs>'
            f'<ellipse cx="{CX - HEAD_RX + 10}" cy="{CY + 20}" rx="70" ry="110" fill="{shade}"/>'
            f'<ellipse cx="{CX + HEAD_RX - 10}" cy="{CY + 20}" rx="70" ry="110" fill="{shade}"/>'
            f'<ellipse cx="{CX}" cy="{CY}" rx="{HEAD_RX}" ry="{HEAD_RY}" fill="url(#h)"/>')
    if cheeks:
        body += "".join(f'<ellipse cx="{x}" cy="{EYE_Y + 230}" rx="100" ry="60" fill="#fb7185" opacity="0.35"/>' for x in (EYE_L - 70, EYE_R + 70))
    body += brows(brows_kind) + eyes(eyes_kind).replace("var-skin", skin) + nose(key, skin) + mouth_shape(mouth_kind)[1] + cues(key)
    return svg(body)


def mouth_mask_svg(key: str) -> str:
    d, _ = mouth_shape(FEELINGS[key][2])
    return svg(f'<rect width="{SIZE}" height="{SIZE}" fill="#000"/><path d="{d}" fill="#fff" fill-rule="nonzero"/>')


# --- things worn with the faces ---

HAIR_COLOURS = {"black": "#1d1a1a", "dark-brown": "#3b2516", "brown": "#6b4226", "auburn": "#8a3b1f", "red": "#b5472a",
                "ginger": "#d9792b", "blonde": "#e6c15a", "platinum": "#efe2b5", "gray": "#9a9a9a", "white": "#f1f1f1"}
EXTRA_HAIR_COLOURS = {"blue": "#3a6fd8"}
TOP = CY - HEAD_RY  # 250


def hair_front(style: str, c: str) -> str:
    edge = mix(c, "#000000", 0.3)
    cap = f'<path d="M{CX - 590} {CY - 40} Q{CX - 600} {TOP - 120} {CX} {TOP - 110} Q{CX + 600} {TOP - 120} {CX + 590} {CY - 40} Q{CX + 420} {TOP + 60} {CX} {TOP + 90} Q{CX - 420} {TOP + 60} {CX - 590} {CY - 40} Z" fill="{c}" stroke="{edge}" stroke-width="10"/>'
    if style == "buzz":
        return f'<path d="M{CX - 560} {CY - 80} Q{CX - 560} {TOP - 40} {CX} {TOP - 30} Q{CX + 560} {TOP - 40} {CX + 560} {CY - 80} Q{CX} {TOP + 40} {CX - 560} {CY - 80} Z" fill="{c}" opacity="0.85"/>'
    if style == "short":
        return cap
    if style == "mohawk":
        return f'<path d="M{CX - 110} {TOP + 60} Q{CX - 160} {TOP - 260} {CX} {TOP - 330} Q{CX + 160} {TOP - 260} {CX + 110} {TOP + 60} Z" fill="{c}" stroke="{edge}" stroke-width="10"/>'
    if style == "afro":
        return "".join(f'<circle cx="{CX + 560 * math.cos(a / 14 * math.pi):.0f}" cy="{TOP + 150 - 360 * math.sin(a / 14 * math.pi):.0f}" r="190" fill="{c}"/>' for a in range(15))
    if style == "curly":
        return cap + "".join(f'<circle cx="{CX - 480 + i * 96}" cy="{TOP + 40 - 40 * math.sin(i / 10 * math.pi):.0f}" r="70" fill="{c}" stroke="{edge}" stroke-width="8"/>' for i in range(11))
    if style in ("bangs", "bob", "wavy"):
        low = {"bangs": EYE_Y - 190, "bob": EYE_Y + 40, "wavy": EYE_Y + 30}[style]
        side = f'<path d="M{CX - 600} {CY - 40} L{CX - 620} {CY + 300} Q{CX - 560} {CY + 330} {CX - 500} {CY + 260} L{CX - 470} {CY - 100} Z" fill="{c}"/>'
        side += f'<path d="M{CX + 600} {CY - 40} L{CX + 620} {CY + 300} Q{CX + 560} {CY + 330} {CX + 500} {CY + 260} L{CX + 470} {CY - 100} Z" fill="{c}"/>'
        fringe = f'<path d="M{CX - 540} {CY - 80} Q{CX - 400} {low} {CX - 150} {low - 20} Q{CX + 100} {low + 10} {CX + 380} {low - 30} Q{CX + 520} {low - 60} {CX + 550} {CY - 80} Q{CX} {TOP - 150} {CX - 540} {CY - 80} Z" fill="{c}" stroke="{edge}" stroke-width="10"/>'
        return cap + (side if style != "bangs" else "") + fringe
    if style in ("long", "ponytail", "pigtails", "braid", "braids", "bun", "spacebuns"):
        extra = ""
        if style == "bun":
            extra = f'<circle cx="{CX}" cy="{TOP - 170}" r="150" fill="{c}" stroke="{edge}" stroke-width="10"/>'
        if style == "spacebuns":
            extra = "".join(f'<circle cx="{CX + s * 380}" cy="{TOP - 60}" r="130" fill="{c}" stroke="{edge}" stroke-width="10"/>' for s in (-1, 1))
        if style == "pigtails":
            extra = "".join(f'<path d="M{CX + s * 560} {CY - 60} q{s * 260} 150 {s * 200} 620 q{-s * 120} -80 {-s * 150} -500 Z" fill="{c}" stroke="{edge}" stroke-width="10"/>' for s in (-1, 1))
        if style == "braids":
            extra = "".join(f'<ellipse cx="{CX + s * 600}" cy="{CY + 140 + i * 120}" rx="70" ry="70" fill="{c}" stroke="{edge}" stroke-width="8"/>' for s in (-1, 1) for i in range(5))
        return cap + extra
    return cap


def hair_back(style: str, c: str) -> str | None:
    if style == "long" or style == "wavy":
        return svg(f'<path d="M{CX - 610} {CY - 100} Q{CX - 700} {CY + 500} {CX - 560} {CY + 650} H{CX + 560} Q{CX + 700} {CY + 500} {CX + 610} {CY - 100} Z" fill="{mix(c, "#000000", 0.15)}"/>')
    if style == "ponytail" or style == "braid":
        return svg(f'<path d="M{CX + 300} {TOP + 40} Q{CX + 800} {TOP + 200} {CX + 650} {CY + 500} Q{CX + 560} {CY + 200} {CX + 250} {TOP + 120} Z" fill="{mix(c, "#000000", 0.15)}"/>')
    return None


HAIR_STYLES = ["afro", "bangs", "bob", "braid", "braids", "bun", "buzz", "curly", "long", "mohawk", "pigtails", "ponytail", "short", "spacebuns", "wavy"]
BEARD_COLOURS = {k: HAIR_COLOURS[k] for k in ("black", "dark-brown", "brown", "auburn", "ginger", "blonde", "gray")}


def beard(style: str, c: str) -> str:
    top = 993
    if style == "full":
        return svg(f'<path d="M{CX - 560} {CY} Q{CX - 540} {CY + 560} {CX} {CY + 640} Q{CX + 540} {CY + 560} {CX + 560} {CY} L{CX + 450} {top} Q{CX} {top - 40} {CX - 450} {top} Z" fill="{c}"/>')
    if style == "stubble":
        return svg(f'<path d="M{CX - 540} {CY + 40} Q{CX - 520} {CY + 540} {CX} {CY + 600} Q{CX + 520} {CY + 540} {CX + 540} {CY + 40} L{CX + 440} {top} Q{CX} {top - 40} {CX - 440} {top} Z" fill="{c}" opacity="0.35"/>')
    if style == "goatee":
        return svg(f'<path d="M{CX - 140} {MOUTH_Y + 120} Q{CX} {MOUTH_Y + 360} {CX + 140} {MOUTH_Y + 120} Z" fill="{c}"/>'
                   f'<path d="M{CX - 220} {top + 60} Q{CX} {top} {CX + 220} {top + 60} L{CX + 200} {top + 100} Q{CX} {top + 50} {CX - 200} {top + 100} Z" fill="{c}"/>')
    # mustache
    return svg(f'<path d="M{CX} {top + 40} Q{CX - 150} {top - 10} {CX - 300} {top + 90} Q{CX - 150} {top + 120} {CX} {top + 80} Q{CX + 150} {top + 120} {CX + 300} {top + 90} Q{CX + 150} {top - 10} {CX} {top + 40} Z" fill="{c}"/>')


EARRINGS = {("hoop", "gold"): "#eab308", ("hoop", "silver"): "#cbd5e1", ("stud", "gold"): "#eab308", ("stud", "pearl"): "#f8fafc",
            ("drop", "blue"): "#3b82f6", ("drop", "red"): "#ef4444", ("star", "gold"): "#eab308", ("heart", "pink"): "#ec4899"}


def earring(style: str, c: str) -> str:
    out = ""
    for s in (-1, 1):
        x, y = CX + s * 575, CY + 140
        if style == "hoop":
            out += f'<circle cx="{x}" cy="{y + 70}" r="60" fill="none" stroke="{c}" stroke-width="18"/>'
        elif style == "stud":
            out += f'<circle cx="{x}" cy="{y + 20}" r="26" fill="{c}" stroke="#64748b" stroke-width="4"/>'
        elif style == "drop":
            out += f'<path d="M{x} {y} V{y + 50}" stroke="#94a3b8" stroke-width="8"/>' + drop(x, y + 120, 32, c)
        elif style == "star":
            out += sparkle(x, y + 60, 50, c)
        else:
            out += heart(x, y + 60, 45).replace("#f43f5e", c)
    return svg(out)


GLASSES = {("round", "black"): "#111827", ("round", "gold"): "#ca8a04", ("square", "black"): "#111827", ("square", "red"): "#dc2626",
           ("cat-eye", "purple"): "#7c3aed", ("big", "blue"): "#2563eb", ("star", "pink"): "#ec4899", ("sun", "black"): "#111827"}


def glasses(style: str, c: str) -> str:
    lens = "none" if style != "sun" else "#111827"
    parts = ""
    for x in (EYE_L, EYE_R):
        if style in ("round", "sun"):
            parts += f'<circle cx="{x}" cy="{EYE_Y}" r="150" fill="{lens}" fill-opacity="0.85" stroke="{c}" stroke-width="26"/>'
        elif style == "square":
            parts += f'<rect x="{x - 160}" y="{EYE_Y - 120}" width="320" height="240" rx="40" fill="none" stroke="{c}" stroke-width="26"/>'
        elif style == "cat-eye":
            parts += f'<path d="M{x - 170} {EYE_Y - 110} Q{x} {EYE_Y - 90} {x + 180} {EYE_Y - 150} Q{x + 160} {EYE_Y + 130} {x} {EYE_Y + 120} Q{x - 170} {EYE_Y + 110} {x - 170} {EYE_Y - 110} Z" fill="none" stroke="{c}" stroke-width="26"/>'
        elif style == "big":
            parts += f'<circle cx="{x}" cy="{EYE_Y}" r="190" fill="#bfdbfe" fill-opacity="0.25" stroke="{c}" stroke-width="30"/>'
        else:
            parts += sparkle(x, EYE_Y, 190, "none").replace('stroke="#ca8a04"', f'stroke="{c}"').replace('stroke-width="6"', 'stroke-width="26"')
    bridge = f'<path d="M{EYE_L + 140} {EYE_Y - 20} Q{CX} {EYE_Y - 70} {EYE_R - 140} {EYE_Y - 20}" stroke="{c}" stroke-width="22" fill="none"/>'
    arms = f'<path d="M{EYE_L - 150} {EYE_Y - 20} L{CX - 560} {EYE_Y - 40} M{EYE_R + 150} {EYE_Y - 20} L{CX + 560} {EYE_Y - 40}" stroke="{c}" stroke-width="22"/>'
    return svg(arms + parts + bridge)


HATS = {("cap", "red"): "#dc2626", ("cap", "blue"): "#2563eb", ("beanie", "green"): "#16a34a", ("party", "pink"): "#ec4899",
        ("crown", "gold"): "#eab308", ("top", "black"): "#111827", ("cowboy", "brown"): "#92400e"}


def hat(style: str, c: str) -> str:
    edge = mix(c, "#000000", 0.3)
    y = TOP + 40
    if style == "cap":
        return svg(f'<path d="M{CX - 540} {y + 120} Q{CX - 540} {TOP - 260} {CX} {TOP - 260} Q{CX + 540} {TOP - 260} {CX + 540} {y + 120} Z" fill="{c}" stroke="{edge}" stroke-width="12"/>'
                   f'<path d="M{CX - 560} {y + 120} Q{CX} {y + 40} {CX + 560} {y + 120} Q{CX + 400} {y + 230} {CX} {y + 200} Q{CX - 400} {y + 230} {CX - 560} {y + 120} Z" fill="{edge}"/>')
    if style == "beanie":
        return svg(f'<path d="M{CX - 560} {y + 140} Q{CX - 560} {TOP - 280} {CX} {TOP - 280} Q{CX + 560} {TOP - 280} {CX + 560} {y + 140} Z" fill="{c}"/>'
                   f'<rect x="{CX - 580}" y="{y + 40}" width="1160" height="140" rx="60" fill="{edge}"/><circle cx="{CX}" cy="{TOP - 300}" r="80" fill="#fff"/>')
    if style == "party":
        return svg(f'<path d="M{CX - 260} {y + 20} L{CX + 40} {TOP - 500} L{CX + 300} {y + 20} Z" fill="{c}" stroke="{edge}" stroke-width="12"/>'
                   f'<circle cx="{CX + 40}" cy="{TOP - 510}" r="60" fill="#fde047"/>')
    if style == "crown":
        return svg(f'<path d="M{CX - 380} {y + 40} L{CX - 420} {TOP - 260} L{CX - 200} {TOP - 80} L{CX} {TOP - 320} L{CX + 200} {TOP - 80} L{CX + 420} {TOP - 260} L{CX + 380} {y + 40} Z" fill="{c}" stroke="{edge}" stroke-width="14"/>'
                   + "".join(f'<circle cx="{CX + dx}" cy="{y - 40}" r="36" fill="{col}"/>' for dx, col in ((-220, "#dc2626"), (0, "#2563eb"), (220, "#16a34a"))))
    if style == "top":
        return svg(f'<rect x="{CX - 330}" y="{TOP - 520}" width="660" height="600" fill="{c}"/><rect x="{CX - 330}" y="{TOP - 40}" width="660" height="90" fill="#dc2626"/>'
                   f'<rect x="{CX - 560}" y="{y + 30}" width="1120" height="90" rx="40" fill="{c}"/>')
    return svg(f'<path d="M{CX - 300} {y + 40} Q{CX - 320} {TOP - 380} {CX} {TOP - 300} Q{CX + 320} {TOP - 380} {CX + 300} {y + 40} Z" fill="{c}" stroke="{edge}" stroke-width="12"/>'
               f'<path d="M{CX - 720} {y - 60} Q{CX} {y + 260} {CX + 720} {y - 60} Q{CX} {y + 120} {CX - 720} {y - 60} Z" fill="{c}" stroke="{edge}" stroke-width="12"/>')


MASKS = {("hero", "red"): "#dc2626", ("hero", "black"): "#111827", ("party", "purple"): "#7c3aed", ("star", "gold"): "#eab308", ("sparkle", "blue"): "#2563eb"}


def eye_mask(style: str, c: str) -> str:
    d = (f"M{CX - 440} {EYE_Y - 40} Q{CX - 300} {EYE_Y - 200} {CX} {EYE_Y - 110} Q{CX + 300} {EYE_Y - 200} {CX + 440} {EYE_Y - 40} "
         f"Q{CX + 420} {EYE_Y + 200} {CX + 120} {EYE_Y + 140} Q{CX} {EYE_Y + 60} {CX - 120} {EYE_Y + 140} Q{CX - 420} {EYE_Y + 200} {CX - 440} {EYE_Y - 40} Z")
    holes = "".join(f'<ellipse cx="{x}" cy="{EYE_Y}" rx="110" ry="85" fill="#000"/>' for x in (EYE_L, EYE_R))
    deco = ""
    if style == "star":
        deco = sparkle(CX - 380, EYE_Y - 140, 60, "#fde047") + sparkle(CX + 380, EYE_Y - 140, 60, "#fde047")
    if style == "sparkle":
        deco = "".join(sparkle(CX + dx, EYE_Y + dy, 28, "#fff") for dx, dy in ((-300, 120), (320, 110), (0, -60)))
    if style == "party":
        deco = f'<path d="M{CX + 420} {EYE_Y - 60} q120 -200 40 -360" stroke="#f472b6" stroke-width="20" fill="none"/>'
    return svg(f'<defs><mask id="m"><rect width="{SIZE}" height="{SIZE}" fill="#fff"/>{holes}</mask></defs>'
               f'<path d="{d}" fill="{c}" mask="url(#m)" stroke="{mix(c, "#000000", 0.3)}" stroke-width="10"/>{deco}')


TWIRLS = {("twirly", "black"): "#1d1a1a", ("twirly", "brown"): "#6b4226", ("twirly", "ginger"): "#d9792b", ("twirly", "gray"): "#9a9a9a"}


def twirly(c: str) -> str:
    y = 1040
    return svg(f'<path d="M{CX} {y} Q{CX - 150} {y - 60} {CX - 300} {y} Q{CX - 380} {y - 30} {CX - 360} {y - 110} Q{CX - 320} {y - 150} {CX - 300} {y - 100} '
               f'Q{CX - 340} {y - 60} {CX - 300} {y - 40} Q{CX - 150} {y + 60} {CX} {y + 30} Q{CX + 150} {y + 60} {CX + 300} {y - 40} '
               f'Q{CX + 340} {y - 60} {CX + 300} {y - 100} Q{CX + 320} {y - 150} {CX + 360} {y - 110} Q{CX + 380} {y - 30} {CX + 300} {y} Q{CX + 150} {y - 60} {CX} {y} Z" fill="{c}"/>')


def pictures() -> dict[str, str]:
    """Every picture by its name below emoji-art, as SVG."""
    out: dict[str, str] = {}
    for key in FEELINGS:
        for skin, colour in SKINS.items():
            out[f"feeling__{key}__{skin}"] = face_svg(key, colour)
        out[f"mouth/{key}"] = mouth_mask_svg(key)
    for style in HAIR_STYLES:
        colours = dict(HAIR_COLOURS)
        if style in ("mohawk", "bob", "spacebuns"):
            colours.update(EXTRA_HAIR_COLOURS)
        for name, c in colours.items():
            out[f"hair__{style}__{name}"] = svg(hair_front(style, c))
            back = hair_back(style, c)
            if back:
                out[f"hair__{style}__{name}__back"] = back
    for style in ("full", "goatee", "mustache", "stubble"):
        for name, c in BEARD_COLOURS.items():
            out[f"beard__{style}__{name}"] = beard(style, c)
    for (style, name), c in EARRINGS.items():
        out[f"ear__{style}__{name}"] = earring(style, c)
    for (style, name), c in GLASSES.items():
        out[f"glasses__{style}__{name}"] = glasses(style, c)
    for (style, name), c in HATS.items():
        out[f"hat__{style}__{name}"] = hat(style, c)
    for (style, name), c in MASKS.items():
        out[f"mask__{style}__{name}"] = eye_mask(style, c)
    for (style, name), c in TWIRLS.items():
        out[f"mustache__{style}__{name}"] = twirly(c)
    return out


def build(out: Path) -> None:
    art = out / "studio" / "emoji-art"
    (art / "mouth").mkdir(parents=True, exist_ok=True)
    drawn = pictures()

    def job(name: str, text: str):
        # Mouth masks are plain black and white: no see-through pixels.
        return lambda: to_webp(render_png(text, SIZE, SIZE), art / f"{name}.webp", 90 if name.startswith("mouth/") else 80)

    in_parallel(job(n, t) for n, t in drawn.items())
    (art / "manifest.json").write_text(json.dumps({"files": sorted(drawn)}, indent=1) + "\n")
    feelings = sorted(n.split("/", 1)[1] for n in drawn if n.startswith("mouth/"))
    (art / "mouth" / "index.json").write_text(json.dumps({"feelings": feelings}) + "\n")
