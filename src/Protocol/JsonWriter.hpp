#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Protocol {

// Appends `text` as the body of a JSON string (without quotes) by the protocol's escaping
// rule: quote, backslash and control characters escaped; unassigned (Unicode 16.0) and
// private-use code points, U+2028, U+2029, U+FEFF, non-ASCII spaces and everything above
// U+FFFF as \uXXXX with upper-case digits; every other character literally.
// Throws JsonError when `text` is not well-formed UTF-8.
void AppendJsonEscaped(std::string& out, std::string_view text);

// The plain-ASCII form of some state files: besides backslash and controls, every character
// outside ASCII and the HTML-sensitive characters " & ' + < > ` are written as \uXXXX escapes.
void AppendJsonEscapedAscii(std::string& out, std::string_view text);

// The one JSON writer of the system: the protocol's compact form by default, or the
// indented form of the state files. It writes what it is told, in order; it never
// writes a member twice on its own and never invents a null.
class JsonWriter {
public:
    struct Style {
        bool Indented = false;
        std::string_view NewLine = "\n";
        int IndentSize = 2;
        // Texts in plain ASCII (AppendJsonEscapedAscii) instead of the protocol's escaping rule.
        bool AsciiOnly = false;
    };

    JsonWriter() = default;
    explicit JsonWriter(Style style) : style_(style) {}

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Key(std::string_view name);
    void String(std::string_view value);
    void Int(std::int64_t value);
    void Bool(bool value);
    void Null();
    // Inserts an already written JSON value (for example a record written by its own writer).
    void Raw(std::string_view json);

    const std::string& Text() const noexcept { return out_; }
    std::string Take() noexcept { return std::move(out_); }
    // Makes room for `bytes` of output, so that a large document is written without regrowing.
    void Reserve(std::size_t bytes) { out_.reserve(bytes); }

private:
    void BeforeValue();
    void NewLine(std::size_t depth);
    void Close(char bracket);
    void Escape(std::string_view text);

    Style style_{};
    std::string out_;
    // One entry per open container: whether it has had an element yet (held inline up to a depth
    // that the system's documents never pass, so a writer costs no allocation for it).
    boost::container::small_vector<bool, 16> hasElement_;
    bool afterKey_ = false;
};

} // namespace Tovra::Bridge::Protocol
