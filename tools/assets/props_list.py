"""The studio's list of the built-in props, /props/official/library.json beside the pictures it names.

The list is made with the catalogue by tools/catalogue/make_catalogue.mjs and checked in there."""

import shutil
from pathlib import Path

LIST = Path(__file__).resolve().parent.parent / "catalogue" / "library.json"
SOURCES = [LIST]


def build(out: Path) -> None:
    target = out / "props" / "official" / "library.json"
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(LIST, target)
