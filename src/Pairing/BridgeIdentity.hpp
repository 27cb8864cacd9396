#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Pairing {

// The daemon's own lasting name: a bridge id ("bridge-" and 16 characters of a to z and 2 to 7)
// made once per data folder and kept in "bridge.json". Extensions learn it when they pair, and
// people compare its fingerprint.
class BridgeIdentity {
public:
    // The record of "bridge.json": one object with the member "bridgeId", written compact.
    struct IdentityFile {
        std::optional<std::string> BridgeId;
        bool operator==(const IdentityFile&) const = default;
    };

    static constexpr std::string_view FileName = "bridge.json";

    // Reads the identity from "bridge.json" in `dataDirectory`, or makes a new one from 10
    // secure random bytes and writes it through SecureFile when there is no file. Members other
    // than "bridgeId" are ignored. Raises Hosting::InvalidDataError path + " is not a valid
    // bridge identity file" (the JSON error nested) or path + ": invalid bridgeId". An existing
    // file is never rewritten, not even when others can read it: it holds no secret.
    // File-system errors pass through.
    static BridgeIdentity LoadOrCreate(const std::filesystem::path& dataDirectory);

    const std::string& BridgeId() const noexcept { return bridgeId_; }

    bool operator==(const BridgeIdentity&) const = default;

private:
    explicit BridgeIdentity(std::string bridgeId) : bridgeId_(std::move(bridgeId)) {}

    std::string bridgeId_;
};

} // namespace Tovra::Bridge::Pairing
