#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/json/storage_ptr.hpp>

namespace Tovra::Bridge::Protocol::Json {

// Reads one JSON document under the protocol's strict settings: no comments, no trailing
// commas, at most 64 levels of nesting, well-formed UTF-8, nothing but white space around
// the one value. Repeated member names are accepted; the last one counts.
// On failure returns nothing and sets `errorKind` to a short name of the failure. The value's
// nodes come from `storage` (the heap when it is empty), which must outlive the value.
std::optional<boost::json::value> ParseStrict(std::string_view text, std::string& errorKind,
                                              boost::json::storage_ptr storage = {});

// True when the text of a well-formed JSON document holds a null token anywhere, also
// inside a member that a later duplicate shadows (which a parsed tree no longer shows).
bool ContainsNullToken(std::string_view text) noexcept;

// Binding helpers of the generated readers; each throws JsonError on a value of the
// wrong kind (a null for a required member included).
std::string ReadString(const boost::json::value& v, std::string_view member);
std::int64_t ReadInt(const boost::json::value& v, std::string_view member);
bool ReadBool(const boost::json::value& v, std::string_view member);
const boost::json::object& ReadObject(const boost::json::value& v, std::string_view member);
const boost::json::array& ReadArray(const boost::json::value& v, std::string_view member);
[[noreturn]] void UnknownMember(std::string_view key);
[[noreturn]] void MissingMember(std::string_view member);

} // namespace Tovra::Bridge::Protocol::Json
