#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mcp/PageCommands.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Mcp/ToolParamRecords.hpp"
#include "Mcp/ToolRunner.hpp"
#include "Net/McpServer.hpp"
#include "Protocol/RawJson.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"
#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Mcp {

// Device emulation and network rules and conditions of one page, and the report of what is in
// force. The daemon's part: check the arguments, turn decimals into the wire's integer units (and
// back in the answer), keep the headers that must never be set out of the rules, and bound the
// mock bodies. Setting goes in the page's turn; reading goes straight to the page. The tools are
// their steps alone; the runner does the rest.
class TovraEmulationTools {
public:
    static constexpr std::int64_t MaxBodyBytes = 1000000;
    static constexpr std::int64_t MaxBodyBytesPerCall = 4000000;
    static constexpr std::size_t MaxCommandBytes = 12000000;

    explicit TovraEmulationTools(std::shared_ptr<const PageCommands> commands);

    // The declarations of page_emulate, page_network_rules and page_get_overrides.
    static const std::vector<ToolDeclaration>& Declarations();
    // The steps of the same tools, in the same order. page_network_rules checks its record's own
    // rules before it measures the bodies, so a broken record is named first.
    static const std::vector<ToolSteps>& Steps();
    static void Register(const std::shared_ptr<const TovraEmulationTools>& tools, Net::McpServer& server);

    // ---- The argument conversions and checks, in the order the tools run them. Each failure is
    // the argument error with its fixed text.

    // `value` within [min, max] ("<name> must be <min>-<max>" otherwise), taken as a decimal of at
    // most 15 significant digits, times `factor` (a power of ten) exactly, rounded half away from zero.
    static ArgumentResult<std::int64_t> Scaled(double value, double min, double max, std::int64_t factor,
                                               std::string_view name);
    static ArgumentResult<Protocol::EmulatedGeolocation> Wire(const GeolocationArg& geolocation);
    // The rules in order; a null rule or header is nothing.
    static ArgumentResult<std::vector<Protocol::NetworkRule>> Wire(const std::vector<std::optional<RuleArg>>& rules);
    // The mock bodies: at most MaxBodyBytes each (UTF-8 bytes of body, decoded bytes of
    // bodyBase64), MaxBodyBytesPerCall together.
    static ArgumentResult<void> CheckBodies(const std::vector<Protocol::NetworkRule>& rules);
    // The command's wire form holds at most MaxCommandBytes.
    static ArgumentResult<void> CheckSentSize(const Protocol::CmdNetworkRules& command);

    // ---- The answer of all three tools.

    // An OVERRIDES_RESULT as its JSON less "type" and "requestId", with its emulation in decimals.
    static std::string OverridesJson(const Protocol::OverridesResult& reply);
    // The reply's "emulation" object with deviceScalePercent as deviceScaleFactor and the
    // geolocation in degrees, every member in its place.
    static Protocol::RawJson Decimals(const Protocol::RawJson& emulation);
    // `value` / `factor` (a power of ten) as the shortest JSON number that reads back to it.
    static std::string Unscaled(std::int64_t value, std::int64_t factor);

private:
    std::shared_ptr<const PageCommands> commands_;
};

} // namespace Tovra::Bridge::Mcp
