#!/usr/bin/env python3
"""Turns the declarative record tables under schema/ into plain C++.

One declaration per wire record: its members (wire name, type, optionality, minimum
protocol version) and its value checks in their fixed order. From it come the record
structs, the enumerations with their wire strings, the JSON reader and writer of every
record, the validation dispatch, the text forms and the version tables.

Table syntax (TOML):

  [[pattern]]  name = "PageIdForm"   text = '^page_[a-z2-7]{16}\\z'   [posix = '...']
  [[enum]]     name = "PageStatus"   values = ["loading", "complete"]
               [names = { in_progress = "InProgress" }]  or  [names = ["A", "B", ...]]
  [[record]]   name = "Page"                                  (nested record)
  [[message]]  type = "PAGE_UPSERT"  channel = "link"|"native"|"relay"
               [since = 1] [action = true] [reply = "ACTION_RESULT"] [noreply = true]
  both with
               members = '''
                 pageId        string
                 openerPageId  string?            # "?" marks an optional member
                 pages         list<Page>
                 chord         KeyChord?  since=8
                 pairingSecret string     secret     # never shown by the text form
               '''
               checks = '''
                 pageId        pattern=PageIdForm
                 url           max=2048
                 scrollX       min=-1000000000 max=1000000000
                 pages         max=1000                  # list: count bounds, then items
                 files         max=100 itemmax=1024 pattern=LongPathForm
                 page                                    # nested record: its own checks
               '''

Tools of the MCP surface are declared in the same tables, each once, with the texts agents read:

  [[argrecord]] name = "Geolocation"                       (the object of a structured parameter)
                members = [{ name = "latitude", type = "number?", text = "Degrees, -90..90." }, ...]
  [[toolparam]] name = "browserId"  type = "string"  text = "..."  [key = "pointerRef"]
                                                            (a parameter several tools share)
  [[tool]]      name = "page_snapshot"  group = "TovraTools"  hints = ["readOnly", "openWorld"]
                description = "..."
                uses = ["browserId", "pageId"]              (shared parameters by key, first)
  [[tool.param]] name = "mode"  type = "string"  default = '"full"'  text = "..."
                                                            (the tool's own parameters, in order)

Parameter types: string, integer, number, boolean, object (any object), map<string>, list<T> and the
argrecords by name; a trailing "?" also accepts null. `default` is the JSON text of the value a
left-out parameter takes. A "?" parameter without a default is optional (null counts as left out)
unless marked `required = true`; any other parameter without a default is required. The four hints (readOnly, idempotent, destructive, openWorld) are true when listed, false
otherwise. Tools are listed in the order of the tables (files sorted by name). Each tool's name also
becomes a constant of Protocol::ToolNames (page_open -> PageOpen), which code that names a tool uses.

A broken table is refused with a plain message naming the file and the record.
"""
import argparse
import pathlib
import re
import sys
import tomllib

NS = "::Tovra::Bridge::Protocol::"
PRIMITIVES = {"string", "int", "bool"}
CODEC_FILES = 4


class SchemaError(Exception):
    pass


def fail(where, msg):
    raise SchemaError(f"{where}: {msg}")


def pascal_of_discriminator(t):
    return "".join(w[:1].upper() + w[1:].lower() for w in t.split("_"))


def pascal_of_member(n):
    return n[:1].upper() + n[1:]


def cpp_string(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif o < 0x20 or o == 0x7F:
            out.append("\\x%02x\"\"" % o)
        elif o < 0x80:
            out.append(ch)
        else:
            out.append("".join("\\x%02x\"\"" % b for b in ch.encode("utf-8")))
    out.append('"')
    return "".join(out)


def cpp_pattern_literal(s):
    # Raw UTF-8 bytes; PCRE2 sees the pattern text exactly as listed.
    return cpp_string(s)


class Member:
    def __init__(self, where, line):
        parts = line.split()
        if len(parts) < 2:
            fail(where, f"member line '{line}' needs a name and a type")
        self.wire = parts[0]
        if not re.fullmatch(r"[a-z][A-Za-z0-9]*", self.wire):
            fail(where, f"member name '{self.wire}' is not a camelCase wire name")
        t = parts[1]
        self.optional = t.endswith("?")
        if self.optional:
            t = t[:-1]
        m = re.fullmatch(r"list<([A-Za-z0-9]+)>", t)
        self.is_list = bool(m)
        self.elem = m.group(1) if m else t
        self.since = None
        self.secret = False
        for extra in parts[2:]:
            k, _, v = extra.partition("=")
            if k == "since" and v.isdigit():
                self.since = int(v)
            elif extra == "secret":
                if self.elem != "string" or self.is_list:
                    fail(where, f"member '{self.wire}': only a text member can be secret")
                self.secret = True
            else:
                fail(where, f"member '{self.wire}': unknown attribute '{extra}'")
        self.prop = pascal_of_member(self.wire)
        self.kind = None  # string|int|bool|enum|record, resolved later


class Check:
    KEYS = {"max", "min", "pattern", "itemmax"}

    def __init__(self, where, line):
        parts = line.split()
        self.member = parts[0]
        self.attrs = {}
        for extra in parts[1:]:
            k, _, v = extra.partition("=")
            if k not in self.KEYS or not v:
                fail(where, f"check '{line}': unknown attribute '{extra}'")
            if k in self.attrs:
                fail(where, f"check '{line}': '{k}' given twice")
            if k != "pattern":
                if not re.fullmatch(r"-?[0-9]+", v):
                    fail(where, f"check '{line}': '{k}' must be an integer")
                v = int(v)
            self.attrs[k] = v


class Record:
    def __init__(self, where, d, is_message):
        self.where = where
        self.is_message = is_message
        allowed = {"name", "members", "checks", "type", "channel", "since", "action", "reply", "noreply", "queued",
                   "waits"}
        for k in d:
            if k not in allowed:
                fail(where, f"unknown key '{k}'")
        if is_message:
            if "type" not in d:
                fail(where, "a message needs its discriminator 'type'")
            self.type = d["type"]
            if not re.fullmatch(r"[A-Z][A-Z0-9]*(_[A-Z0-9]+)*", self.type):
                fail(where, f"discriminator '{self.type}' is not upper snake case")
            self.name = pascal_of_discriminator(self.type)
            if "name" in d and d["name"] != self.name:
                fail(where, f"record of {self.type} must be named {self.name}, not {d['name']}")
            self.channel = d.get("channel")
            if self.channel not in ("link", "native", "relay"):
                fail(where, f"{self.type}: channel must be link, native or relay")
            self.since = d.get("since")
            if self.channel == "link":
                if not isinstance(self.since, int) or self.since < 1:
                    fail(where, f"{self.type}: a link message needs its minimum protocol version 'since'")
            elif self.since is not None:
                fail(where, f"{self.type}: only link messages have a minimum protocol version")
            self.action = bool(d.get("action", False))
            self.reply = d.get("reply")
            self.noreply = bool(d.get("noreply", False))
            self.queued = bool(d.get("queued", False))
            self.waits = d.get("waits")
            if (self.action or self.reply or self.noreply or self.queued or self.waits) and (
                    self.channel != "link" or not self.type.startswith("CMD_")):
                fail(where, f"{self.type}: only link commands (CMD_...) have 'action', 'reply', 'noreply', 'queued' "
                            "or 'waits'")
            if self.waits is not None and not isinstance(self.waits, str):
                fail(where, f"{self.type}: 'waits' names the member that holds the command's own time-out")
            if self.reply and self.noreply:
                fail(where, f"{self.type}: a command has a reply or none, not both")
            where = f"{where} ({self.type})"
        else:
            for k in ("type", "channel", "since", "action", "reply", "noreply", "queued", "waits"):
                if k in d:
                    fail(where, f"nested record {d.get('name')}: '{k}' is only for messages")
            self.name = d.get("name")
            if not self.name or not re.fullmatch(r"[A-Z][A-Za-z0-9]*", self.name):
                fail(where, "a nested record needs a PascalCase 'name'")
            self.type = None
            self.channel = None
            where = f"{where} ({self.name})"
        self.where = where
        self.members = [Member(where, l) for l in lines(d.get("members", ""))]
        seen = set()
        for m in self.members:
            if m.wire in seen:
                fail(where, f"member '{m.wire}' declared twice")
            seen.add(m.wire)
            if is_message and m.wire == "type":
                fail(where, "'type' is the discriminator, not a member")
            if m.since is not None:
                if not is_message or self.channel != "link":
                    fail(where, f"member '{m.wire}': only members of link messages have a minimum version")
                if not m.optional:
                    fail(where, f"member minimum on a required member '{m.wire}'")
                if m.since <= self.since:
                    fail(where, f"member '{m.wire}': its minimum {m.since} is not above the kind's {self.since}")
        self.checks = [Check(where, l) for l in lines(d.get("checks", ""))]
        if is_message and self.waits is not None:
            waited = next((m for m in self.members if m.wire == self.waits), None)
            if waited is None or waited.elem != "int" or waited.optional or waited.is_list:
                fail(where, f"'waits': '{self.waits}' is not a required int member")


def lines(text):
    out = []
    for raw in text.splitlines():
        l = raw.split("#", 1)[0].strip()
        if l:
            out.append(l)
    return out


class Schema:
    def __init__(self):
        self.patterns = {}
        self.enums = {}
        self.records = []  # nested and messages, in declaration order
        self.by_name = {}
        self.road = None
        self.tools = ToolTables()

    def load(self, directory):
        files = sorted(pathlib.Path(directory).glob("*.toml"))
        if not files:
            raise SchemaError(f"{directory}: no *.toml tables")
        for f in files:
            try:
                data = tomllib.loads(f.read_text(encoding="utf-8"))
            except tomllib.TOMLDecodeError as e:
                raise SchemaError(f"{f.name}: not valid TOML: {e}")
            for k in data:
                if k not in ("pattern", "enum", "record", "message", "road") + TOOL_TABLES:
                    fail(f.name, f"unknown table '{k}' (pattern, enum, record, message, road, "
                                 f"{', '.join(TOOL_TABLES)})")
            if "road" in data:
                if self.road is not None:
                    fail(f.name, "the road table is declared twice")
                self.road = data["road"]
                for key in self.road:
                    if key not in ROAD_KEYS:
                        fail(f.name, f"road: unknown key '{key}' ({', '.join(ROAD_KEYS)})")
                for key in ROAD_KEYS:
                    if not isinstance(self.road.get(key), int) or self.road[key] < 1:
                        fail(f.name, f"road: '{key}' needs a protocol version")
            for i, p in enumerate(data.get("pattern", [])):
                where = f"{f.name} pattern #{i + 1}"
                name, text = p.get("name"), p.get("text")
                if not name or not isinstance(text, str):
                    fail(where, "a pattern needs 'name' and 'text'")
                if name in self.patterns:
                    fail(where, f"pattern '{name}' declared twice")
                if not (text.startswith("^") and text.endswith("\\z")):
                    fail(where, f"pattern '{name}' must be anchored with ^ and \\z")
                self.patterns[name] = (text, p.get("posix"))
            for i, e in enumerate(data.get("enum", [])):
                where = f"{f.name} enum #{i + 1}"
                name, values = e.get("name"), e.get("values")
                if not name or not isinstance(values, list) or not values:
                    fail(where, "an enum needs 'name' and a non-empty 'values' list")
                if len(set(values)) != len(values):
                    fail(where, f"enum '{name}' repeats a wire string")
                names = e.get("names", {})
                if isinstance(names, list):
                    if len(names) != len(values):
                        fail(where, f"enum '{name}': 'names' must give one name per value")
                    enumerators = names
                else:
                    for k in names:
                        if k not in values:
                            fail(where, f"enum '{name}': name given for unknown value '{k}'")
                    enumerators = [names.get(v, v[:1].upper() + v[1:]) for v in values]
                for n in enumerators:
                    if not re.fullmatch(r"[A-Z][A-Za-z0-9]*", n):
                        fail(where, f"enum '{name}': '{n}' is not a valid enumerator name")
                if name in self.enums or name in self.by_name:
                    fail(where, f"type '{name}' declared twice")
                self.enums[name] = (values, enumerators)
            for i, r in enumerate(data.get("record", [])):
                self.add(Record(f"{f.name} record #{i + 1}", r, False))
            for i, r in enumerate(data.get("message", [])):
                self.add(Record(f"{f.name} message #{i + 1}", r, True))
            self.tools.load(f.name, data)
        self.resolve()
        self.check_road()
        self.tools.resolve()

    def check_road(self):
        if self.road is None:
            fail("schema", "no road table (the versions at which the command road changed)")
        cancel = next((r for r in self.records if r.type == "CMD_CANCEL"), None)
        if cancel is None or self.road["cancel"] < cancel.since:
            fail("schema", "road: 'cancel' is below the version of CMD_CANCEL")

    def add(self, rec):
        if rec.name in self.by_name or rec.name in self.enums:
            fail(rec.where, f"type '{rec.name}' declared twice")
        self.by_name[rec.name] = rec
        self.records.append(rec)

    def resolve(self):
        for r in self.records:
            for m in r.members:
                if m.elem in PRIMITIVES:
                    m.kind = m.elem
                elif m.elem in self.enums:
                    m.kind = "enum"
                elif m.elem in self.by_name:
                    if self.by_name[m.elem].is_message:
                        fail(r.where, f"member '{m.wire}': a message cannot be nested")
                    m.kind = "record"
                else:
                    fail(r.where, f"member '{m.wire}': unknown type '{m.elem}'")
            members = {m.wire: m for m in r.members}
            checked = set()
            for c in r.checks:
                m = members.get(c.member)
                if m is None:
                    fail(r.where, f"check on unknown member '{c.member}'")
                if c.member in checked:
                    fail(r.where, f"member '{c.member}' checked twice")
                checked.add(c.member)
                a = c.attrs
                if "pattern" in a and a["pattern"] not in self.patterns:
                    fail(r.where, f"check '{c.member}': unknown pattern '{a['pattern']}'")
                if m.is_list:
                    if "max" not in a:
                        fail(r.where, f"list check '{c.member}' needs its maximum count 'max'")
                    if m.kind != "string" and ("pattern" in a or "itemmax" in a):
                        fail(r.where, f"list check '{c.member}': item pattern or length only for lists of strings")
                elif m.kind == "string":
                    if set(a) - {"max", "pattern"}:
                        fail(r.where, f"string check '{c.member}' takes only max and pattern")
                    if not a:
                        fail(r.where, f"string check '{c.member}' needs max or pattern")
                elif m.kind == "int":
                    if set(a) - {"max", "min"}:
                        fail(r.where, f"integer check '{c.member}' takes only min and max")
                elif m.kind == "record":
                    if a:
                        fail(r.where, f"nested record check '{c.member}' takes no bounds")
                else:
                    fail(r.where, f"member '{c.member}' of type {m.elem} has no value check")
        # nested records must not contain themselves
        order, state = [], {}

        def visit(rec, path):
            if state.get(rec.name) == 2:
                return
            if state.get(rec.name) == 1:
                fail(rec.where, "records nest in a cycle: " + " -> ".join(path + [rec.name]))
            state[rec.name] = 1
            for m in rec.members:
                if m.kind == "record":
                    visit(self.by_name[m.elem], path + [rec.name])
            state[rec.name] = 2
            order.append(rec)

        for r in self.records:
            visit(r, [])
        self.ordered = order
        for r in self.records:
            if r.is_message and r.channel == "link" and r.type.startswith("CMD_") and not (r.reply or r.noreply):
                fail(r.where, f"command {r.type} must name its 'reply' (or say 'noreply = true')")
            if r.is_message and r.reply:
                target = self.by_name.get(pascal_of_discriminator(r.reply))
                if target is None or not target.is_message or target.channel != "link" or target.type != r.reply:
                    fail(r.where, f"reply '{r.reply}' is not a link message")

    def messages(self, channel):
        return [r for r in self.records if r.is_message and r.channel == channel]


# ---------------------------------------------------------------------------- C++ emission

def cpp_type(m):
    if m.kind == "string":
        base = "std::string"
    elif m.kind == "int":
        base = "std::int64_t"
    elif m.kind == "bool":
        base = "bool"
    else:
        base = NS + m.elem
    if m.is_list:
        base = f"std::vector<{base}>"
    return f"std::optional<{base}>" if m.optional else base


def default_init(m):
    if m.optional or m.is_list or m.kind in ("string", "record"):
        return "{}"
    if m.kind == "int":
        return "{0}"
    if m.kind == "bool":
        return "{false}"
    return "{}"


GROUPS = {"link": "IMessage", "native": "INativeMessage", "relay": "IRelayMessage"}
PLACEHOLDERS = {"link": "NoLinkMessage", "native": "NoNativeMessage", "relay": "NoRelayMessage"}


def gen_enums(s):
    o = [HEADER, "#pragma once", "", "#include <cstdint>", "#include <optional>", "#include <string_view>", "",
         "namespace boost::json { class value; }", "", "namespace Tovra::Bridge::Protocol {", ""]
    o.append("// Each enumeration travels as one fixed wire string; its converter is the only")
    o.append("// place that spells it, for every JSON reader and writer of the system.")
    o.append("template <class E> struct EnumTraits;")
    o.append("")
    o.append("// The shared patterns of the value checks, in table order.")
    o.append("enum class Pattern : std::int32_t { " + ", ".join(s.patterns) + " };")
    o.append(f"inline constexpr std::size_t PatternCount = {len(s.patterns)};")
    o.append("")
    for name, (values, enumerators) in s.enums.items():
        o.append(f"enum class {name} : std::int32_t {{ " + ", ".join(f"{n} = {i}" for i, n in enumerate(enumerators)) + " };")
        o.append("")
        o.append(f"struct {name}Converter {{")
        o.append(f"  static constexpr std::string_view Name = \"{name}\";")
        o.append(f"  static constexpr std::size_t Count = {len(values)};")
        o.append(f"  // The wire string of a value; an undefined value throws JsonError(\"undefined {name}\").")
        o.append(f"  static std::string_view ToWire({name} value);")
        o.append(f"  // Reads one JSON value; throws JsonError(\"{name} must be a string\" / \"not a {name}\").")
        o.append(f"  static {name} Read(const boost::json::value& token);")
        o.append(f"  static std::optional<{name}> FromWire(std::string_view text) noexcept;")
        o.append(f"  static std::string_view EnumeratorName({name} value) noexcept;")
        o.append("};")
        o.append(f"template <> struct EnumTraits<{name}> {{ using Converter = {name}Converter; }};")
        o.append("")
    o.append("}  // namespace Tovra::Bridge::Protocol")
    return "\n".join(o) + "\n"


def gen_enums_cpp(s):
    o = [HEADER, '#include "Tovra/Bridge/Protocol/Enums.hpp"', "", '#include "Protocol/JsonError.hpp"', "",
         "#include <array>", "#include <string>", "", "#include <boost/json/value.hpp>", "",
         "namespace Tovra::Bridge::Protocol {", ""]
    for name, (values, enumerators) in s.enums.items():
        o.append(f"namespace {{ constexpr std::array<std::string_view, {len(values)}> k{name}Wire{{" + ", ".join(cpp_string(v) for v in values) + "};")
        o.append(f"constexpr std::array<std::string_view, {len(values)}> k{name}Names{{" + ", ".join(cpp_string(v) for v in enumerators) + "}; }")
        o.append(f"std::string_view {name}Converter::ToWire({name} value) {{")
        o.append(f"  const auto i = static_cast<std::int32_t>(value);")
        o.append(f"  if (i < 0 || i >= {len(values)}) throw JsonError(\"undefined {name}\");")
        o.append(f"  return k{name}Wire[static_cast<std::size_t>(i)];")
        o.append("}")
        o.append(f"std::optional<{name}> {name}Converter::FromWire(std::string_view text) noexcept {{")
        o.append(f"  for (std::size_t i = 0; i < k{name}Wire.size(); ++i)")
        o.append(f"    if (k{name}Wire[i] == text) return static_cast<{name}>(i);")
        o.append("  return std::nullopt;")
        o.append("}")
        o.append(f"{name} {name}Converter::Read(const boost::json::value& token) {{")
        o.append(f"  if (!token.is_string()) throw JsonError(\"{name} must be a string\");")
        o.append("  const auto& s = token.get_string();")
        o.append(f"  if (auto v = FromWire(std::string_view(s.data(), s.size()))) return *v;")
        o.append(f"  throw JsonError(\"not a {name}\");")
        o.append("}")
        o.append(f"std::string_view {name}Converter::EnumeratorName({name} value) noexcept {{")
        o.append(f"  const auto i = static_cast<std::int32_t>(value);")
        o.append(f"  if (i < 0 || i >= {len(values)}) return \"?\";")
        o.append(f"  return k{name}Names[static_cast<std::size_t>(i)];")
        o.append("}")
        o.append("")
    o.append("}  // namespace Tovra::Bridge::Protocol")
    return "\n".join(o) + "\n"


def gen_records_hpp(s):
    o = [HEADER, "#pragma once", "", "#include <cstdint>", "#include <optional>", "#include <string>",
         "#include <string_view>", "#include <vector>", "", '#include "Tovra/Bridge/Protocol/Enums.hpp"', "",
         "namespace boost::json { class object; }", "", "namespace Tovra::Bridge::Protocol {", "",
         "class JsonWriter;", ""]
    for r in s.ordered:
        if r.is_message:
            o.append(f"// {r.type}: {r.channel} message" + (f", from protocol version {r.since}" if r.since else "") + ".")
        o.append(f"struct {r.name} {{")
        if r.is_message:
            o.append(f"  static constexpr std::string_view Type = \"{r.type}\";")
        for m in r.members:
            o.append(f"  {cpp_type(m)} {m.prop}{default_init(m)};")
        o.append(f"  bool operator==(const {r.name}&) const = default;")
        o.append("};")
        o.append("")
    o.append("// Per-record services; the generic entry points live in ProtocolJson and ProtocolValidation.")
    for r in s.ordered:
        o.append(f"void ReadRecord(const boost::json::object& object, {r.name}& out);")
        o.append(f"void WriteRecord(JsonWriter& writer, const {r.name}& value);")
        if not r.is_message:
            o.append(f"void WriteMembers(JsonWriter& writer, const {r.name}& value);")
        o.append(f"std::size_t WireSize(const {r.name}& value);")
        o.append(f"std::optional<std::string> FirstViolation(const {r.name}& value);")
        o.append(f"std::string ToString(const {r.name}& value);")
        if r.is_message and r.channel == "link":
            o.append(f"std::int32_t NeededVersionOf(const {r.name}& value);")
    o.append("")
    o.append("}  // namespace Tovra::Bridge::Protocol")
    return "\n".join(o) + "\n"


def gen_messages_hpp(s):
    o = [HEADER, "#pragma once", "", "#include <string_view>", "#include <variant>", "", '#include "Tovra/Bridge/Protocol/Records.hpp"', "",
         "namespace Tovra::Bridge::Protocol {", ""]
    for ch, group in GROUPS.items():
        msgs = s.messages(ch)
        if msgs:
            o.append(f"// The {len(msgs)} kinds of the {ch} channel.")
            alternatives = ", ".join(m.name for m in msgs)
        else:
            ph = PLACEHOLDERS[ch]
            o.append(f"// No {ch} message is declared yet; a placeholder keeps the group well-formed.")
            o.append(f"struct {ph} {{ static constexpr std::string_view Type = \"\"; bool operator==(const {ph}&) const = default; }};")
            alternatives = ph
        o.append("// A std::variant whose copy, move and destruction are compiled once, in GeneratedMessages.cpp:")
        o.append("// copying a variant of many kinds instantiates code quadratic in their number, and every")
        o.append("// file that copied one would compile it again. std::visit, std::get and == work as on the base.")
        o.append(f"struct {group} : std::variant<{alternatives}> {{")
        o.append(f"  using Variant = std::variant<{alternatives}>;")
        o.append("  using Variant::Variant;")
        o.append("  using Variant::operator=;")
        o.append(f"  {group}();")
        o.append(f"  {group}(const {group}&);")
        o.append(f"  {group}({group}&&) noexcept;")
        o.append(f"  {group}& operator=(const {group}&);")
        o.append(f"  {group}& operator=({group}&&) noexcept;")
        o.append(f"  ~{group}();")
        o.append("};")
        o.append(f"inline constexpr std::size_t {group}KindCount = {len(msgs)};")
        o.append("")
    o.append(f"inline constexpr std::size_t RecordTypeCount = {len(s.records)};")
    o.append(f"inline constexpr std::size_t EnumTypeCount = {len(s.enums)};")
    o.append("")
    o.append("}  // namespace Tovra::Bridge::Protocol")
    return "\n".join(o) + "\n"


def gen_messages_fwd(s):
    o = [HEADER, "#pragma once", "", "// The message groups by name, for headers that pass a message by reference and need none of",
         "// its kinds.", "", "namespace Tovra::Bridge::Protocol {", ""]
    for group in GROUPS.values():
        o.append(f"struct {group};")
    o.append("")
    o.append("}  // namespace Tovra::Bridge::Protocol")
    return "\n".join(o) + "\n"


def gen_messages_cpp(s):
    o = [HEADER, '#include "Tovra/Bridge/Protocol/Messages.hpp"', "", "namespace Tovra::Bridge::Protocol {", ""]
    for group in GROUPS.values():
        o.append(f"{group}::{group}() = default;")
        o.append(f"{group}::{group}(const {group}&) = default;")
        o.append(f"{group}::{group}({group}&&) noexcept = default;")
        o.append(f"{group}& {group}::operator=(const {group}&) = default;")
        o.append(f"{group}& {group}::operator=({group}&&) noexcept = default;")
        o.append(f"{group}::~{group}() = default;")
        o.append("")
    o.append("}  // namespace Tovra::Bridge::Protocol")
    return "\n".join(o) + "\n"


def read_member_code(m, var):
    """C++ statement(s) reading JSON value `v` into `var` (non-optional target)."""
    if m.kind == "string":
        return f"{var} = Json::ReadString(v, \"{m.wire}\");"
    if m.kind == "int":
        return f"{var} = Json::ReadInt(v, \"{m.wire}\");"
    if m.kind == "bool":
        return f"{var} = Json::ReadBool(v, \"{m.wire}\");"
    if m.kind == "enum":
        return f"{var} = {m.elem}Converter::Read(v);"
    return f"ReadRecord(Json::ReadObject(v, \"{m.wire}\"), {var});"


def read_elem_expr(m):
    if m.kind == "string":
        return f"Json::ReadString(e, \"{m.wire}[]\")"
    if m.kind == "int":
        return f"Json::ReadInt(e, \"{m.wire}[]\")"
    if m.kind == "bool":
        return f"Json::ReadBool(e, \"{m.wire}[]\")"
    if m.kind == "enum":
        return f"{m.elem}Converter::Read(e)"
    return None


def gen_read(r):
    o = [f"void ReadRecord(const boost::json::object& object, {r.name}& out) {{"]
    req = [m for m in r.members if not m.optional]
    if req:
        o.append(f"  bool seen[{len(req)}] = {{}};")
    o.append("  for (const auto& kv : object) {")
    o.append("    const std::string_view key(kv.key().data(), kv.key().size());")
    if r.members:
        o.append("    const boost::json::value& v = kv.value();")
    else:
        o.insert(1, "  (void)out;")
    first = True
    for m in r.members:
        kw = "if" if first else "} else if"
        first = False
        o.append(f"    {kw} (key == \"{m.wire}\") {{")
        target = f"out.{m.prop}"
        if m.optional:
            o.append(f"      if (v.is_null()) {{ {target}.reset(); continue; }}")
        if m.is_list:
            elem = read_elem_expr(m)
            o.append(f"      const auto& array = Json::ReadArray(v, \"{m.wire}\");")
            o.append(f"      {cpp_type(m).removeprefix('std::optional<').removesuffix('>') if m.optional else cpp_type(m)} items;")
            o.append("      items.reserve(array.size());")
            if elem:
                o.append(f"      for (const auto& e : array) items.push_back({elem});")
            else:
                o.append(f"      for (const auto& e : array) {{ items.emplace_back(); ReadRecord(Json::ReadObject(e, \"{m.wire}[]\"), items.back()); }}")
            o.append(f"      {target} = std::move(items);")
        elif m.optional:
            if m.kind == "record":
                o.append(f"      {target}.emplace(); ReadRecord(Json::ReadObject(v, \"{m.wire}\"), *{target});")
            else:
                o.append("      " + read_member_code(m, target))
        else:
            o.append("      " + read_member_code(m, target))
        if not m.optional:
            o.append(f"      seen[{req.index(m)}] = true;")
    if r.is_message:
        kw = "if" if first else "} else if"
        o.append(f"    {kw} (key == \"type\") {{")
        o.append("      // The discriminator chose this record already.")
        first = False
    if first:
        o.append("    Json::UnknownMember(key);")
    else:
        o.append("    } else {")
        o.append("      Json::UnknownMember(key);")
        o.append("    }")
    o.append("  }")
    for i, m in enumerate(req):
        o.append(f"  if (!seen[{i}]) Json::MissingMember(\"{m.wire}\");")
    o.append("}")
    return "\n".join(o)


def write_value_code(m, expr):
    if m.kind == "string":
        return f"writer.String({expr});"
    if m.kind == "int":
        return f"writer.Int({expr});"
    if m.kind == "bool":
        return f"writer.Bool({expr});"
    if m.kind == "enum":
        return f"writer.String({m.elem}Converter::ToWire({expr}));"
    return f"WriteRecord(writer, {expr});"


def gen_write(r):
    """WriteRecord; a nested record's members also come alone (WriteMembers), for an answer that
    adds its own members to the record's object."""
    nested = not r.is_message
    if nested:
        o = [f"void WriteMembers(JsonWriter& writer, const {r.name}& value) {{"]
    else:
        o = [f"void WriteRecord(JsonWriter& writer, const {r.name}& value) {{", "  writer.BeginObject();"]
    if not r.members:
        o.insert(1, "  (void)value;")
        if nested:
            o.insert(1, "  (void)writer;")
    for m in r.members:
        ind = "  "
        expr = f"value.{m.prop}"
        if m.optional:
            o.append(f"  if ({expr}) {{")
            ind = "    "
            expr = f"(*{expr})"
        o.append(f"{ind}writer.Key(\"{m.wire}\");")
        if m.is_list:
            o.append(f"{ind}writer.BeginArray();")
            o.append(f"{ind}for (const auto& item : {expr}) {{ {write_value_code(m, 'item')} }}")
            o.append(f"{ind}writer.EndArray();")
        else:
            o.append(f"{ind}{write_value_code(m, expr)}")
        if m.optional:
            o.append("  }")
    if r.is_message:
        o.append("  writer.Key(\"type\");")
        o.append(f"  writer.String(\"{r.type}\");")
    if nested:
        o.append("}")
        o.append("")
        o.append(f"void WriteRecord(JsonWriter& writer, const {r.name}& value) {{")
        o.append("  writer.BeginObject();")
        o.append("  WriteMembers(writer, value);")
    o.append("  writer.EndObject();")
    o.append("}")
    return "\n".join(o)


def size_value_code(m, expr):
    """The bytes `expr` takes on the wire when nothing in it needs escaping (ints at their longest)."""
    if m.kind == "string":
        return f"{expr}.size() + 2"
    if m.kind == "int":
        return "20"
    if m.kind == "bool":
        return "5"
    if m.kind == "enum":
        return f"{m.elem}Converter::ToWire({expr}).size() + 2"
    return f"WireSize({expr})"


def gen_size(r):
    """What the writer reserves before writing a record: its length when nothing needs escaping."""
    # Braces, and one comma fewer than members: a small message keeps to the short-string buffer.
    o = [f"std::size_t WireSize([[maybe_unused]] const {r.name}& value) {{", "  std::size_t size = 1;"]
    if not r.members:
        o.insert(1, "  (void)value;")
    for m in r.members:
        ind = "  "
        expr = f"value.{m.prop}"
        if m.optional:
            o.append(f"  if ({expr}) {{")
            ind = "    "
            expr = f"(*{expr})"
        o.append(f"{ind}size += {len(m.wire) + 4};")
        if m.is_list:
            o.append(f"{ind}size += 2;")
            o.append(f"{ind}for (const auto& item : {expr}) size += {size_value_code(m, 'item')} + 1;")
        else:
            o.append(f"{ind}size += {size_value_code(m, expr)};")
        if m.optional:
            o.append("  }")
    if r.is_message:
        o.append(f"  size += {len('type') + 4 + len(r.type) + 2};")
    o.append("  return size < 2 ? 2 : size;")
    o.append("}")
    return "\n".join(o)


def opt_int(v):
    return "std::nullopt" if v is None else f"std::optional<std::int64_t>({v}LL)"


def gen_validate(s, r):
    o = [f"std::optional<std::string> FirstViolation(const {r.name}& value) {{"]
    members = {m.wire: m for m in r.members}
    if not r.checks:
        o.append("  (void)value;")
    for c in r.checks:
        m = members[c.member]
        a = c.attrs
        expr = f"value.{m.prop}"
        if m.is_list:
            mx, mn = a["max"], a.get("min", 0)
            if m.kind == "string":
                pat = f"Pattern::{a['pattern']}" if "pattern" in a else "std::nullopt"
                im = f"std::optional<std::int32_t>({a['itemmax']})" if "itemmax" in a else "std::nullopt"
                item = f"[](const std::string& item) {{ return Str(item, {pat}, {im}, \"{m.wire}[]\"); }}"
            elif m.kind == "record":
                item = f"[](const {NS}{m.elem}& item) {{ return FirstViolation(item); }}"
            else:
                item = "nullptr"
            o.append(f"  if (auto violation = Each({expr}, {mx}, {mn}, \"{m.wire}\", {item})) return violation;")
        elif m.kind == "string":
            pat = f"Pattern::{a['pattern']}" if "pattern" in a else "std::nullopt"
            mx = f"std::optional<std::int32_t>({a['max']})" if "max" in a else "std::nullopt"
            o.append(f"  if (auto violation = Str({expr}, {pat}, {mx}, \"{m.wire}\")) return violation;")
        elif m.kind == "int":
            o.append(f"  if (auto violation = Int({expr}, {opt_int(a.get('min'))}, {opt_int(a.get('max'))}, \"{m.wire}\")) return violation;")
        elif m.kind == "record":
            if m.optional:
                o.append(f"  if ({expr}) if (auto violation = FirstViolation(*{expr})) return violation;")
            else:
                o.append(f"  if (auto violation = FirstViolation({expr})) return violation;")
    o.append("  return std::nullopt;")
    o.append("}")
    return "\n".join(o)


def text_value_code(m, expr):
    if m.secret:
        return '"(secret)"'
    if m.is_list:
        return f"Text::ListLabel(\"{m.elem}\")"
    if m.kind == "string":
        return expr
    if m.kind == "int":
        return f"std::to_string({expr})"
    if m.kind == "bool":
        return f"Text::Bool({expr})"
    if m.kind == "enum":
        return f"std::string({m.elem}Converter::EnumeratorName({expr}))"
    return f"ToString({expr})"


def gen_text(r):
    o = [f"std::string ToString(const {r.name}& value) {{", f"  std::string out = \"{r.name} {{ \";"]
    if not r.members and not r.is_message:
        o.append("  (void)value;")
    for i, m in enumerate(r.members):
        sep = "" if i == 0 else ", "
        o.append(f"  out += \"{sep}{m.prop} = \";")
        if m.optional:
            o.append(f"  if (value.{m.prop}) out += {text_value_code(m, '*value.' + m.prop)};")
        else:
            o.append(f"  out += {text_value_code(m, 'value.' + m.prop)};")
    if r.is_message:
        sep = ", " if r.members else ""
        o.append(f"  out += \"{sep}Type = {r.type}\";")
        if not r.members:
            o.append("  (void)value;")
    o.append("  out += \" }\";")
    o.append("  return out;")
    o.append("}")
    return "\n".join(o)


def gen_needed(r):
    o = [f"std::int32_t NeededVersionOf(const {r.name}& value) {{", f"  std::int32_t version = {r.since};"]
    late = [m for m in r.members if m.since]
    if not late:
        o.append("  (void)value;")
    for m in late:
        o.append(f"  if (value.{m.prop} && version < {m.since}) version = {m.since};")
    o.append("  return version;")
    o.append("}")
    return "\n".join(o)


def gen_codec(s, part):
    o = [HEADER, '#include "Tovra/Bridge/Protocol/Records.hpp"', "",
         '#include "Protocol/JsonReadSupport.hpp"', '#include "Protocol/JsonWriter.hpp"',
         '#include "Protocol/ValidationSupport.hpp"', "", "#include <boost/json/object.hpp>",
         "#include <boost/json/array.hpp>", "#include <boost/json/value.hpp>", "",
         "namespace Tovra::Bridge::Protocol {", ""]
    for i, r in enumerate(s.ordered):
        if i % CODEC_FILES != part:
            continue
        o += [gen_read(r), "", gen_write(r), "", gen_size(r), "", gen_validate(s, r), "", gen_text(r), ""]
        if r.is_message and r.channel == "link":
            o += [gen_needed(r), ""]
    o.append("}  // namespace Tovra::Bridge::Protocol")
    return "\n".join(o) + "\n"


def gen_tables(s):
    o = [HEADER, '#include "Protocol/GeneratedTables.hpp"', "",
         '#include "Tovra/Bridge/Protocol/Messages.hpp"', '#include "Protocol/JsonReadSupport.hpp"',
         '#include "Protocol/JsonWriter.hpp"', "", "#include <boost/json/object.hpp>", "",
         "#include <type_traits>", "", "namespace Tovra::Bridge::Protocol::Generated {", ""]
    # patterns
    pats = list(s.patterns.items())
    o.append(f"const std::array<PatternEntry, {len(pats)}>& Patterns() {{")
    o.append(f"  static const std::array<PatternEntry, {len(pats)}> table{{{{")
    for name, (text, posix) in pats:
        o.append(f"      PatternEntry{{\"{name}\", {cpp_pattern_literal(text)}, {cpp_pattern_literal(posix) if posix else 'nullptr'}}},")
    o.append("  }};")
    o.append("  return table;")
    o.append("}")
    o.append("")
    for ch, group in GROUPS.items():
        msgs = s.messages(ch)
        o.append(f"const std::vector<Binder<{group}>>& {group}Binders() {{")
        o.append(f"  static const std::vector<Binder<{group}>> table{{")
        for m in msgs:
            o.append(f"      {{\"{m.type}\", [](const boost::json::object& o) -> {group} {{ {m.name} r; ReadRecord(o, r); return r; }}}},")
        o.append("  };")
        o.append("  return table;")
        o.append("}")
        o.append("")
    link = s.messages("link")
    o.append("const std::vector<KindEntry>& LinkKinds() {")
    o.append("  static const std::vector<KindEntry> table{")
    for m in link:
        mm = ", ".join(f"{{\"{x.wire}\", {x.since}}}" for x in m.members if x.since)
        reply = f"\"{m.reply}\"" if m.reply else "nullptr"
        waits = f"\"{m.waits}\"" if m.waits else "nullptr"
        o.append(f"      {{\"{m.type}\", {m.since}, {'true' if m.action else 'false'}, {reply}, "
                 f"{'true' if m.queued else 'false'}, {waits}, {{{mm}}}}},")
    o.append("  };")
    o.append("  return table;")
    o.append("}")
    o.append("")
    def required_text(m, wire):
        return any(x.wire == wire and x.kind == "string" and not x.optional and not x.is_list for x in m.members)

    def member_reader(signature, result, records, value, none):
        """A function that gives a text member of the listed link records, `none` for any other."""
        o.append(signature + " {")
        o.append(f"  return std::visit([](const auto& m) -> {result} {{")
        if records:
            o.append("    using T = std::decay_t<decltype(m)>;")
            o.append("    if constexpr (" + " || ".join(f"std::is_same_v<T, {m.name}>" for m in records) + ")")
            o.append(f"      return {value};")
            o.append("    else")
            o.append(f"      return {none};")
        else:
            o.append("    (void)m;")
            o.append(f"    return {none};")
        o.append("  }, message);")
        o.append("}")
        o.append("")

    member_reader("std::optional<std::string_view> CommandPageId(const IMessage& message)",
                  "std::optional<std::string_view>",
                  [m for m in link if m.type.startswith("CMD_") and required_text(m, "pageId")],
                  "std::string_view(m.PageId)", "std::nullopt")
    member_reader("std::string_view RequestIdOf(const IMessage& message)", "std::string_view",
                  [m for m in link if required_text(m, "requestId")], "m.RequestId", "{}")
    waiting = [m for m in link if m.waits]
    o.append("std::optional<std::int64_t> WaitTimeoutOf(const IMessage& message) {")
    o.append("  return std::visit([](const auto& m) -> std::optional<std::int64_t> {")
    o.append("    using T = std::decay_t<decltype(m)>;")
    for m in waiting:
        o.append(f"    if constexpr (std::is_same_v<T, {m.name}>) return m.{pascal_of_member(m.waits)};")
    o.append("    (void)m;")
    o.append("    return std::nullopt;")
    o.append("  }, message);")
    o.append("}")
    o.append("")
    road = s.road
    o.append("const RoadVersions& Road() {")
    o.append(f"  static constexpr RoadVersions versions{{{road['not_dispatched']}, {road['resend']}, {road['cancel']}}};")
    o.append("  return versions;")
    o.append("}")
    o.append("")
    o.append("const std::vector<std::string_view>& RecordNames() {")
    o.append("  static const std::vector<std::string_view> table{" + ", ".join(f"\"{r.name}\"" for r in s.records) + "};")
    o.append("  return table;")
    o.append("}")
    o.append("")
    o.append("}  // namespace Tovra::Bridge::Protocol::Generated")
    return "\n".join(o) + "\n"


TOOL_TABLES = ("argrecord", "toolparam", "tool")
HINTS = ("readOnly", "idempotent", "destructive", "openWorld")
PARAM_KINDS = {"string": "String", "integer": "Integer", "number": "Number", "boolean": "Boolean",
               "object": "AnyObject", "map<string>": "StringMap"}


def keys_of(where, d, required, optional=()):
    for k in d:
        if k not in required and k not in optional:
            fail(where, f"unknown key '{k}'")
    for k in required:
        if k not in d:
            fail(where, f"needs '{k}'")


class ToolTables:
    """The MCP tools: their names, descriptions, hints and parameters, declared once."""

    def __init__(self):
        self.argrecords = {}
        self.shared = {}
        self.tools = []

    def load(self, fname, data):
        for i, r in enumerate(data.get("argrecord", [])):
            where = f"{fname} argrecord #{i + 1}"
            keys_of(where, r, ("name", "members"))
            if r["name"] in self.argrecords:
                fail(where, f"argrecord '{r['name']}' declared twice")
            members = []
            for m in r["members"]:
                keys_of(f"{where} ({r['name']})", m, ("name", "type"), ("text",))
                members.append(m)
            self.argrecords[r["name"]] = (where, members)
        for i, p in enumerate(data.get("toolparam", [])):
            where = f"{fname} toolparam #{i + 1}"
            keys_of(where, p, ("name", "type", "text"), ("key", "default", "required"))
            key = p.get("key", p["name"])
            if key in self.shared:
                fail(where, f"shared parameter '{key}' declared twice")
            self.shared[key] = (where, p)
        for i, t in enumerate(data.get("tool", [])):
            where = f"{fname} tool #{i + 1}"
            keys_of(where, t, ("name", "group", "description", "hints", "uses"), ("param",))
            if not re.fullmatch(r"[a-z][a-z0-9]*(_[a-z0-9]+)*", t["name"]):
                fail(where, f"tool name '{t['name']}' is not lower snake case")
            if any(o["name"] == t["name"] for _, o in self.tools):
                fail(where, f"tool '{t['name']}' declared twice")
            same = [o["name"] for _, o in self.tools if tool_constant(o["name"]) == tool_constant(t["name"])]
            if same:
                fail(where, f"tools '{same[0]}' and '{t['name']}' would share the name {tool_constant(t['name'])}")
            if not re.fullmatch(r"[A-Z][A-Za-z0-9]*", t["group"]):
                fail(where, f"group '{t['group']}' is not a class name")
            for h in t["hints"]:
                if h not in HINTS:
                    fail(where, f"unknown hint '{h}' ({', '.join(HINTS)})")
            self.tools.append((f"{where} ({t['name']})", t))

    def known_type(self, text):
        base = text[:-1] if text.endswith("?") else text
        m = re.fullmatch(r"list<(.+)>", base)
        return base in PARAM_KINDS or base in self.argrecords or bool(m and self.known_type(m.group(1)))

    def type_ok(self, where, text):
        if not self.known_type(text):
            fail(where, f"unknown parameter type '{text}'")

    def params(self, where, tool):
        """The tool's parameters in order: the shared ones it uses, then its own."""
        out = []
        for key in tool["uses"]:
            if key not in self.shared:
                fail(where, f"no shared parameter '{key}'")
            out.append((key, self.shared[key][1]))
        for p in tool.get("param", []):
            keys_of(where, p, ("name", "type", "text"), ("default", "required"))
            out.append((None, p))
        return out

    @staticmethod
    def check_param(where, p):
        if "default" in p and p.get("required"):
            fail(where, f"parameter '{p['name']}': a required parameter takes no default")
        if "required" in p and (p["required"] is not True or not p["type"].endswith("?")):
            fail(where, f"parameter '{p['name']}': 'required = true' is only for a \"?\" type")

    def resolve(self):
        for where, members in self.argrecords.values():
            for m in members:
                self.type_ok(where, m["type"])
        for where, p in self.shared.values():
            self.check_param(where, p)
            self.type_ok(where, p["type"])
        for where, t in self.tools:
            names = set()
            for _, p in self.params(where, t):
                if p["name"] in names:
                    fail(where, f"parameter '{p['name']}' declared twice")
                names.add(p["name"])
                self.check_param(where, p)
                self.type_ok(where, p["type"])


def cpp_param_type(text):
    nullable = text.endswith("?")
    base = text[:-1] if nullable else text
    m = re.fullmatch(r"list<(.+)>", base)
    if base in PARAM_KINDS:
        code = f"ParamType::{PARAM_KINDS[base]}()"
    elif m:
        code = f"ParamType::ArrayOf({cpp_param_type(m.group(1))})"
    else:
        code = f"{base}Param()"
    return code + (".OrNull()" if nullable else "")


def tool_constant(name):
    """The C++ name of a tool's name: page_open -> PageOpen."""
    return "".join(w[:1].upper() + w[1:] for w in name.split("_"))


def gen_tool_names_hpp(s):
    o = [HEADER, "#pragma once", "", "#include <string_view>", "",
         "// Each MCP tool's name, for code that names a tool (a suggested action, a tool's steps): the",
         "// name itself is written once, in its declaration under schema/.",
         "namespace Tovra::Bridge::Protocol::ToolNames {", ""]
    for _, tool in s.tools.tools:
        o.append(f"inline constexpr std::string_view {tool_constant(tool['name'])} = {cpp_string(tool['name'])};")
    o.append("")
    o.append("}  // namespace Tovra::Bridge::Protocol::ToolNames")
    return "\n".join(o) + "\n"


def gen_tools_hpp(s):
    t = s.tools
    o = [HEADER, "#pragma once", "", "#include <array>", "#include <string_view>", "#include <vector>", "",
         '#include "Mcp/ToolDeclaration.hpp"', '#include "Tovra/Bridge/Protocol/ToolNames.hpp"', "",
         "namespace Tovra::Bridge::Mcp::Generated {", ""]
    o.append("// The objects of the structured parameters.")
    for name, (_, members) in t.argrecords.items():
        o.append(f"inline ParamType {name}Param() {{")
        o.append("  return ParamType::Record({")
        for m in members:
            text = cpp_string(m["text"]) if "text" in m else "std::nullopt"
            o.append(f"      ParamMember{{{cpp_string(m['name'])}, {cpp_param_type(m['type'])}, {text}}},")
        o.append("  });")
        o.append("}")
        o.append("")

    def param_code(p):
        if p["type"].endswith("?") and "default" not in p and not p.get("required"):
            return (f"ToolParameter::Optional({cpp_string(p['name'])}, {cpp_param_type(p['type'][:-1])}, "
                    f"{cpp_string(p['text'])})")
        if "default" in p:
            return (f"ToolParameter::WithDefault({cpp_string(p['name'])}, {cpp_param_type(p['type'])}, "
                    f"{cpp_string(p['default'])}, {cpp_string(p['text'])})")
        return f"ToolParameter::Required({cpp_string(p['name'])}, {cpp_param_type(p['type'])}, {cpp_string(p['text'])})"

    o.append("// Every tool in the order tools/list shows them.")
    o.append("inline std::vector<ToolDeclaration> ToolDeclarations() {")
    keys = sorted(t.shared)
    for key in keys:
        o.append(f"  const auto shared_{key} = {param_code(t.shared[key][1])};")
    o.append("  std::vector<ToolDeclaration> tools;")
    o.append(f"  tools.reserve({len(t.tools)});")
    for _, tool in t.tools:
        hints = ", ".join("true" if h in tool["hints"] else "false" for h in HINTS)
        o.append(f"  tools.push_back(ToolDeclaration{{std::string(Protocol::ToolNames::{tool_constant(tool['name'])}), "
                 f"{cpp_string(tool['description'])},")
        o.append(f"      ToolDeclaration::Hints({hints}), {{")
        for key, p in t.params(tool["name"], tool):
            o.append(f"      shared_{key}," if key else f"      {param_code(p)},")
        o.append("  }});")
    o.append("  return tools;")
    o.append("}")
    o.append("")
    o.append("// The tool class of each tool, in the same order.")
    groups = ", ".join(cpp_string(tool["group"]) for _, tool in t.tools)
    o.append(f"inline constexpr std::array<std::string_view, {len(t.tools)}> ToolGroups{{{groups}}};")
    o.append("")
    o.append("}  // namespace Tovra::Bridge::Mcp::Generated")
    return "\n".join(o) + "\n"


HEADER = "// Generated by tools/gen_records.py from schema/*.toml. Do not edit."

# The versions at which the command road's behaviour changed (schema: [road]).
ROAD_KEYS = ("not_dispatched", "resend", "cancel")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--schema", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--tools-out", help="where the tool declarations go (default: beside the records)")
    args = ap.parse_args()
    s = Schema()
    try:
        s.load(args.schema)
    except SchemaError as e:
        print(f"gen_records: refusing the schema: {e}", file=sys.stderr)
        return 1
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    files = {
        "Enums.hpp": gen_enums(s),
        "GeneratedEnums.cpp": gen_enums_cpp(s),
        "Records.hpp": gen_records_hpp(s),
        "Messages.hpp": gen_messages_hpp(s),
        "MessagesFwd.hpp": gen_messages_fwd(s),
        "GeneratedMessages.cpp": gen_messages_cpp(s),
        "GeneratedTables.cpp": gen_tables(s),
        "ToolNames.hpp": gen_tool_names_hpp(s),
    }
    for i in range(CODEC_FILES):
        files[f"GeneratedCodec{i}.cpp"] = gen_codec(s, i)
    tools_out = pathlib.Path(args.tools_out) if args.tools_out else out
    tools_out.mkdir(parents=True, exist_ok=True)
    outputs = [(out / name, text) for name, text in files.items()]
    outputs.append((tools_out / "ToolTable.hpp", gen_tools_hpp(s)))
    for p, text in outputs:
        # Leave unchanged files alone so that a schema edit rebuilds only what changed.
        if not p.exists() or p.read_text(encoding="utf-8") != text:
            p.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
