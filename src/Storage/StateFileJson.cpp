#include "Storage/StateFileJson.hpp"

#include "Platform/FileHandle.hpp"
#include "Protocol/JsonError.hpp"
#include "Protocol/SecretWipe.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace Tovra::Bridge::Storage {

namespace {

namespace fs = std::filesystem;
using Protocol::JsonError;
using Value = StateFileJson::Value;
using Kind = StateFileJson::ValueKind;

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// Builds the document from the parser's events. Containers under construction live on a
// stack; each object level remembers the name of the member whose value comes next.
class Builder {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_array_begin(boost::json::error_code&) { return begin(Kind::Array); }
    bool on_array_end(std::size_t, boost::json::error_code&) { return end(); }
    bool on_object_begin(boost::json::error_code&) { return begin(Kind::Object); }
    bool on_object_end(std::size_t, boost::json::error_code&) { return end(); }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        text_.append(s.data(), s.size());
        Value v;
        v.Kind = Kind::String;
        v.Text = std::move(text_);
        text_.clear();
        return put(std::move(v));
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        key_.append(s.data(), s.size());
        keys_.back() = std::move(key_);
        key_.clear();
        return true;
    }

    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
        Value v;
        v.Kind = Kind::Integer;
        v.Integer = i;
        return put(std::move(v));
    }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) { return other(); }
    bool on_double(double, boost::json::string_view, boost::json::error_code&) { return other(); }
    bool on_bool(bool b, boost::json::error_code&) {
        Value v;
        v.Kind = Kind::Bool;
        v.Bool = b;
        return put(std::move(v));
    }
    bool on_null(boost::json::error_code&) { return put(Value{}); }

    // Comments are refused by the options before they reach the handler.
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

    std::optional<Value> Root;

private:
    bool begin(Kind kind) {
        Value v;
        v.Kind = kind;
        open_.push_back(std::move(v));
        keys_.emplace_back();
        return true;
    }
    bool end() {
        Value done = std::move(open_.back());
        open_.pop_back();
        keys_.pop_back();
        return put(std::move(done));
    }
    bool other() {
        Value v;
        v.Kind = Kind::OtherNumber;
        return put(std::move(v));
    }
    bool put(Value v) {
        if (open_.empty()) {
            Root = std::move(v);
        } else if (open_.back().Kind == Kind::Array) {
            open_.back().Items.push_back(std::move(v));
        } else {
            open_.back().Members.push_back(StateFileJson::Member{std::move(keys_.back()), std::move(v)});
            keys_.back().clear();
        }
        return true;
    }

    std::vector<Value> open_;
    std::vector<std::string> keys_;
    std::string key_;
    std::string text_;
};

std::string quotedName(std::string_view member) { return "'" + std::string(member) + "'"; }

} // namespace

StateFileJson::Value::~Value() {
    if (!Text.empty()) {
        Protocol::Wipe(Text);
    }
}

std::optional<std::string> StateFileJson::ReadFileIfExists(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return std::nullopt;
        }
        throw fs::filesystem_error("reading a state file", path, std::error_code(error, std::generic_category()));
    }
    Platform::FileHandle file(fd, path);
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            Protocol::Wipe(buffer);
            Wipe(content);
            throw fs::filesystem_error("reading a state file", path, std::error_code(error, std::generic_category()));
        }
        if (n == 0) {
            break;
        }
        // Grow by hand so that no unwiped copy of the content is left behind by a reallocation.
        if (content.size() + static_cast<std::size_t>(n) > content.capacity()) {
            std::string larger;
            larger.reserve(2 * (content.size() + static_cast<std::size_t>(n)));
            larger.append(content);
            Wipe(content);
            content = std::move(larger);
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    Protocol::Wipe(buffer);
    return content;
}

StateFileJson::Value StateFileJson::Parse(std::string_view text) {
    if (text.starts_with(ByteOrderMark)) {
        text.remove_prefix(ByteOrderMark.size());
    }
    boost::json::parse_options options;
    options.max_depth = 64;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    boost::json::basic_parser<Builder> parser(options);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        throw JsonError("not a JSON document: " + ec.message());
    }
    if (used != text.size() || !parser.handler().Root) {
        throw JsonError("not a JSON document: extra data after the value");
    }
    return std::move(*parser.handler().Root);
}

void StateFileJson::RefuseUndeclared(const Value& object, std::span<const std::string_view> declared) {
    for (const Member& member : object.Members) {
        bool known = false;
        for (const std::string_view name : declared) {
            known = known || member.Name == name;
        }
        if (!known) {
            throw JsonError("the member " + quotedName(member.Name) + " is not declared by the record");
        }
    }
}

std::vector<const StateFileJson::Value*> StateFileJson::Occurrences(const Value& object, std::string_view name) {
    std::vector<const Value*> found;
    for (const Member& member : object.Members) {
        if (member.Name == name) {
            found.push_back(&member.Content);
        }
    }
    return found;
}

const std::string& StateFileJson::AsString(const Value& value, std::string_view member) {
    if (value.Kind != Kind::String) {
        throw JsonError(quotedName(member) + " must be a JSON string");
    }
    return value.Text;
}

std::int32_t StateFileJson::AsInt32(const Value& value, std::string_view member) {
    if (value.Kind != Kind::Integer || value.Integer < std::numeric_limits<std::int32_t>::min() ||
        value.Integer > std::numeric_limits<std::int32_t>::max()) {
        throw JsonError(quotedName(member) + " must be a 32-bit integer literal");
    }
    return static_cast<std::int32_t>(value.Integer);
}

const StateFileJson::Value& StateFileJson::AsObject(const Value& value, std::string_view member) {
    if (value.Kind != Kind::Object) {
        throw JsonError(quotedName(member) + " must be a JSON object");
    }
    return value;
}

const std::vector<StateFileJson::Value>& StateFileJson::AsArray(const Value& value, std::string_view member) {
    if (value.Kind != Kind::Array) {
        throw JsonError(quotedName(member) + " must be a JSON array");
    }
    return value.Items;
}

void StateFileJson::Missing(std::string_view member) {
    throw JsonError("the required member " + quotedName(member) + " is missing");
}

std::string StateFileJson::RequiredString(const Value& object, std::string_view name) {
    const auto found = Occurrences(object, name);
    if (found.empty()) {
        Missing(name);
    }
    for (const Value* v : found) {
        AsString(*v, name);
    }
    return found.back()->Text;
}

std::optional<std::string> StateFileJson::OptionalString(const Value& object, std::string_view name) {
    std::optional<std::string> result;
    for (const Value* v : Occurrences(object, name)) {
        if (v->Kind == Kind::Null) {
            result.reset();
        } else {
            result = AsString(*v, name);
        }
    }
    return result;
}

void StateFileJson::Wipe(std::string& text) noexcept {
    Protocol::Wipe(text);
    text.clear();
}

} // namespace Tovra::Bridge::Storage
