#pragma once

#include "Pairing/SecretBytes.hpp"
#include "Platform/Clock.hpp"
#include "Storage/SnapshotFile.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Pairing {

// The browsers paired with this daemon: per browser instance id the 32-byte secret that the
// extension proves in its handshake, the extension id the pairing is bound to (32 letters a to p
// for a local extension, "relay:" + relay id for a browser behind a relay), and when it was
// paired. The authority on whether a browser may connect.
//
// The pairings live in "pairings.json" of the data folder, written only through SecureFile so
// that only the current user can read the secrets. One mutex serialises every change including
// its file write; a change builds a new map, writes it, and only then makes it current, so a
// failed write leaves the store as it was. Readers take the current map under the mutex and read
// it without.
class PairingStore {
public:
    struct PairingRecord {
        std::string BrowserInstanceId;
        std::string Secret; // 32 bytes, unpadded base64url
        std::string ExtensionId;
        std::string PairedAt; // UTC, "yyyy-MM-dd'T'HH:mm:ss'Z'"
        bool operator==(const PairingRecord&) const = default;
    };

    struct PairingFile {
        std::int32_t Version = 1;
        std::vector<PairingRecord> Pairings; // ordered by BrowserInstanceId (ordinal)
        bool operator==(const PairingFile&) const = default;
    };

    // What TryGet answers: the secret (decoded anew on every call) and the extension id.
    struct Pairing {
        SecretBytes Secret;
        std::string ExtensionId;
    };

    struct Entry {
        std::string BrowserInstanceId;
        std::string ExtensionId;
        bool operator==(const Entry&) const = default;
    };

    // Asked under the store's mutex with the extension id of the existing pairing of the
    // instance id (nothing when there is none): whether it may be replaced.
    using Allow = std::function<bool(std::optional<std::string_view> existingExtensionId)>;

    struct AddResult {
        bool Added = false;
        // The extension id of the pairing that existed before the call, whatever the result.
        std::optional<std::string> PreviousExtensionId;
    };

    static constexpr std::string_view FileName = "pairings.json";

    // The store of "pairings.json" in `dataDirectory`; empty, and nothing written, when there is
    // no file. Raises Hosting::InvalidDataError path + " is not a valid pairings file" (the JSON
    // error nested), path + ": unsupported pairings file version" or path + ": invalid or
    // duplicate pairing entry". A valid file that is not user-only is written again at once
    // (ordered by instance id). File-system errors pass through.
    static std::unique_ptr<PairingStore> Load(const std::filesystem::path& dataDirectory);

    // The pairing of that instance id, or nothing.
    std::optional<Pairing> TryGet(std::string_view browserInstanceId) const;
    bool Contains(std::string_view browserInstanceId) const;
    // (instance id, extension id) of every pairing, in no particular order.
    std::vector<Entry> Entries() const;

    // Stores the pairing when `allow` agrees, replacing an existing pairing of the instance id;
    // with `exclusive` every other pairing bound to the same extension id goes in the same write.
    // Programming errors raise std::invalid_argument: "allow is required", "browserInstanceId is
    // required" (empty), "secret must be 32 bytes". A failed write raises and changes nothing.
    AddResult TryAdd(std::string_view browserInstanceId, std::span<const std::uint8_t> secret,
                     std::string_view extensionId, Platform::Clock::UtcTime pairedAt, const Allow& allow,
                     bool exclusive);

    // True when a pairing of that instance id was removed.
    bool Remove(std::string_view browserInstanceId);
    // True when a pairing of that instance id bound to exactly that extension id was removed.
    bool RemoveIf(std::string_view browserInstanceId, std::string_view extensionId);

    const std::filesystem::path& Path() const noexcept { return file_.Path(); }

    PairingStore(const PairingStore&) = delete;
    PairingStore& operator=(const PairingStore&) = delete;
    ~PairingStore();

private:
    struct Snapshot;

    explicit PairingStore(std::filesystem::path path);

    // Under the file's mutex: writes the file, then makes `next` current.
    void Save(std::shared_ptr<const Snapshot> next);
    // Removes the pairing of `browserInstanceId` when there is one and `agrees` with it.
    bool RemoveWhen(std::string_view browserInstanceId, const std::function<bool(const PairingRecord&)>& agrees);

    Storage::SnapshotFile<Snapshot> file_;
};

} // namespace Tovra::Bridge::Pairing
