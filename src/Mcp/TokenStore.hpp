#pragma once

#include "Platform/Clock.hpp"
#include "Storage/SnapshotFile.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Mcp {

// One MCP token as stored: never the token itself, only its digest.
struct TokenRecord {
    std::string Name;
    std::string Sha256;                 // 64 lower-case hex digits of SHA-256 of the token text
    std::string CreatedAt;              // UTC, "yyyy-MM-dd'T'HH:mm:ss'Z'": created or last replaced
    std::optional<std::string> RelayId; // the relay a relay-scoped token is bound to

    bool operator==(const TokenRecord&) const = default;
};

// The content of "tokens.json".
struct TokenFile {
    std::int32_t Version = 1; // 2 when any record has a relay id, else 1
    std::vector<TokenRecord> Tokens;

    bool operator==(const TokenFile&) const = default;
};

// The MCP tokens by name, kept in "tokens.json" of the data folder. A token is shown once, when
// it is created; the store keeps and compares SHA-256 digests only. A token is unscoped (an agent
// on this PC) or relay-scoped: named ScopedName(relayId), at most one per relay, and able to
// reach only the browser behind that relay.
//
// One mutex guards every change and the snapshot reference. A change builds the new records,
// writes the whole file through SecureFile, and only then swaps the immutable snapshot, so a
// failed write leaves the old file and the old snapshot in force. Readers copy the snapshot
// reference under the mutex and read without it.
class TokenStore {
public:
    enum class CreateOutcome { Created, InvalidName, NameTaken };
    struct CreateResult {
        CreateOutcome Outcome = CreateOutcome::InvalidName;
        // The new token (32 random bytes, unpadded base64url) when Created, else empty. A secret:
        // hand it to the user once and wipe it (OPENSSL_cleanse).
        std::string Token;
    };

    enum class ReplaceOutcome { Done, Conflict };

    struct ListEntry {
        std::string Name;
        std::string CreatedAt;
        bool operator==(const ListEntry&) const = default;
    };

    struct Match {
        std::string Name;
        std::optional<std::string> RelayId;
        bool operator==(const Match&) const = default;
    };

    static constexpr std::string_view FileName = "tokens.json";

    // The store of "tokens.json" in `dataDir`; an empty store when there is no file (nothing is
    // written then). A file that is not JSON of the file's shape raises Hosting::InvalidDataError
    // path + " is not a valid tokens file" (the JSON error nested); one whose content breaks the
    // rules raises path + ": invalid tokens file". A valid file that is not user-only is written
    // again at once, same records in the same order. File-system errors pass through.
    static std::unique_ptr<TokenStore> Load(const std::filesystem::path& dataDir);

    // Makes a new unscoped token named `name`. InvalidName when the name does not match the name
    // pattern; NameTaken when that name exists and `rotate` is false or the existing token is
    // relay-scoped. With `rotate` the old token of that name stops working at once.
    CreateResult Create(std::string_view name, bool rotate, Platform::Clock::UtcTime now);

    // Registers the relay-scoped token of `relayId` by its digest, replacing an earlier token of
    // that relay. Done without a write when that digest is already this relay's. Throws
    // std::invalid_argument "not a relayId" / "not a lower-case hex SHA-256".
    ReplaceOutcome ReplaceScoped(std::string_view relayId, std::string_view sha256, Platform::Clock::UtcTime now);

    // Whether ReplaceScoped would answer Conflict: the digest belongs to another relay or to an
    // unscoped token, or the relay's scoped name is held by a token not scoped to it.
    bool WouldConflict(std::string_view relayId, std::string_view sha256) const;

    // True when the token of that exact name existed and is removed.
    bool Revoke(std::string_view name);
    // True when tokens scoped to that relay existed and are removed.
    bool RevokeByRelayId(std::string_view relayId);
    // Removes every relay-scoped token whose relay fails `hasTarget`, which runs under the store's
    // mutex; returns how many. Throws std::invalid_argument "hasTarget is required" when empty.
    std::size_t RevokeOrphans(const std::function<bool(std::string_view relayId)>& hasTarget);

    // (name, createdAt) of every token: file order until the first change, then by name.
    std::vector<ListEntry> List() const;

    // The token a caller presented, looked up by digest; with `relayOnly` only relay-scoped
    // tokens count. Text that is not canonical unpadded base64url of 32 bytes is not found.
    std::optional<Match> Find(std::optional<std::string_view> token, bool relayOnly) const;

    // "r-" and the first 32 hex digits of SHA-256 of the relay id.
    static std::string ScopedName(std::string_view relayId);
    // 64 lower-case hex digits of SHA-256 of the text's UTF-8 bytes.
    static std::string Hash(std::string_view text);

    const std::filesystem::path& Path() const noexcept { return file_.Path(); }

    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;
    ~TokenStore();

private:
    struct Snapshot;

    explicit TokenStore(std::filesystem::path path, std::shared_ptr<const Snapshot> initial);

    // Under the file's mutex: sorts when asked, writes the file, then swaps the snapshot.
    void Write(std::vector<TokenRecord> records, bool sortByName);

    Storage::SnapshotFile<Snapshot> file_;
};

} // namespace Tovra::Bridge::Mcp
