#!/usr/bin/env python3
"""Checks that no two source files of one target define the same file-local name in one namespace.

The library and the tests are compiled as unity batches: CMake pastes a few .cpp files into one
translation unit, and where the batch boundaries fall depends on every file before them. Two files
whose anonymous namespaces, `static` functions or namespace-scope constants share a name compile
alone and break the build (or, for functions with other parameters, become silent overloads) as
soon as a new file elsewhere moves them into the same batch. So every target is checked as if it
were one batch.

A name counts when a .cpp file declares it at namespace scope and it is the file's own:

- everything declared in an anonymous namespace (functions, classes, structs, unions, enums and
  the enumerators of an unscoped one, variables, aliases, templates, concepts); anonymous
  namespaces are transparent, so their members share the enclosing namespace's names;
- `static` functions and variables, and `const` or `constexpr` variables (internal linkage);
- classes, enums, concepts and gtest matchers defined in a named namespace (a second definition
  is a redefinition in one batch);
- aliases (`using X = ...`, typedefs, `namespace X = ...`) and using-declarations, which may be
  declared again only for the very same thing: `namespace asio = boost::asio;` in many files is
  fine, two `using Value = ...` for different types are not;
- macros that the file defines and does not #undef: they reach every later file of the batch, and
  may be defined again only with the same replacement text.

A same-named function in two files clashes even with other parameters. Operator overloads are
left out: their parameters are the file's own types by design.

The scan is a practical lexer (comments and literals blanked, braces and namespaces tracked), not
a C++ parser. `--list FILE...` prints what it finds in files, to see how it reads them.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Each target's sources, as CMakeLists.txt collects them: (name, folder, recursive, folders left out).
TARGETS = [
    ("tovra_protocol", "src/Protocol", True, []),
    ("tovra", "src", True, ["src/Protocol"]),
    ("tovra_test_support", "tests/support", False, []),
    ("tovra-tests", "tests", True, ["tests/Protocol", "tests/support"]),
    ("tovra-protocol-tests", "tests/Protocol", True, []),
]

# Comments, string and character literals (raw strings first), and preprocessor lines (with their
# continuation lines), in source order.
_LEXEMES = re.compile(
    r'(?P<raw>R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)")'
    r'|(?P<comment>//[^\n]*|/\*.*?\*/)'
    r'|(?P<string>"(?:\\.|[^"\\\n])*")'
    r"|(?P<char>(?<![\w'])'(?:\\.|[^'\\\n])+')"
    r'|(?P<directive>^[ \t]*#(?:[^\n]*\\\n)*[^\n]*)',
    re.DOTALL | re.MULTILINE,
)

_TOKEN = re.compile(r"\w+|::|->|\.\.\.|\S")

_KEYWORDS = frozenset("""
    alignas alignof auto bool char char8_t char16_t char32_t class concept const consteval constexpr
    constinit decltype double enum explicit extern final float friend inline int long mutable
    noexcept operator override register requires short signed sizeof static struct template
    thread_local typename union unsigned using virtual void volatile wchar_t
""".split())

# Macros of gmock that define a matcher or action by the name in their first argument.
_NAMING_MACROS = re.compile(r"(MATCHER|ACTION)(_P\d*)?$")


class Name:
    """One file-local name: where, what kind, and (for aliases and macros) what it stands for."""

    def __init__(self, path, line, namespace, name, kind, meaning=None):
        self.path = path
        self.line = line
        self.namespace = namespace
        self.name = name
        self.kind = kind
        self.meaning = meaning

    def where(self):
        return f"{self.path}:{self.line}"

    def __repr__(self):
        return f"Name({self.namespace}::{self.name} {self.kind} {self.meaning!r} at {self.where()})"


def _macros(path, directives):
    """The macros a file leaves defined: (line, name, replacement text)."""
    defined = {}
    for line, text in directives:
        m = re.match(r"\s*#\s*(define|undef)\s+(\w+)(.*)", text.replace("\\\n", " "), re.DOTALL)
        if not m:
            continue
        if m.group(1) == "undef":
            defined.pop(m.group(2), None)
        else:
            body = re.sub(r"//.*|/\*.*?\*/", " ", m.group(3))
            defined[m.group(2)] = (line, " ".join(body.split()))
    return [Name(path, line, "(macros)", name, "macro", body) for name, (line, body) in defined.items()]


def tokens_of(source):
    """The code's tokens as (text, line), and its preprocessor lines as (line, text)."""
    pieces = []
    directives = []
    last = 0
    for m in _LEXEMES.finditer(source):
        pieces.append(source[last:m.start()])
        if m.group("directive"):
            directives.append((source.count("\n", 0, m.start()) + 1, m.group("directive")))
        # A literal stays a token of its own, so a declaration keeps its shape; line feeds stay.
        keep = '""' if m.group("raw") or m.group("string") else "0" if m.group("char") else " "
        pieces.append(keep + "\n" * m.group(0).count("\n"))
        last = m.end()
    pieces.append(source[last:])
    code = "".join(pieces)
    tokens = []
    line = 1
    position = 0
    for m in _TOKEN.finditer(code):
        line += code.count("\n", position, m.start())
        position = m.start()
        tokens.append((m.group(0), line))
    return tokens, directives


def _close(tokens, i, opening, closing):
    """The index after the group that opens at tokens[i]."""
    depth = 0
    while i < len(tokens):
        if tokens[i][0] == opening:
            depth += 1
        elif tokens[i][0] == closing:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def _declaration_end(tokens, i):
    """The index after the declaration that starts at tokens[i]: at its `;`, or after the body of a
    function, or after a class body and its `;`."""
    depth = 0
    head_has_equals = False
    while i < len(tokens):
        text = tokens[i][0]
        if text in "([":
            depth += 1
        elif text in ")]":
            depth -= 1
        elif depth == 0 and text == "=":
            head_has_equals = True
        elif depth == 0 and text == ";":
            return i + 1
        elif depth == 0 and text == "}":
            return i  # the enclosing scope ends; a declaration without its `;`
        elif depth == 0 and text == "{":
            i = _close(tokens, i, "{", "}")
            if head_has_equals:
                continue  # an initializer (a lambda, a braced list): the declaration goes on to `;`
            if i < len(tokens) and tokens[i][0] == ";":
                return i + 1
            return i
        i += 1
    return i


def _strip_noise(head):
    """The head without attributes, alignas and __attribute__ groups."""
    out = []
    i = 0
    while i < len(head):
        text = head[i][0]
        if text == "[" and i + 1 < len(head) and head[i + 1][0] == "[":
            i = _close(head, i, "[", "]")
            continue
        if text in ("alignas", "__attribute__", "__declspec") and i + 1 < len(head) and head[i + 1][0] == "(":
            i = _close(head, i + 1, "(", ")")
            continue
        out.append(head[i])
        i += 1
    return out


def _skip_template_head(decl):
    """(the declaration after any `template <...>` heads, whether it had one, whether one was empty)."""
    templated = False
    specialisation = False
    while len(decl) >= 2 and decl[0][0] == "template" and decl[1][0] == "<":
        templated = True
        depth = 0
        i = 1
        while i < len(decl):
            if decl[i][0] == "<":
                depth += 1
            elif decl[i][0] == ">":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        if i == 2:
            specialisation = True
        decl = decl[i + 1:]
    return decl, templated, specialisation


def _text(tokens):
    text = " ".join(t for t, _ in tokens)
    text = re.sub(r"\s*(::|<|>|,|\*|&|\(|\)|\[|\])\s*", r"\1", text)
    return text[2:] if text.startswith("::") else text


def _same_entity(a, b):
    """Two spellings of a qualified name that name the same thing as far as the scan can tell: the
    same text, or one a tail of the other (`Storage::X` in Tovra::Bridge and `Tovra::Bridge::Storage::X`)."""
    return a == b or a.endswith("::" + b) or b.endswith("::" + a)


def _depth0(head, stops):
    """The index of the first token of `stops` outside brackets of `head`, or len(head)."""
    depth = 0
    angle = 0
    for i, (text, _) in enumerate(head):
        if depth == 0 and angle == 0 and text in stops:
            return i
        if text in "([":
            depth += 1
        elif text in ")]":
            depth -= 1
        elif text == "<" and depth == 0:
            angle += 1
        elif text == ">" and depth == 0 and angle:
            angle -= 1
    return len(head)


def _classify(decl, anonymous):
    """(name, kind, meaning, line) for what a namespace-scope declaration declares as the file's own,
    or a list of them, or None."""
    decl = _strip_noise(decl)
    if decl and decl[-1][0] == ";":
        decl = decl[:-1]
    if not decl:
        return None
    if decl[0][0] == "template" and (len(decl) < 2 or decl[1][0] != "<"):
        return None  # an explicit instantiation
    decl, templated, specialisation = _skip_template_head(decl)
    if specialisation or not decl:
        return None
    first = decl[0][0]
    if first in ("static_assert", "extern"):
        return None
    if first == "using":
        if len(decl) > 1 and decl[1][0] == "namespace":
            return None  # a using-directive declares no name
        if len(decl) > 2 and decl[2][0] == "=":
            return (decl[1][0], "alias", _text(decl[3:]), decl[1][1])
        idents = [t for t in decl[1:] if re.match(r"\w", t[0])]
        if idents:
            return (idents[-1][0], "using-declaration", _text(decl[1:]), idents[-1][1])
        return None
    if first == "typedef":
        body = decl[1:]
        name = next((t for t in reversed(body) if re.match(r"\w", t[0]) and t[0] not in _KEYWORDS), None)
        if name is None:
            return None
        return (name[0], "alias", _text([t for t in body if t is not name]), name[1])

    if decl[0][0] == "concept" and len(decl) > 1:
        return (decl[1][0], "concept", None, decl[1][1])

    # A class, struct, union or enum definition.
    if decl[0][0] in ("class", "struct", "union", "enum"):
        scoped = decl[0][0] == "enum" and len(decl) > 1 and decl[1][0] in ("class", "struct")
        i = 2 if scoped else 1
        rest = _strip_noise(decl[i:])
        if rest and re.match(r"\w", rest[0][0]) and rest[0][0] not in _KEYWORDS:
            name = rest[0]
            after = rest[1][0] if len(rest) > 1 else ";"
            if after == "final":
                after = rest[2][0] if len(rest) > 2 else ";"
            if after in ("{", ":"):
                if not any(t == "{" for t, _ in rest):
                    return None  # `enum X : int;`, an opaque declaration
                kind = "enum" if decl[0][0] == "enum" else decl[0][0]
                found = [(name[0], kind + (" template" if templated else ""), None, name[1])]
                if decl[0][0] == "enum" and not scoped:
                    body_at = next(j for j, (t, _) in enumerate(rest) if t == "{")
                    found += _enumerators(rest[body_at:])
                return found
            if after in (";", "::"):
                return None  # a forward declaration, or a member class defined outside
        if not rest or rest[0][0] == "{":
            return None  # an unnamed class or enum
        decl = rest  # an elaborated type in a function or variable declaration

    head = decl[: _depth0(decl, ("=", "{", ";"))]
    specifiers = {t for t, _ in head}
    paren = _depth0(head, ("(",))
    while 0 < paren < len(head) and head[paren - 1][0] in ("decltype", "noexcept", "sizeof", "alignof", "requires"):
        close = _close(head, paren, "(", ")")
        skipped = _depth0(head[close:], ("(",))
        paren = close + skipped
    if paren < len(head):
        # A function (or a variable initialised with parentheses).
        if paren == 0:
            return None
        name = head[paren - 1]
        if not re.match(r"\w", name[0]) or name[0] in _KEYWORDS:
            return None
        if paren >= 2 and head[paren - 2][0] in ("::", "operator", "~"):
            return None  # a member or namespace function defined here, or an operator
        if paren == 1:
            # No return type: a macro at namespace scope (TEST, INSTANTIATE_TEST_SUITE_P, ...).
            if _NAMING_MACROS.match(name[0]) and paren + 1 < len(head):
                target = head[paren + 1]
                return (target[0], "matcher", None, target[1])
            return None
        if anonymous or "static" in specifiers:
            return (name[0], "function template" if templated else "function", None, name[1])
        return None
    # A variable.
    idents = [
        (i, t) for i, t in enumerate(head) if re.match(r"[A-Za-z_]\w*$", t[0]) and t[0] not in _KEYWORDS
    ]
    if len(head) < 2 or not idents:
        return None
    index, name = idents[-1]
    if index >= 1 and head[index - 1][0] == "::":
        return None  # a static member or namespace variable defined here
    if anonymous or "static" in specifiers or "constexpr" in specifiers or _top_level_const(head[:index]):
        if "inline" in specifiers and not anonymous and "static" not in specifiers:
            return None
        return (name[0], "variable template" if templated else "variable", None, name[1])
    return None


def _top_level_const(specifiers):
    """Whether the declared variable itself is const (`const T x`, `T* const x`), not only what it
    points to (`const char* x`)."""
    texts = [t for t, _ in specifiers]
    last_pointer = max((i for i, t in enumerate(texts) if t in ("*", "&")), default=-1)
    return "const" in texts[last_pointer + 1:]


def _enumerators(body):
    """The enumerators of an unscoped enum's body `{ A, B = 2, ... }`."""
    found = []
    expect = True
    depth = 0
    for text, line in body[1:]:
        if text in "({[":
            depth += 1
        elif text in ")}]":
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and text == ",":
            expect = True
        elif expect and depth == 0 and re.match(r"[A-Za-z_]\w*$", text):
            found.append((text, "enumerator", None, line))
            expect = False
    return found


def names_in(source, path="<source>"):
    """The file-local names that a .cpp file's source declares, by the rules in the description."""
    tokens, directives = tokens_of(source)
    found = _macros(path, directives)

    def scope(i, namespace, anonymous):
        while i < len(tokens):
            text = tokens[i][0]
            if text == "}":
                return i + 1
            if text == ";":
                i += 1
                continue
            j = i + 1 if text == "inline" and i + 1 < len(tokens) and tokens[i + 1][0] == "namespace" else i
            if tokens[j][0] == "namespace":
                k = j + 1
                parts = []
                while k < len(tokens) and (re.match(r"\w", tokens[k][0]) or tokens[k][0] == "::"):
                    if tokens[k][0] not in ("::", "inline"):
                        parts.append(tokens[k][0])
                    k += 1
                if k < len(tokens) and tokens[k][0] == "{":
                    i = scope(k + 1, namespace + parts, anonymous or not parts)
                    continue
                if k < len(tokens) and tokens[k][0] == "=" and parts:
                    end = _declaration_end(tokens, k)
                    found.append(Name(path, tokens[j][1], namespace, parts[-1], "namespace alias",
                                      _text(tokens[k + 1: end - 1])))
                    i = end
                    continue
            if text == "extern" and i + 2 < len(tokens) and tokens[i + 1][0] == '""' and tokens[i + 2][0] == "{":
                i = scope(i + 3, namespace, anonymous)  # extern "C" { ... }
                continue
            end = _declaration_end(tokens, i)
            if end == i:
                return i + 1
            result = _classify(tokens[i:end], anonymous)
            for name, kind, meaning, line in result if isinstance(result, list) else [result] if result else []:
                found.append(Name(path, line, namespace, name, kind, meaning))
            i = end
        return i

    i = 0
    while i < len(tokens):
        i = scope(i, [], False)
    for name in found:
        if isinstance(name.namespace, list):
            name.namespace = "::".join(name.namespace) or "(global namespace)"
    return found


def _compatible(a, b):
    """Whether two declarations of one name in one namespace may stand in one translation unit."""
    if a.kind == b.kind == "macro":
        return a.meaning == b.meaning
    if a.kind == b.kind and a.kind in ("alias", "namespace alias", "using-declaration"):
        return _same_entity(a.meaning, b.meaning)
    return False


def clashes(names):
    """The pairs of names of different files that cannot share a translation unit, the first of
    each name and namespace against every later one of another file."""
    seen = {}
    pairs = []
    for name in names:
        key = (name.namespace, name.name)
        for earlier in seen.get(key, []):
            if earlier.path != name.path and not _compatible(earlier, name):
                pairs.append((earlier, name))
                break
        seen.setdefault(key, []).append(name)
    return pairs


def target_sources(folder, recursive, left_out):
    base = ROOT / folder
    files = base.rglob("*.cpp") if recursive else base.glob("*.cpp")
    skipped = [ROOT / other for other in left_out]
    return sorted(p for p in files if not any(s == p.parent or s in p.parents for s in skipped))


def describe(a, b):
    where = "the macros" if a.namespace == "(macros)" else f"namespace {a.namespace}"
    return (f"{a.where()}: {a.kind} '{a.name}' and {b.where()}: {b.kind} '{b.name}' "
            f"share a name in {where}")


def main(argv):
    if len(argv) > 1 and argv[1] == "--list":
        for path in argv[2:]:
            for name in names_in(pathlib.Path(path).read_text(encoding="utf-8"), path):
                print(f"{name.where()}: {name.namespace} {name.kind} {name.name}"
                      + (f" = {name.meaning}" if name.meaning is not None else ""))
        return 0
    faults = []
    for target, folder, recursive, left_out in TARGETS:
        names = []
        for path in target_sources(folder, recursive, left_out):
            names += names_in(path.read_text(encoding="utf-8"), str(path.relative_to(ROOT)))
        faults += [f"{target}: {describe(a, b)}" for a, b in clashes(names)]
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_unity_names: {len(faults)} pair(s) of files that cannot share a unity batch; "
              "rename one of each pair (prefix a generic name with something of its file)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
