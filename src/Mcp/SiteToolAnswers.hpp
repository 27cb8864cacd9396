#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Protocol/RawJson.hpp"
#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Mcp {

// The answers of the tools a page declares for agents: the list of those tools and the answer of
// one call. What the page sends is its own text: a schema or an output that does not read as JSON
// within the depth limits (or repeats a member name) is left out or passed on as a string, never
// written half.
class SiteToolAnswers {
public:
    // A schema deeper than this is not listed.
    static constexpr int MaxSchemaDepth = 61;
    // An output deeper than this is passed on as its text.
    static constexpr int MaxOutputDepth = 63;

    // {"tools":[{name, description, inputSchema?, readOnly?, consequential?, untrustedContent?}],
    // "truncated":true only when the page has more}.
    static std::string List(const Protocol::SiteToolsResult& reply);
    // {status, output?, tooLarge?, message?}: the output as JSON, or as a string when it is none.
    static std::string Call(const Protocol::SiteToolResult& reply);
    // The call answer with the given output (written only when `hasOutput`).
    static std::string Shape(const Protocol::SiteToolResult& reply, const Protocol::RawJson* output, bool hasOutput);
    // The schema when it reads as one JSON object; nothing otherwise.
    static std::optional<Protocol::RawJson> Schema(std::string_view text);
};

} // namespace Tovra::Bridge::Mcp
