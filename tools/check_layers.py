#!/usr/bin/env python3
"""Checks that every folder under src/ includes only folders below it.

The layers are the table under "## Layers" in docs/ARCHITECTURE.md: one row per layer, from the
bottom up, the folders of a row in its first column as `src/Name/`. A file may include its own
folder and any folder of a lower row; a folder of the same row (sideways) or of a higher row (up)
is refused with the file, the line and the include. Standard library only.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def read_layers(doc):
    layers = {}
    in_section = False
    level = 0
    for line in doc.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            in_section = line.strip() == "## Layers"
            continue
        if not in_section or not line.startswith("|"):
            continue
        first = line.split("|")[1]
        folders = re.findall(r"`src/(\w+)/`", first)
        if not folders:
            continue
        for folder in folders:
            if folder in layers:
                raise SystemExit(f"check_layers: {doc}: src/{folder}/ is listed twice")
            layers[folder] = level
        level += 1
    if not layers:
        raise SystemExit(f"check_layers: {doc} has no layer table under '## Layers'")
    return layers


def main():
    layers = read_layers(ROOT / "docs" / "ARCHITECTURE.md")
    src = ROOT / "src"
    faults = []
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        if folder.name not in layers:
            faults.append(f"src/{folder.name}/ is not in the layer table of docs/ARCHITECTURE.md")
            continue
        own = layers[folder.name]
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".inc"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                # Generated headers live under Tovra/Bridge/<folder>/ in the build tree.
                m = re.match(r'\s*#\s*include\s+"(?:Tovra/Bridge/)?(\w+)/[^"]+"', line)
                if not m or m.group(1) == folder.name:
                    continue
                target = m.group(1)
                where = f"{path.relative_to(ROOT)}:{number}: includes {m.group(0).split(None, 1)[1].strip()}"
                if target not in layers:
                    faults.append(f"{where}, a folder that is not in the layer table")
                elif layers[target] > own:
                    faults.append(f"{where}, which points up ({folder.name} is below {target})")
                elif layers[target] == own:
                    faults.append(f"{where}, which points sideways ({folder.name} and {target} share a layer)")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} include(s) against the layer table in docs/ARCHITECTURE.md")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
