#pragma once

// A data folder that holds a browser paired through a relay, as a daemon finds it at start: the
// relay pairing in pairings.json and the relay target in relay-targets.json.

#include "support/StateFiles.hpp"

#include "Pairing/PairingStore.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Testing {

inline void seedRelayBrowser(const std::filesystem::path& dataDir, std::string_view relayId, std::string_view relayUrl,
                             std::string_view browserId, const std::vector<std::uint8_t>& secret,
                             std::string_view state) {
    auto pairings = Pairing::PairingStore::Load(dataDir);
    pairings->TryAdd(
        browserId, secret, "relay:" + std::string(relayId), std::chrono::system_clock::now(),
        [](std::optional<std::string_view>) { return true; }, false);
    writeFile(dataDir / "relay-targets.json",
              R"({"version":1,"targets":[{"relayId":")" + std::string(relayId) + R"(","relayUrl":")" +
                  std::string(relayUrl) + R"(","browserId":")" + std::string(browserId) + R"(","state":")" +
                  std::string(state) + R"(","addedAt":"2025-01-01T00:00:00Z"}]})");
}

} // namespace Tovra::Bridge::Testing
