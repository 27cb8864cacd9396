/*
 * Turns JSON text into a RawJson tree and writes the tree back. Read runs Boost's event parser
 * with a Builder as its handler; the Builder keeps a stack of open containers, hangs each finished
 * value on the innermost one and leaves the outermost value in Root. Numbers stay text from parser
 * to writer, so nothing is rounded or respelled. Once built, a tree is read through kind-checked
 * accessors, searched by name, compared or written recursively.
 */
#include "Protocol/RawJson.hpp"

#include "Protocol/JsonWriter.hpp"
#include "Protocol/SecretWipe.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Tovra::Bridge::Protocol {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds the tree from the parser's events: one open container per level, the
// pending member name of every open object beside it.
class Builder {
public:
    // The parser requires these four limits of its handler. At the maximum they refuse nothing, so
    // Read's depth option is the bound on shape.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    // Stays empty until the outermost value is complete, which Read checks before taking it.
    std::optional<RawJson> Root;

    // Room for a few levels up front, and for a few members in every object (most have at most
    // four): a request costs a handful of allocations fewer than growing each vector from one.
    Builder() {
        open_.reserve(8);
        keys_.reserve(8);
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        std::vector<RawJson::Member> members;
        members.reserve(4);
        // The vector is moved all the way in, so the room reserved above survives.
        open_.push_back(RawJson::MakeObject(std::move(members)));
        // Arrays get a name slot too, unused, so that keys_.back() always belongs to open_.back().
        keys_.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, error_code&) { return closeContainer(); }
    bool on_array_begin(error_code&) {
        open_.push_back(RawJson::MakeArray({}));
        keys_.emplace_back();
        return true;
    }
    bool on_array_end(std::size_t, error_code&) { return closeContainer(); }

    // A name, string or number may arrive in pieces; the part events collect them in text_ and the
    // closing event adds the last piece.
    bool on_key_part(string_view part, std::size_t, error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_key(string_view part, std::size_t, error_code&) {
        text_.append(part.data(), part.size());
        // The name waits here while its value is parsed, since text_ is needed again for that
        // value.
        keys_.back() = std::move(text_);
        text_.clear();
        return true;
    }
    bool on_string_part(string_view part, std::size_t, error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(string_view part, std::size_t, error_code&) {
        text_.append(part.data(), part.size());
        std::string value = std::move(text_);
        text_.clear();
        return Add(RawJson::MakeString(std::move(value)));
    }

    bool on_number_part(string_view part, error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    // The converted value is ignored in all three number events: keeping 1000 for "1e3" would lose
    // the spelling.
    bool on_int64(std::int64_t, string_view part, error_code&) { return number(part); }
    bool on_uint64(std::uint64_t, string_view part, error_code&) { return number(part); }
    bool on_double(double, string_view part, error_code&) { return number(part); }

    bool on_bool(bool value, error_code&) { return Add(RawJson::MakeBool(value)); }
    bool on_null(error_code&) { return Add(RawJson()); }

    // Comments are refused by the options; these never run.
    bool on_comment_part(string_view, error_code&) { return false; }
    bool on_comment(string_view, error_code&) { return false; }

private:
    bool number(string_view part) {
        text_.append(part.data(), part.size());
        std::string lexeme = std::move(text_);
        text_.clear();
        return Add(RawJson::MakeNumber(std::move(lexeme)));
    }

    // The container leaves both stacks before Add runs, so Add sees its parent. For {"a":[1]},
    // closing the array appends it to the object under "a"; closing the object finds the stack
    // empty and sets Root.
    bool closeContainer() {
        RawJson done = std::move(open_.back());
        open_.pop_back();
        keys_.pop_back();
        return Add(std::move(done));
    }

    bool Add(RawJson value);

    std::vector<RawJson> open_;
    std::vector<std::string> keys_;
    // One buffer serves names, strings and numbers because these tokens never overlap; each
    // closing event must leave it empty for the next.
    std::string text_;
};

} // namespace

// Friend-free access to the containers being built goes through Make* and a rebuild;
// to keep parsing linear the builder appends through this helper instead.
struct RawJsonAccess {
    // Expects an array or an object, the only kinds the Builder opens. An array drops the key.
    static void append(RawJson& container, std::string key, RawJson value) {
        if (container.kind_ == RawJson::Kind::Array) {
            container.elements_.push_back(std::move(value));
        } else {
            container.members_.push_back(RawJson::Member{std::move(key), std::move(value)});
        }
    }
};

namespace {

bool Builder::Add(RawJson value) {
    if (open_.empty()) {
        Root = std::move(value);
    } else {
        RawJsonAccess::append(open_.back(), std::move(keys_.back()), std::move(value));
        // A moved-from string has an unspecified value, so it is cleared before the next member.
        keys_.back().clear();
    }
    return true;
}

[[noreturn]] void wrongKind(const char* wanted) {
    throw std::logic_error(std::string("the JSON value is not ") + wanted);
}

} // namespace

// Like the other Make functions, starts from a null and sets only the field its kind uses. The
// rest keep their defaults, which operator== relies on.
RawJson RawJson::MakeBool(bool value) {
    RawJson json;
    json.kind_ = Kind::Bool;
    json.bool_ = value;
    return json;
}

// The lexeme is not checked here; Write emits it raw, so a malformed one would make the output
// malformed.
RawJson RawJson::MakeNumber(std::string lexeme) {
    RawJson json;
    json.kind_ = Kind::Number;
    json.text_ = std::move(lexeme);
    return json;
}

RawJson RawJson::MakeString(std::string value) {
    RawJson json;
    json.kind_ = Kind::String;
    json.text_ = std::move(value);
    return json;
}

RawJson RawJson::MakeArray(std::vector<RawJson> elements) {
    RawJson json;
    json.kind_ = Kind::Array;
    json.elements_ = std::move(elements);
    return json;
}

RawJson RawJson::MakeObject(std::vector<Member> members) {
    RawJson json;
    json.kind_ = Kind::Object;
    json.members_ = std::move(members);
    return json;
}

std::optional<RawJson> RawJson::Parse(std::string_view text) {
    auto read = Read(text);
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::expected<RawJson, std::string> RawJson::Read(std::string_view text) {
    boost::json::parse_options options;
    // The limit also bounds the recursion of Write, comparison and destruction for parsed trees.
    options.max_depth = 64;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    boost::json::basic_parser<Builder> parser(options);
    error_code ec;
    // False says that no more input follows, so a text that breaks off is an error rather than a
    // wait for more.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return std::unexpected("not a JSON document: " + ec.message());
    // The parser stops after one value and its white space: for "1 2" it uses 2 of 3 characters
    // without an error.
    if (used != text.size() || !parser.handler().Root) {
        return std::unexpected(std::string("not a JSON document: extra data after the value"));
    }
    return std::move(*parser.handler().Root);
}

RawJson::~RawJson() {
    // Runs before text_ releases its memory; nested values do the same in their own destructors.
    if (kind_ == Kind::String && !text_.empty()) Wipe(text_);
}

bool RawJson::AsBool() const {
    if (kind_ != Kind::Bool) {
        wrongKind("a boolean");
    }
    return bool_;
}

const std::string& RawJson::Lexeme() const {
    if (kind_ != Kind::Number) {
        wrongKind("a number");
    }
    return text_;
}

std::optional<std::int64_t> RawJson::AsInt64() const noexcept {
    if (kind_ != Kind::Number) return std::nullopt;
    // Skips one minus sign for the digit check only; from_chars below reads the sign itself. "-3"
    // gives -3, "2.0" fails at the dot, and 9223372036854775808 fails as out of range.
    const std::string_view digits = std::string_view(text_).substr(text_.starts_with('-') ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text_.data(), text_.data() + text_.size(), value);
    if (error != std::errc{} || end != text_.data() + text_.size()) return std::nullopt;
    return value;
}

const std::string& RawJson::AsString() const {
    if (kind_ != Kind::String) {
        wrongKind("a string");
    }
    return text_;
}

const std::vector<RawJson>& RawJson::Elements() const {
    if (kind_ != Kind::Array) {
        wrongKind("an array");
    }
    return elements_;
}

const std::vector<RawJson::Member>& RawJson::Members() const {
    if (kind_ != Kind::Object) {
        wrongKind("an object");
    }
    return members_;
}

// Scans on after a match so that the last one wins: in {"a":1,"a":2}, "a" finds 2. The pointer
// refers into this object and is valid only while its members stay in place.
const RawJson* RawJson::Find(std::string_view name) const noexcept {
    const RawJson* found = nullptr;
    if (kind_ == Kind::Object) {
        for (const Member& member : members_) {
            if (member.Name == name) {
                found = &member.Value;
            }
        }
    }
    return found;
}

std::size_t RawJson::Count(std::string_view name) const noexcept {
    std::size_t count = 0;
    if (kind_ == Kind::Object) {
        for (const Member& member : members_) {
            count += member.Name == name ? 1 : 0;
        }
    }
    return count;
}

void RawJson::Write(JsonWriter& writer) const {
    switch (kind_) {
    case Kind::Null:
        writer.Null();
        break;
    case Kind::Bool:
        writer.Bool(bool_);
        break;
    case Kind::Number:
        // Raw, because String would quote the number.
        writer.Raw(text_);
        break;
    case Kind::String:
        writer.String(text_);
        break;
    case Kind::Array:
        writer.BeginArray();
        for (const RawJson& element : elements_) {
            element.Write(writer);
        }
        writer.EndArray();
        break;
    case Kind::Object:
        writer.BeginObject();
        for (const Member& member : members_) {
            writer.Key(member.Name);
            member.Value.Write(writer);
        }
        writer.EndObject();
        break;
    }
}

std::string RawJson::ToJson() const {
    JsonWriter writer;
    Write(writer);
    return writer.Take();
}

// Compares spelling and order, not meaning: 2 differs from 2.0, and objects with the same members
// in another order differ.
bool operator==(const RawJson& a, const RawJson& b) {
    return a.kind_ == b.kind_ && a.bool_ == b.bool_ && a.text_ == b.text_ && a.elements_ == b.elements_ &&
           a.members_ == b.members_;
}

} // namespace Tovra::Bridge::Protocol
