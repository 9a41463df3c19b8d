"""The help articles' pictures: screenshots of the main window made by tools/help_pictures.mjs and
checked in under tools/assets/help/, copied to "/help/" as they are."""

import shutil
from pathlib import Path

HERE = Path(__file__).resolve().parent / "help"
SOURCES = sorted(HERE.glob("*.webp"))


def build(out: Path) -> None:
    target = out / "help"
    if target.exists():
        shutil.rmtree(target)
    target.mkdir(parents=True)
    for picture in SOURCES:
        shutil.copyfile(picture, target / picture.name)
