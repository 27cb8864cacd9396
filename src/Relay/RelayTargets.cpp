/*
 * Holds the relay targets as an immutable map behind a state file and keeps them in step with the
 * pairings and the subscribers. Loading reads the file strictly and refuses it whole on one bad
 * entry. A change copies the current map under the file's mutex, edits the copy and passes it to
 * Save, so readers go on with the old map meanwhile. Ids that disappeared are announced through
 * the loop's executor once the lock is gone.
 */
#include "Relay/RelayTargets.hpp"

#include "Pairing/PairingStore.hpp"
#include "Protocol/JsonError.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Protocol/RelayAddress.hpp"
#include "Storage/InvalidDataError.hpp"
#include "Storage/StateFileJson.hpp"
#include "Storage/StoredTime.hpp"

#include <boost/asio/dispatch.hpp>

#include <array>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Tovra::Bridge::Relay {

namespace {

namespace fs = std::filesystem;
using Storage::StateFileJson;
using Value = StateFileJson::Value;

// The names handed to RefuseUndeclared. A new member has to be added here, in readTarget and in
// serialise together, or the next start would not accept a file this code wrote.
constexpr std::array<std::string_view, 5> TargetMembers{"relayId", "relayUrl", "browserId", "state", "addedAt"};

// The texts have to match readState. A state without its own case is written as "pending" and
// would come back as that after a restart.
std::string_view stateText(RelayTargetState state) {
    switch (state) {
    case RelayTargetState::Active:
        return "active";
    case RelayTargetState::Rejected:
        return "rejected";
    default:
        return "pending";
    }
}

// The match is exact: "Active" raises just as an unknown word does.
RelayTargetState readState(const std::string& text) {
    if (text == "pending") return RelayTargetState::Pending;
    if (text == "active") return RelayTargetState::Active;
    if (text == "rejected") return RelayTargetState::Rejected;
    throw Protocol::JsonError("state: not pending, active or rejected");
}

// A null element stays visible (as nothing): the content check refuses it.
std::optional<RelayTarget> readTarget(const Value& value) {
    if (value.IsNull()) return std::nullopt;
    const Value& object = StateFileJson::AsObject(value, "targets[]");
    StateFileJson::RefuseUndeclared(object, TargetMembers);
    RelayTarget target;
    target.RelayId = StateFileJson::RequiredString(object, "relayId");
    target.RelayUrl = StateFileJson::RequiredString(object, "relayUrl");
    // Required, though it may be null.
    if (StateFileJson::Occurrences(object, "browserId").empty()) StateFileJson::Missing("browserId");
    target.BrowserId = StateFileJson::OptionalString(object, "browserId");
    target.State = readState(StateFileJson::RequiredString(object, "state"));
    target.AddedAt = StateFileJson::RequiredString(object, "addedAt");
    return target;
}

using ReadFile = StateFileJson::VersionedList<std::optional<RelayTarget>>;

// An empty result reaches Load as an unsupported version, like a version other than 1.
std::optional<ReadFile> readTargetsFile(const Value& root) {
    return StateFileJson::ReadVersionedList(root, "targets", readTarget);
}

// True only when normalising changes nothing, which holds for what SetPending stores. A URL that
// cannot be normalised gives false.
bool isNormalised(const std::string& url) {
    const auto normal = Protocol::RelayAddress::NormalizeUrl(url);
    return normal && *normal == url;
}

std::string serialise(const RelayTargets::Map& targets) {
    Protocol::JsonWriter json(Protocol::JsonWriter::Style{.Indented = true, .NewLine = "\r\n", .AsciiOnly = true});
    json.BeginObject();
    json.Key("version");
    // Load accepts this number only, so both places change together.
    json.Int(1);
    json.Key("targets");
    json.BeginArray();
    for (const auto& [relayId, target] : targets) {
        json.BeginObject();
        json.Key("relayId");
        json.String(target.RelayId);
        json.Key("relayUrl");
        json.String(target.RelayUrl);
        json.Key("browserId");
        // The member is written even without a value, because readTarget does not take an entry
        // that leaves it out.
        if (target.BrowserId) {
            json.String(*target.BrowserId);
        } else {
            json.Null();
        }
        json.Key("state");
        json.String(stateText(target.State));
        json.Key("addedAt");
        json.String(target.AddedAt);
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    return json.Take();
}

} // namespace

RelayTargets::RelayTargets(fs::path path, boost::asio::any_io_executor loop)
    : file_(std::move(path), std::make_shared<const Map>()), loop_(std::move(loop)) {}

std::shared_ptr<RelayTargets> RelayTargets::Load(const fs::path& dataDir, boost::asio::any_io_executor loop) {
    fs::path path = dataDir / FileName;
    // The store has to be owned by a shared_ptr, since the calls put onto the loop hold it through
    // weak_from_this.
    auto store = std::shared_ptr<RelayTargets>(new RelayTargets(path, std::move(loop)));
    auto file = Storage::ReadStateFile(path, "relay targets", readTargetsFile);
    if (!file) return store;
    if (!*file || (*file)->Version != 1) {
        throw Storage::InvalidDataError(path.string() + ": unsupported relay targets file version");
    }
    Map targets;
    for (const auto& entry : (*file)->Items) {
        // The order matters: the null test guards the dereferences after it, and emplace comes
        // last because it inserts. With two entries for one relay id, the first goes in, the
        // second's emplace reports false and the file is refused.
        if (!entry || !Protocol::RelayAddress::IsRelayId(entry->RelayId) || !isNormalised(entry->RelayUrl) ||
            (entry->State == RelayTargetState::Active && !entry->BrowserId) ||
            !targets.emplace(entry->RelayId, *entry).second) {
            throw Storage::InvalidDataError(path.string() + ": invalid or duplicate relay target");
        }
    }
    store->file_.Adopt(std::make_shared<const Map>(std::move(targets)),
                       [](const Map& loaded) { return serialise(loaded); });
    return store;
}

std::vector<RelayTarget> RelayTargets::List() const {
    // The local pointer keeps this map alive during the loop, even when a change on another thread
    // swaps in a new one.
    const auto current = file_.Current();
    std::vector<RelayTarget> targets;
    targets.reserve(current->size());
    for (const auto& [relayId, target] : *current) targets.push_back(target);
    return targets;
}

std::optional<RelayTarget> RelayTargets::TryGet(std::string_view relayId) const {
    const auto current = file_.Current();
    const auto found = current->find(relayId);
    if (found == current->end()) return std::nullopt;
    return found->second;
}

bool RelayTargets::Contains(std::string_view relayId) const { return file_.Current()->contains(relayId); }

void RelayTargets::Save(Map next) {
    // The text is made first, because the next line moves the map away.
    std::string text = serialise(next);
    file_.WriteAndSwap(std::move(text), std::make_shared<const Map>(std::move(next)));
}

RelayTarget RelayTargets::SetPending(std::string_view relayUrl, std::string_view relayId, UtcTime now) {
    const auto normal = Protocol::RelayAddress::NormalizeUrl(relayUrl);
    if (!normal) throw std::invalid_argument("relay URL must be a ws:// or wss:// origin");
    if (!Protocol::RelayAddress::IsRelayId(relayId))
        throw std::invalid_argument("relayId must be 22 base64url characters");
    // Both arguments are checked by now, so a bad one raises before the lock and changes nothing.
    std::scoped_lock lock(file_.Mutex());
    Map next = *file_.Locked();
    RelayTarget target{std::string(relayId), *normal, std::nullopt, RelayTargetState::Pending,
                       Storage::StoredTime::Format(now)};
    // A known relay gets a new URL, time and state but keeps its browser id, so RemoveByBrowserId
    // still finds it while it is pending.
    if (const auto found = next.find(relayId); found != next.end()) target.BrowserId = found->second.BrowserId;
    next.insert_or_assign(target.RelayId, target);
    Save(std::move(next));
    return target;
}

bool RelayTargets::Replace(const RelayTarget& expected, const std::optional<RelayTarget>& replacement) {
    // The relay id is the map's key; another id in the replacement would leave the target under
    // the wrong key.
    if (replacement && replacement->RelayId != expected.RelayId) {
        throw std::invalid_argument("a target replaces only itself");
    }
    {
        std::scoped_lock lock(file_.Mutex());
        Map next = *file_.Locked();
        const auto found = next.find(expected.RelayId);
        // The comparison covers all fields. A caller that read the target as pending gets false,
        // and nothing is written, if it has become rejected since.
        if (found == next.end() || found->second != expected) return false;
        if (replacement) {
            found->second = *replacement;
        } else {
            next.erase(found);
        }
        Save(std::move(next));
    }
    // On the loop the handlers run inside this call, and one that changes the store needs the
    // mutex, so the block above has to end first. A replacement announces nothing, as the relay id
    // stays.
    if (!replacement) RaiseRemoved({expected.RelayId});
    return true;
}

bool RelayTargets::Remove(std::string_view relayId) {
    {
        std::scoped_lock lock(file_.Mutex());
        Map next = *file_.Locked();
        const auto found = next.find(relayId);
        if (found == next.end()) return false;
        next.erase(found);
        Save(std::move(next));
    }
    RaiseRemoved({std::string(relayId)});
    return true;
}

std::vector<std::string> RelayTargets::RemoveByBrowserId(std::string_view browserId) {
    std::vector<std::string> removed;
    {
        std::scoped_lock lock(file_.Mutex());
        Map next = *file_.Locked();
        for (auto it = next.begin(); it != next.end();) {
            // A target without a browser id equals no text, so it is never removed here.
            if (it->second.BrowserId == browserId) {
                // The key is copied before the erase destroys it.
                removed.push_back(it->first);
                it = next.erase(it);
            } else {
                ++it;
            }
        }
        if (removed.empty()) return removed;
        Save(std::move(next));
    }
    RaiseRemoved(removed);
    return removed;
}

void RelayTargets::OnLocalPairing(std::string_view browserId, std::optional<std::string_view> previousExtensionId) {
    try {
        // The prefix has six characters, so what follows them is the bare relay id. The two
        // removals save separately: when the first fails to write, the second is skipped.
        if (previousExtensionId && previousExtensionId->starts_with(RelayPrefix)) {
            Remove(previousExtensionId->substr(RelayPrefix.size()));
        }
        RemoveByBrowserId(browserId);
    } catch (const std::system_error&) {
        // The local pairing stands; a target left behind is dropped by the next start's reconcile.
    }
}

void RelayTargets::Reconcile(Pairing::PairingStore& pairings) {
    std::vector<Pairing::PairingStore::Entry> relayPairings;
    for (auto& entry : pairings.Entries()) {
        if (entry.ExtensionId.starts_with(RelayPrefix)) relayPairings.push_back(std::move(entry));
    }
    std::vector<std::string> dropped;
    Map kept;
    {
        std::scoped_lock lock(file_.Mutex());
        const Map& current = *file_.Locked();
        bool changed = false;
        for (const auto& [relayId, target] : current) {
            const std::string extensionId = std::string(RelayPrefix) + relayId;
            const Pairing::PairingStore::Entry* match = nullptr;
            // An exact browser match wins, else the first pairing of this relay serves. For a
            // target bound to B2 with pairings for B1 and B2, B1 is held as the fallback until B2
            // replaces it; the last pass then removes B1's pairing.
            for (const auto& pairing : relayPairings) {
                if (pairing.ExtensionId != extensionId) continue;
                if (pairing.BrowserInstanceId == target.BrowserId) {
                    match = &pairing;
                    break;
                }
                if (match == nullptr) match = &pairing;
            }
            if (match == nullptr) {
                dropped.push_back(relayId);
                changed = true;
                continue;
            }
            // Only a pending target moves on. A rejected one stays rejected, though its browser id
            // still follows the pairing.
            const auto state = target.State == RelayTargetState::Pending ? RelayTargetState::Active : target.State;
            RelayTarget settled = target.With(state, match->BrowserInstanceId);
            changed = changed || settled != target;
            kept.emplace(relayId, std::move(settled));
        }
        // Save gets a copy because the pass below reads the kept targets. A failed write raises
        // here, before any pairing is removed.
        if (changed) Save(kept);
    }
    for (const auto& pairing : relayPairings) {
        const auto relayId = std::string_view(pairing.ExtensionId).substr(RelayPrefix.size());
        const auto target = kept.find(relayId);
        if (target == kept.end() || target->second.BrowserId != pairing.BrowserInstanceId) {
            pairings.RemoveIf(pairing.BrowserInstanceId, pairing.ExtensionId);
        }
    }
    RaiseRemoved(dropped);
}

std::uint64_t RelayTargets::SubscribeRemoved(RemovedHandler handler) {
    // Ids start at 1, which leaves 0 free to mean no subscription.
    const auto id = nextHandler_++;
    handlers_.emplace(id, std::move(handler));
    return id;
}

void RelayTargets::UnsubscribeRemoved(std::uint64_t id) {
    if (id == 0) return;
    // The weak pointer lets a posted call find the store gone and do nothing.
    boost::asio::dispatch(loop_, [weak = weak_from_this(), id] {
        if (const auto self = weak.lock()) self->handlers_.erase(id);
    });
}

void RelayTargets::RaiseRemoved(const std::vector<std::string>& relayIds) {
    if (relayIds.empty()) return;
    // The ids are captured by value, since a posted call may run after the caller's vector is
    // gone.
    boost::asio::dispatch(loop_, [weak = weak_from_this(), relayIds] {
        const auto self = weak.lock();
        if (!self) return;
        // A subscriber may unsubscribe while it is called: the calls go to the subscribers of now.
        std::vector<RemovedHandler> handlers;
        handlers.reserve(self->handlers_.size());
        for (const auto& [id, handler] : self->handlers_) handlers.push_back(handler);
        // Each id goes to all handlers before the next id. The list is a copy, so a handler
        // unsubscribed during these calls still gets the remaining ids.
        for (const auto& relayId : relayIds) {
            for (const auto& handler : handlers) handler(relayId);
        }
    });
}

} // namespace Tovra::Bridge::Relay
