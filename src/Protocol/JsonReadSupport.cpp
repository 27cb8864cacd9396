/*
 * Holds the strict parse step and the typed accessors used to bind a parsed tree to records.
 * Syntax errors are reported through a return value, while a value of the wrong kind, an unknown
 * member or a missing one throws JsonError. ContainsNullToken works on the raw text instead of the
 * tree, and relies on that text being well formed.
 */
#include "Protocol/JsonReadSupport.hpp"

#include "Protocol/JsonError.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace Tovra::Bridge::Protocol::Json {

std::optional<boost::json::value> ParseStrict(std::string_view text, std::string& errorKind,
                                              boost::json::storage_ptr storage) {
    boost::json::parse_options options;
    options.max_depth = 64;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    // With an error code passed in, bad syntax or nesting beyond the limit is reported here
    // instead of thrown. errorKind is left untouched on success.
    boost::system::error_code ec;
    boost::json::value root = boost::json::parse(text, ec, std::move(storage), options);
    if (ec) {
        errorKind = "JsonReaderException";
        return std::nullopt;
    }
    return root;
}

// For {"a":null,"a":1} the tree keeps only the 1, but this scan still returns true. A string value
// "null" does not count, because letters inside quotes are skipped.
bool ContainsNullToken(std::string_view text) noexcept {
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i; // the escaped character cannot end the string
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == 'n') {
            return true; // outside strings, only the null literal starts with 'n'
        }
    }
    return false;
}

std::string ReadString(const boost::json::value& v, std::string_view member) {
    if (!v.is_string()) throw JsonError(std::string(member) + " must be a JSON string");
    const auto& s = v.get_string();
    return std::string(s.data(), s.size());
}

std::int64_t ReadInt(const boost::json::value& v, std::string_view member) {
    // Only a plain integer literal within the signed 64-bit range arrives as int64:
    // fractions and exponents arrive as double, larger values as uint64.
    if (!v.is_int64()) throw JsonError(std::string(member) + " must be a 64-bit integer literal");
    return v.get_int64();
}

bool ReadBool(const boost::json::value& v, std::string_view member) {
    if (!v.is_bool()) throw JsonError(std::string(member) + " must be true or false");
    return v.get_bool();
}

// The reference points into v, here and in ReadArray, so it is valid only while that value lives
// unchanged.
const boost::json::object& ReadObject(const boost::json::value& v, std::string_view member) {
    if (!v.is_object()) throw JsonError(std::string(member) + " must be a JSON object");
    return v.get_object();
}

const boost::json::array& ReadArray(const boost::json::value& v, std::string_view member) {
    if (!v.is_array()) throw JsonError(std::string(member) + " must be a JSON array");
    return v.get_array();
}

void UnknownMember(std::string_view key) {
    throw JsonError("the member '" + std::string(key) + "' is not declared by the record");
}

void MissingMember(std::string_view member) {
    throw JsonError("the required member '" + std::string(member) + "' is missing");
}

} // namespace Tovra::Bridge::Protocol::Json
