#pragma once

#include "Admin/RelaySeam.hpp"
#include "Platform/Clock.hpp"
#include "Storage/SnapshotFile.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Pairing {
class PairingStore;
}

namespace Tovra::Bridge::Relay {

using Admin::RelayTargetState;

// The start of the extension id of a browser reached through a relay: "relay:" + relay id.
inline constexpr std::string_view RelayPrefix = "relay:";

// One relay registration the daemon dials to reach one paired browser. An active target always
// has a browser id.
struct RelayTarget {
    std::string RelayId;
    std::string RelayUrl; // the normalised ws or wss origin
    std::optional<std::string> BrowserId;
    RelayTargetState State = RelayTargetState::Pending;
    std::string AddedAt; // UTC, "yyyy-MM-dd'T'HH:mm:ss'Z'": when it was last set pending

    bool operator==(const RelayTarget&) const = default;

    RelayTarget With(RelayTargetState state, std::optional<std::string> browserId) const {
        RelayTarget copy = *this;
        copy.State = state;
        copy.BrowserId = std::move(browserId);
        return copy;
    }
};

// The relay targets by relay id, kept in "relay-targets.json" of the data folder. Every change
// writes the whole file (user-only, atomically) before the new map becomes current, so a failed
// write raises and leaves the store as it was. One mutex serialises changes; readers copy the
// current map. The `Removed` subscribers live on the daemon's loop: they are kept and called there
// only, once per relay id that disappeared, after the change is saved and the mutex released. A
// change made on the loop calls them before it returns; one made on another thread posts the call
// onto the loop.
class RelayTargets : public std::enable_shared_from_this<RelayTargets> {
public:
    using UtcTime = Platform::Clock::UtcTime;
    using RemovedHandler = std::function<void(const std::string& relayId)>;

    static constexpr std::string_view FileName = "relay-targets.json";

    // The store of `dataDir`, whose subscribers live on `loop`; empty, and nothing written, without
    // a file. Raises Storage::InvalidDataError path + " is not a valid relay targets file" (the JSON
    // fault nested), path + ": unsupported relay targets file version" or path + ": invalid or
    // duplicate relay target". A valid file that others may read is written again at once.
    static std::shared_ptr<RelayTargets> Load(const std::filesystem::path& dataDir, boost::asio::any_io_executor loop);

    // Ordered by relay id.
    std::vector<RelayTarget> List() const;
    std::optional<RelayTarget> TryGet(std::string_view relayId) const;
    bool Contains(std::string_view relayId) const;

    // Stores the relay as pending (keeping the browser id of an existing target) and returns it.
    // std::invalid_argument "relay URL must be a ws:// or wss:// origin" or "relayId must be 22
    // base64url characters".
    RelayTarget SetPending(std::string_view relayUrl, std::string_view relayId, UtcTime now);
    // Compare-and-swap of one target: only while the stored target equals `expected`, it becomes
    // `replacement` (none removes it). std::invalid_argument "a target replaces only itself".
    bool Replace(const RelayTarget& expected, const std::optional<RelayTarget>& replacement);
    bool Remove(std::string_view relayId);
    // The relay ids removed, in order.
    std::vector<std::string> RemoveByBrowserId(std::string_view browserId);
    // A browser was paired on this PC: the relay it came through before, and every target bound
    // to it, go. File errors are swallowed.
    void OnLocalPairing(std::string_view browserId, std::optional<std::string_view> previousExtensionId);
    // Start-up: keeps the targets whose relay pairing exists (a pending one becomes active),
    // drops the others, and removes relay pairings without their target.
    void Reconcile(Pairing::PairingStore& pairings);

    // Subscribes to the removals, on the loop; the id serves to unsubscribe.
    std::uint64_t SubscribeRemoved(RemovedHandler handler);
    // Ends a subscription: at once on the loop, else posted onto it. 0 (none) does nothing.
    void UnsubscribeRemoved(std::uint64_t id);

    const std::filesystem::path& Path() const noexcept { return file_.Path(); }

    using Map = std::map<std::string, RelayTarget, std::less<>>;

private:
    RelayTargets(std::filesystem::path path, boost::asio::any_io_executor loop);

    // Under the file's mutex: writes `next` and makes it current.
    void Save(Map next);
    void RaiseRemoved(const std::vector<std::string>& relayIds);

    Storage::SnapshotFile<Map> file_;

    const boost::asio::any_io_executor loop_;
    // The subscribers: touched on the loop only.
    std::map<std::uint64_t, RemovedHandler> handlers_;
    std::uint64_t nextHandler_ = 1;
};

} // namespace Tovra::Bridge::Relay
