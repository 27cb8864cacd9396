#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Protocol {

class JsonWriter;
struct RawJsonAccess;

// A JSON value tree that keeps what a Boost.JSON value loses: the members of an
// object in document order, repeated names included, and the exact text of every
// number ("2", "2.0", "1e3", "-0"), so callers can check arguments as they were
// sent. Strings are decoded UTF-8. The same tree reads the daemon's state files, which
// carry secrets: the text of a string is wiped when its value goes away.
class RawJson {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    struct Member;

    // A null.
    RawJson() = default;
    RawJson(const RawJson&) = default;
    RawJson(RawJson&&) noexcept = default;
    RawJson& operator=(const RawJson&) = default;
    RawJson& operator=(RawJson&&) noexcept = default;
    ~RawJson();
    static RawJson MakeBool(bool value);
    // `lexeme` must be a JSON number as written (it is written back verbatim).
    static RawJson MakeNumber(std::string lexeme);
    static RawJson MakeString(std::string value);
    static RawJson MakeArray(std::vector<RawJson> elements);
    static RawJson MakeObject(std::vector<Member> members);

    // Reads one JSON document strictly: no comments, no trailing commas, at most 64
    // levels of nesting, well-formed UTF-8, nothing but white space around the value.
    // Nothing when the text is not such a document.
    static std::optional<RawJson> Parse(std::string_view text);
    // The same, with the reason when the text is not such a document ("not a JSON document: ...").
    static std::expected<RawJson, std::string> Read(std::string_view text);

    [[nodiscard]] Kind GetKind() const noexcept { return kind_; }
    [[nodiscard]] bool IsNull() const noexcept { return kind_ == Kind::Null; }
    [[nodiscard]] bool IsBool() const noexcept { return kind_ == Kind::Bool; }
    [[nodiscard]] bool IsNumber() const noexcept { return kind_ == Kind::Number; }
    [[nodiscard]] bool IsString() const noexcept { return kind_ == Kind::String; }
    [[nodiscard]] bool IsArray() const noexcept { return kind_ == Kind::Array; }
    [[nodiscard]] bool IsObject() const noexcept { return kind_ == Kind::Object; }

    // Accessors of one kind; each throws std::logic_error on a value of another kind.
    [[nodiscard]] bool AsBool() const;
    // The number exactly as written in the document.
    [[nodiscard]] const std::string& Lexeme() const;
    // The number's value when it is written as a plain integer ("12", "-3": no fraction, no
    // exponent) within the signed 64-bit range; nothing for any other number or kind.
    [[nodiscard]] std::optional<std::int64_t> AsInt64() const noexcept;
    [[nodiscard]] const std::string& AsString() const;
    [[nodiscard]] const std::vector<RawJson>& Elements() const;
    // Every member in document order, repeated names included.
    [[nodiscard]] const std::vector<Member>& Members() const;

    // The last member of that name (the one a last-wins reader would see); nullptr
    // when there is none or this is not an object.
    [[nodiscard]] const RawJson* Find(std::string_view name) const noexcept;
    // How many members carry that name (0 when this is not an object).
    [[nodiscard]] std::size_t Count(std::string_view name) const noexcept;

    // Writes the value compactly, members in order (repeats included), numbers verbatim,
    // strings by the writer's escaping.
    void Write(JsonWriter& writer) const;
    // Write() into a fresh compact writer.
    [[nodiscard]] std::string ToJson() const;

    friend bool operator==(const RawJson&, const RawJson&);
    friend struct RawJsonAccess;

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    // The lexeme of a number or the text of a string.
    std::string text_;
    std::vector<RawJson> elements_;
    std::vector<Member> members_;
};

struct RawJson::Member {
    std::string Name;
    RawJson Value;

    friend bool operator==(const Member&, const Member&) = default;
};

} // namespace Tovra::Bridge::Protocol
