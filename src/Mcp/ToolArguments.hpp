#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Net/McpServer.hpp"
#include "Protocol/RawJson.hpp"

namespace Tovra::Bridge::Mcp {

// The argument filter: checks a call's arguments against the tool's input schema before the tool
// runs, from the arguments as sent (repeated names and number lexemes included). Every fault is
// the invalid-parameters protocol error (-32602), which also serves the tools' own checks.
class ToolArguments {
public:
    // Input schemas by tool name.
    using Schemas = std::map<std::string, Protocol::RawJson, std::less<>>;

    // The invalid-parameters error with `message` as its text, for the caller to throw.
    static Net::McpProtocolError Invalid(const std::string& message);

    // The filter: checks the arguments of a call of a known tool against its input schema (a call
    // without arguments has none); a call of an unknown name goes on unchecked, for the server
    // layer to refuse.
    static Net::McpCallFilter Filter();

    // Checks (name, value) pairs against a JSON Schema object; `prefix` goes before every name in
    // the texts ("" at the top). Throws the invalid-parameters error at the first fault.
    static void Check(const Protocol::RawJson& schema, const std::vector<Protocol::RawJson::Member>& arguments,
                      const std::string& prefix);

    // Whether a value fits a schema "type" member: a name, or an array of names.
    static bool Fits(const Protocol::RawJson& type, const Protocol::RawJson& value);
    static bool FitsName(std::string_view name, const Protocol::RawJson& value);
    // A number lexeme that reads as a signed 64-bit integer: no fraction, no exponent, in range.
    static bool IsInt64Lexeme(std::string_view lexeme);
};

} // namespace Tovra::Bridge::Mcp
