#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Protocol {
class JsonWriter;
}

namespace Tovra::Bridge::Net {

struct RawJsonAccess;

// A JSON value tree that keeps what a Boost.JSON value loses: the members of an
// object in document order, repeated names included, and the exact text of every
// number ("2", "2.0", "1e3", "-0"), so callers can check arguments as they were
// sent. Strings are decoded UTF-8.
class RawJson {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    struct Member;

    // A null.
    RawJson() = default;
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
    void Write(Protocol::JsonWriter& writer) const;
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

} // namespace Tovra::Bridge::Net
