#!/usr/bin/env python3
"""Checks that every folder under src/ reaches only folders below it.

The layers are the table under "## Layers" in docs/ARCHITECTURE.md: one row per layer, from the
bottom up, the folders of a row in its first column as `src/Name/`. Namespaces follow the folders
(`Tovra::Bridge::Name` lives in `src/Name/`). A file may reach its own folder and any folder of a
lower row, and it reaches a folder three ways:

- an `#include "Name/..."` (or of a generated header, "Tovra/Bridge/Name/...");
- a name qualified by that folder's namespace: `Name::Thing`, `Tovra::Bridge::Name::Thing`,
  `using namespace Tovra::Bridge::Name`, a namespace alias;
- a declaration inside that namespace, a forward declaration above all
  (`namespace Tovra::Bridge::Name { class Thing; }`, or `namespace Name { ... }` inside
  `namespace Tovra::Bridge`), which lets a pointer to a higher layer in without an include.

A folder of the same row (sideways) or of a higher row (up) is refused with the file, the line and
what reached it. Comments and string literals are not read for names. Standard library only.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PREFIX = ["Tovra", "Bridge"]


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


# Comments, string and character literals (raw strings first), and preprocessor lines: what the
# name scan blanks out. Line feeds inside them are kept, so line numbers stay right.
_BLANKED = re.compile(
    r'R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)"'
    r'|//[^\n]*'
    r'|/\*.*?\*/'
    r'|"(?:\\.|[^"\\\n])*"'
    r"|(?<![\w'])'(?:\\.|[^'\\\n])+'"
    r'|^[ \t]*#(?:[^\n]*\\\n)*[^\n]*',
    re.DOTALL | re.MULTILINE,
)

# What the scan looks at, in source order: a namespace opened with a body, a namespace alias, a
# qualified name, and every brace (to know which namespace is open where).
_TOKENS = re.compile(
    r"(?P<open>\b(?:inline\s+)?namespace(?:\s+(?P<name>(?:\w+\s*::\s*)*\w+))?\s*\{)"
    r"|(?P<alias>\bnamespace\s+\w+\s*=\s*(?P<target>(?:::\s*)?(?:\w+\s*::\s*)*\w+)\s*;)"
    r"|(?P<qualified>(?<![\w:])(?:::\s*)?\w+(?:\s*::\s*\w+)+)"
    r"|(?P<brace>[{}])"
)


def _blank(match):
    return re.sub(r"[^\n]", " ", match.group(0))


def _parts(text):
    return [part for part in re.split(r"\s*::\s*", text.strip()) if part]


def _folder_of(parts, layers):
    """The folder whose namespace a qualified name begins with, or None."""
    if parts[: len(PREFIX)] == PREFIX and len(parts) > len(PREFIX):
        return parts[len(PREFIX)] if parts[len(PREFIX)] in layers else None
    return parts[0] if parts[0] in layers else None


def names_reached(source, layers):
    """(line, folder, what) for every folder that `source` names or declares into, by the rules in
    the module's description. Includes are not read here."""
    code = _BLANKED.sub(_blank, source)
    found = []
    stack = []  # per open brace: the namespace path it opened, or None for any other brace
    current = []

    def line_of(match):
        return code.count("\n", 0, match.start()) + 1

    for m in _TOKENS.finditer(code):
        if m.group("open"):
            opened = current + _parts(m.group("name") or "")
            # A namespace of a folder is entered where Tovra::Bridge is extended by the folder's
            # name; namespaces nested deeper belong to that folder already.
            if len(current) <= len(PREFIX) and opened[: len(PREFIX)] == PREFIX and len(opened) > len(PREFIX):
                if opened[len(PREFIX)] in layers:
                    found.append((line_of(m), opened[len(PREFIX)], "namespace " + "::".join(opened)))
            stack.append(opened)
            current = opened
        elif m.group("alias"):
            target = _parts(m.group("target"))
            folder = _folder_of(target, layers)
            if folder is not None:
                found.append((line_of(m), folder, " ".join(m.group("alias").split())))
        elif m.group("qualified"):
            parts = _parts(m.group("qualified"))
            folder = _folder_of(parts, layers)
            if folder is not None:
                found.append((line_of(m), folder, "::".join(parts)))
        elif m.group("brace") == "{":
            stack.append(None)
        elif stack:
            if stack.pop() is not None:
                current = next((s for s in reversed(stack) if s is not None), [])
    return found


def _self_check():
    """The scan against small sources whose answer is known; a misreading stops the check."""
    layers = {"Config": 0, "Install": 1}
    cases = [
        ("std::shared_ptr<Install::NativeInstaller> installer;", ["Install"]),
        ("Tovra::Bridge::Install::NativeInstaller* installer;", ["Install"]),
        ("::Tovra::Bridge::Install::NativeInstaller* installer;", ["Install"]),
        ("namespace Tovra::Bridge::Install {\nclass NativeInstaller;\n}", ["Install"]),
        ("namespace Tovra::Bridge {\nnamespace Install {\nclass NativeInstaller;\n}\n}", ["Install"]),
        ("namespace Tovra {\nnamespace Bridge {\nnamespace Install { class NativeInstaller; }\n}\n}", ["Install"]),
        ("using namespace Tovra::Bridge::Install;", ["Install"]),
        ("namespace inst = Tovra::Bridge::Install;", ["Install"]),
        ("using Install::NativeInstaller;", ["Install"]),
        # Not a reach: comments, strings, another project's namespace, a name of the folder's own
        # namespace that only looks alike, an include line (checked apart).
        ("// see Install::NativeInstaller\n/* Install::X */ int x;", []),
        ('const char* text = "Install::NativeInstaller";', []),
        ('auto text = R"(Install::NativeInstaller)";', []),
        ("namespace Other::Install { class NativeInstaller; }", []),
        ("namespace Tovra::Bridge::Config {\nnamespace detail { int x; }\n}", ["Config"]),
        ('#include "Install/NativeInstaller.hpp"', []),
        ("char c = ':'; Config::Thing t;", ["Config"]),
    ]
    for source, expected in cases:
        got = [folder for _, folder, _ in names_reached(source, layers)]
        if got != expected:
            raise SystemExit(f"check_layers: the name scan misreads {source!r}: {got} instead of {expected}")
    lines = [line for line, _, _ in names_reached("int a;\n// Install::X\nInstall::X b;", layers)]
    if lines != [3]:
        raise SystemExit(f"check_layers: the name scan counts lines wrong: {lines}")


def main():
    _self_check()
    layers = read_layers(ROOT / "docs" / "ARCHITECTURE.md")
    src = ROOT / "src"
    faults = []

    def judge(where, target, own, folder):
        if target not in layers:
            faults.append(f"{where}, a folder that is not in the layer table")
        elif layers[target] > own:
            faults.append(f"{where}, which points up ({folder} is below {target})")
        elif layers[target] == own:
            faults.append(f"{where}, which points sideways ({folder} and {target} share a layer)")

    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        if folder.name not in layers:
            faults.append(f"src/{folder.name}/ is not in the layer table of docs/ARCHITECTURE.md")
            continue
        own = layers[folder.name]
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".inc"):
                continue
            source = path.read_text(encoding="utf-8")
            relative = path.relative_to(ROOT)
            for number, line in enumerate(source.splitlines(), 1):
                # Generated headers live under Tovra/Bridge/<folder>/ in the build tree.
                m = re.match(r'\s*#\s*include\s+"(?:Tovra/Bridge/)?(\w+)/[^"]+"', line)
                if not m or m.group(1) == folder.name:
                    continue
                judge(f"{relative}:{number}: includes {m.group(0).split(None, 1)[1].strip()}", m.group(1), own,
                      folder.name)
            seen = set()
            for number, target, what in names_reached(source, layers):
                if target == folder.name or (number, target) in seen:
                    continue
                seen.add((number, target))
                judge(f"{relative}:{number}: names {what}", target, own, folder.name)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} include(s) or name(s) against the layer table in docs/ARCHITECTURE.md")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
