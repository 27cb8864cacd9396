#include "Protocol/JsonWriter.hpp"

#include "Protocol/JsonError.hpp"
#include "Protocol/UnicodeTable.hpp"
#include "Protocol/Utf8.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace Tovra::Bridge::Protocol {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr std::uint64_t ones = 0x0101010101010101u;
constexpr std::uint64_t highs = 0x8080808080808080u;

// A byte of `word` is zero (the classic test: exact for "any", which is all it is asked).
constexpr std::uint64_t anyZeroByte(std::uint64_t word) { return (word - ones) & ~word & highs; }

// Whether eight bytes are all plain printable ASCII that a JSON string keeps as they are: no
// control (below 0x20), no DEL or non-ASCII (0x7F and up), no quote, no backslash.
bool allPlain(std::uint64_t word) {
    const std::uint64_t special = (word & highs)                           // 0x80 and up
                                  | ((word - ones * 0x20) & ~word & highs) // below 0x20
                                  | anyZeroByte(word ^ (ones * 0x7F)) | anyZeroByte(word ^ (ones * '"')) |
                                  anyZeroByte(word ^ (ones * '\\'));
    return special == 0;
}

// One byte of what allPlain asks of eight.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Printable ASCII that the ASCII-only form writes as it is: all but the quote, the backslash and
// the characters it escapes so that no reader takes the text for markup (& ' + < > `).
constexpr bool asciiPlain(unsigned char c) {
    return plain(c) && c != '&' && c != '\'' && c != '+' && c != '<' && c != '>' && c != '`';
}

// Whether eight bytes are all characters that the ASCII-only form keeps as they are.
bool allAsciiPlain(std::uint64_t word) {
    const std::uint64_t markup = anyZeroByte(word ^ (ones * '&')) | anyZeroByte(word ^ (ones * '\'')) |
                                 anyZeroByte(word ^ (ones * '+')) | anyZeroByte(word ^ (ones * '<')) |
                                 anyZeroByte(word ^ (ones * '>')) | anyZeroByte(word ^ (ones * '`'));
    return markup == 0 && allPlain(word);
}

// The end of the run of characters that one form keeps as they are, from `from`: eight bytes a
// step, then byte by byte.
template <bool (*AllKept)(std::uint64_t), bool (*Kept)(unsigned char)>
std::size_t keptRunEnd(std::string_view text, std::size_t from) {
    std::size_t run = from;
    while (text.size() - run >= sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + run, sizeof(word));
        if (!AllKept(word)) break;
        run += sizeof(word);
    }
    while (run < text.size() && Kept(static_cast<unsigned char>(text[run]))) ++run;
    return run;
}

void appendUnitEscape(std::string& out, std::uint32_t unit) {
    const char buf[6] = {
        '\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.append(buf, 6);
}

bool isSpaceSeparator(char32_t cp) {
    return cp == 0x00A0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool mustEscape(char32_t cp) {
    return cp <= 0x9F // C0 controls, DEL and C1 controls (ASCII reaches here only for controls)
           || isSpaceSeparator(cp) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || (cp >= 0xE000 && cp <= 0xF8FF) ||
           IsUnassignedBmp(cp);
}

// The two-character escapes that both forms write; false, writing nothing, for any other character.
bool appendShortEscape(std::string& out, unsigned char c) {
    switch (c) {
    case '\\':
        out += "\\\\";
        return true;
    case '\b':
        out += "\\b";
        return true;
    case '\t':
        out += "\\t";
        return true;
    case '\n':
        out += "\\n";
        return true;
    case '\f':
        out += "\\f";
        return true;
    case '\r':
        out += "\\r";
        return true;
    default:
        return false;
    }
}

// Appends the non-ASCII character at text[i], escaped (always above U+FFFF, as a surrogate
// pair) or literal; returns its length in bytes.
std::size_t appendNonAscii(std::string& out, std::string_view text, std::size_t i, bool escapeAll) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(text, i, cp);
    if (n == 0) throw JsonError("invalid UTF-8 in a JSON string");
    if (cp > 0xFFFF) {
        const char32_t v = cp - 0x10000;
        appendUnitEscape(out, 0xD800 + (v >> 10));
        appendUnitEscape(out, 0xDC00 + (v & 0x3FF));
    } else if (escapeAll || mustEscape(cp)) {
        appendUnitEscape(out, cp);
    } else {
        out.append(text.data() + i, n);
    }
    return n;
}

} // namespace

void AppendJsonEscaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the longest run of plain printable ASCII at once.
        const std::size_t run = keptRunEnd<allPlain, plain>(text, i);
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;

        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '"') {
                out += "\\\"";
            } else if (!appendShortEscape(out, c)) {
                appendUnitEscape(out, c);
            }
            ++i;
            continue;
        }
        i += appendNonAscii(out, text, i, false);
    }
}

void AppendJsonEscapedAscii(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the longest run of characters that this form keeps as they are at once.
        const std::size_t run = keptRunEnd<allAsciiPlain, asciiPlain>(text, i);
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;

        // Any other ASCII character (a control, DEL, the quote or one of the markup characters) is
        // written with its short escape or as \uXXXX.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (!appendShortEscape(out, c)) appendUnitEscape(out, c);
            ++i;
            continue;
        }
        i += appendNonAscii(out, text, i, true);
    }
}

void JsonWriter::Escape(std::string_view text) {
    if (style_.AsciiOnly)
        AppendJsonEscapedAscii(out_, text);
    else
        AppendJsonEscaped(out_, text);
}

void JsonWriter::NewLine(std::size_t depth) {
    out_ += style_.NewLine;
    out_.append(depth * static_cast<std::size_t>(style_.IndentSize), ' ');
}

void JsonWriter::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (hasElement_.empty()) return;
    if (hasElement_.back()) out_ += ',';
    hasElement_.back() = true;
    if (style_.Indented) NewLine(hasElement_.size());
}

void JsonWriter::BeginObject() {
    BeforeValue();
    out_ += '{';
    hasElement_.push_back(false);
}

void JsonWriter::Close(char bracket) {
    const bool had = hasElement_.back();
    hasElement_.pop_back();
    if (style_.Indented && had) NewLine(hasElement_.size());
    out_ += bracket;
}

void JsonWriter::EndObject() { Close('}'); }

void JsonWriter::BeginArray() {
    BeforeValue();
    out_ += '[';
    hasElement_.push_back(false);
}

void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view name) {
    BeforeValue();
    out_ += '"';
    Escape(name);
    out_ += style_.Indented ? "\": " : "\":";
    afterKey_ = true;
}

void JsonWriter::String(std::string_view value) {
    BeforeValue();
    out_ += '"';
    Escape(value);
    out_ += '"';
}

void JsonWriter::Int(std::int64_t value) {
    BeforeValue();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
}

void JsonWriter::Bool(bool value) {
    BeforeValue();
    out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
    BeforeValue();
    out_ += json;
}

} // namespace Tovra::Bridge::Protocol
