#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Tovra::Bridge::Admin {

// The answers of the admin routes. The command line and the native host read their JSON forms
// (AdminJson): every member always written, in declaration order, an absent value as null.

struct StatusAnswer {
    std::int64_t ProtocolVersion = 0;
    std::int64_t WsPort = 0;
    std::int64_t HttpPort = 0;
    bool operator==(const StatusAnswer&) const = default;
};

struct StoppingAnswer {
    bool Stopping = true;
    bool operator==(const StoppingAnswer&) const = default;
};

struct PairedAnswer {
    std::string BrowserId;
    std::string Fingerprint;
    bool operator==(const PairedAnswer&) const = default;
};

struct RelayPairedAnswer {
    std::string BrowserId;
    std::string Fingerprint;
    std::string RelayId;
    bool operator==(const RelayPairedAnswer&) const = default;
};

struct RelayTargetView {
    std::string RelayId;
    std::string RelayUrl;
    std::optional<std::string> BrowserId;
    std::string State; // "pending", "active" or "rejected"
    bool Connected = false;
    std::optional<std::string> BlockedUntil; // UTC, "yyyy-MM-dd'T'HH:mm:ss'Z'"
    bool operator==(const RelayTargetView&) const = default;
};

struct RelayTargetsAnswer {
    std::vector<RelayTargetView> Targets;
    bool operator==(const RelayTargetsAnswer&) const = default;
};

struct RemovedAnswer {
    std::string Removed;
    bool operator==(const RemovedAnswer&) const = default;
};

// Holds secrets: written once into the answer, then wiped with the rest of the answer.
struct NativePairAnswer {
    std::string PairingSecret;
    std::string BridgeId;
    std::string Fingerprint;
    std::string McpToken;
    bool operator==(const NativePairAnswer&) const = default;
};

struct UnpairedAnswer {
    std::string Unpaired;
    bool operator==(const UnpairedAnswer&) const = default;
};

// Holds a secret: the token is shown in this answer only.
struct TokenCreatedAnswer {
    std::string Name;
    std::string Token;
    bool operator==(const TokenCreatedAnswer&) const = default;
};

struct TokenView {
    std::string Name;
    std::string CreatedAt;
    bool operator==(const TokenView&) const = default;
};

struct TokensAnswer {
    std::vector<TokenView> Tokens;
    bool operator==(const TokensAnswer&) const = default;
};

struct RevokedAnswer {
    std::string Revoked;
    bool operator==(const RevokedAnswer&) const = default;
};

struct UploadDirAnswer {
    std::optional<std::string> Path;
    bool operator==(const UploadDirAnswer&) const = default;
};

struct HostedAddedAnswer {
    std::string BrowserId;
    bool operator==(const HostedAddedAnswer&) const = default;
};

struct RotatedAnswer {
    std::string Rotated;
    bool operator==(const RotatedAnswer&) const = default;
};

} // namespace Tovra::Bridge::Admin
