#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Config {

// The product version the daemon announces (MCP server version, READY's bridgeVersion,
// the `version` verb), split from the text embedded at build time at its first "+".
struct BridgeVersion {
    std::string Version;
    std::optional<std::string> Build;

    // The version of this program.
    static const BridgeVersion& Current();
    // "1.2.3+abc" gives 1.2.3 and abc; an empty part after "+" gives no build; no text gives 0.0.0.
    static BridgeVersion Parse(std::optional<std::string_view> embedded);
};

} // namespace Tovra::Bridge::Config
