/*
 * Keeps the paired browsers in a JSON file and, in memory, as an immutable snapshot sorted by
 * browser id. Readers take the current snapshot and work on that one state even while a change is
 * under way. A change holds the file's mutex, builds a complete new map from the current one, and
 * passes the text and the new snapshot on together through Save. Load checks the records before
 * they become the first filled snapshot. Secrets are held as base64url text and decoded again for
 * each TryGet.
 */
#include "Pairing/PairingStore.hpp"

#include "Storage/InvalidDataError.hpp"
#include "Storage/SecureFile.hpp"
#include "Storage/StateFileJson.hpp"
#include "Storage/StoredTime.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/JsonError.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Protocol/SecretWipe.hpp"

#include <array>
#include <exception>
#include <map>
#include <stdexcept>
#include <utility>

namespace Tovra::Bridge::Pairing {

namespace {

namespace fs = std::filesystem;
using Storage::StateFileJson;
using Record = PairingStore::PairingRecord;
using Value = StateFileJson::Value;

constexpr std::size_t SecretSize = Protocol::AuthCrypto::SecretSize;
// Must list the members that serialise writes; one written there but absent here would be refused
// as undeclared on the next load.
constexpr std::array<std::string_view, 4> RecordMembers{"browserInstanceId", "secret", "extensionId", "pairedAt"};

// A JSON null element stays visible as nothing.
using ReadFile = StateFileJson::VersionedList<std::optional<Record>>;

std::optional<Record> readPairing(const Value& item) {
    if (item.IsNull()) {
        return std::nullopt;
    }
    const Value& entry = StateFileJson::AsObject(item, "pairings[]");
    StateFileJson::RefuseUndeclared(entry, RecordMembers);
    return Record{StateFileJson::RequiredString(entry, "browserInstanceId"),
                  StateFileJson::RequiredString(entry, "secret"), StateFileJson::RequiredString(entry, "extensionId"),
                  StateFileJson::RequiredString(entry, "pairedAt")};
}

// Nothing for a document that is JSON null.
std::optional<ReadFile> readPairingFile(const Value& root) {
    return StateFileJson::ReadVersionedList(root, "pairings", readPairing);
}

// Decodes only to learn whether the text is a secret of the right size, then wipes the decoded
// bytes at once.
bool decodesToSecret(std::string_view text) {
    auto bytes = Protocol::AuthCrypto::TryDecodeBase64Url(text, SecretSize);
    if (!bytes) {
        return false;
    }
    Protocol::Wipe(*bytes);
    return true;
}

std::string serialise(const PairingStore::PairingFile& file) {
    Protocol::JsonWriter json(Protocol::JsonWriter::Style{.Indented = true, .NewLine = "\r\n"});
    json.BeginObject();
    json.Key("version");
    json.Int(file.Version);
    json.Key("pairings");
    json.BeginArray();
    for (const Record& record : file.Pairings) {
        json.BeginObject();
        json.Key("browserInstanceId");
        json.String(record.BrowserInstanceId);
        json.Key("secret");
        json.String(record.Secret);
        json.Key("extensionId");
        json.String(record.ExtensionId);
        json.Key("pairedAt");
        json.String(record.PairedAt);
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    return json.Take();
}

} // namespace

// One immutable map of the pairings. The secrets it holds are wiped when the last reader lets
// go of it.
struct PairingStore::Snapshot {
    // The transparent comparator lets find take a string_view without building a string for each
    // lookup.
    std::map<std::string, Record, std::less<>> ById;

    Snapshot() = default;
    explicit Snapshot(std::map<std::string, Record, std::less<>> byId) : ById(std::move(byId)) {}
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() {
        // The records can be changed here although the store shares the snapshot as const, because
        // constness no longer applies once destruction has begun.
        for (auto& [id, record] : ById) {
            Protocol::Wipe(record.Secret);
        }
    }

    const Record* find(std::string_view id) const {
        const auto it = ById.find(id);
        return it == ById.end() ? nullptr : &it->second;
    }

    // The file's text, ordered by instance id.
    std::string Serialise() const {
        PairingFile file;
        // Load accepts no other version, so a new format needs a change in both places.
        file.Version = 1;
        file.Pairings.reserve(ById.size());
        for (const auto& [id, record] : ById) {
            file.Pairings.push_back(record);
        }
        std::string text = serialise(file);
        // These are copies made for writing, which the snapshot's own destructor does not reach.
        for (Record& record : file.Pairings) {
            Protocol::Wipe(record.Secret);
        }
        return text;
    }
};

// Starts with an empty snapshot, so readers find a valid object even when Load has nothing to
// adopt.
PairingStore::PairingStore(fs::path path) : file_(std::move(path), std::make_shared<const Snapshot>()) {}

PairingStore::~PairingStore() = default;

std::unique_ptr<PairingStore> PairingStore::Load(const fs::path& dataDirectory) {
    auto store = std::unique_ptr<PairingStore>(new PairingStore(dataDirectory / FileName));
    const fs::path& path = store->file_.Path();
    // The two optionals mean different things. An empty outer one leaves the new store without
    // pairings; an empty inner one is a document that is JSON null, which is refused below like a
    // wrong version.
    std::optional<std::optional<ReadFile>> read = Storage::ReadStateFile(path, "pairings", readPairingFile);
    if (!read) {
        return store;
    }
    std::optional<ReadFile>& file = *read;
    // Whatever happens next, the secrets read from the file are wiped when `file` goes away.
    struct WipeOnExit {
        std::optional<ReadFile>& File;
        ~WipeOnExit() {
            if (File) {
                for (auto& pairing : File->Items) {
                    if (pairing) {
                        Protocol::Wipe(pairing->Secret);
                    }
                }
            }
        }
    } wipeOnExit{file};

    if (!file || file->Version != 1) {
        throw Storage::InvalidDataError(path.string() + ": unsupported pairings file version");
    }
    std::map<std::string, Record, std::less<>> byId;
    for (const auto& pairing : file->Items) {
        // One bad record refuses the whole file. Skipping it would lose that pairing at the next
        // Save, which writes only what the map holds, and of two records with one id only one
        // could be kept.
        if (!pairing || pairing->BrowserInstanceId.empty() || !decodesToSecret(pairing->Secret) ||
            byId.contains(pairing->BrowserInstanceId)) {
            throw Storage::InvalidDataError(path.string() + ": invalid or duplicate pairing entry");
        }
        // The map gets its own copy of the record; the guard above wipes the original, and the
        // snapshot wipes this one.
        byId.emplace(pairing->BrowserInstanceId, *pairing);
    }
    store->file_.Adopt(std::make_shared<const Snapshot>(std::move(byId)),
                       [](const Snapshot& loaded) { return loaded.Serialise(); });
    return store;
}

// Both callers hold the file's mutex, so `next` is built from the state it replaces. The text is
// made in a separate statement because `next` is moved away in the call that follows.
void PairingStore::Save(std::shared_ptr<const Snapshot> next) {
    std::string text = next->Serialise();
    file_.WriteAndSwap(std::move(text), std::move(next));
}

std::optional<PairingStore::Pairing> PairingStore::TryGet(std::string_view browserInstanceId) const {
    // Holding the snapshot keeps `record` valid even if another thread swaps in a new one
    // meanwhile.
    const auto snapshot = file_.Current();
    const Record* record = snapshot->find(browserInstanceId);
    if (record == nullptr) {
        return std::nullopt;
    }
    auto bytes = Protocol::AuthCrypto::TryDecodeBase64Url(record->Secret, SecretSize);
    if (!bytes) {
        return std::nullopt; // every stored secret was checked on load or made here
    }
    return Pairing{SecretBytes(std::move(*bytes)), record->ExtensionId};
}

bool PairingStore::Contains(std::string_view browserInstanceId) const {
    return file_.Current()->find(browserInstanceId) != nullptr;
}

// Copies out the ids in sorted order and leaves the secrets behind.
std::vector<PairingStore::Entry> PairingStore::Entries() const {
    const auto snapshot = file_.Current();
    std::vector<Entry> entries;
    entries.reserve(snapshot->ById.size());
    for (const auto& [id, record] : snapshot->ById) {
        entries.push_back(Entry{id, record.ExtensionId});
    }
    return entries;
}

// Stores a pairing if `allow` agrees to what is there now. Arguments are checked and the record is
// encoded before the lock is taken. On a refusal nothing is written, and the result still names
// the extension that holds the browser id.
PairingStore::AddResult PairingStore::TryAdd(std::string_view browserInstanceId, std::span<const std::uint8_t> secret,
                                             std::string_view extensionId, Platform::Clock::UtcTime pairedAt,
                                             const Allow& allow, bool exclusive) {
    if (!allow) {
        throw std::invalid_argument("allow is required");
    }
    if (browserInstanceId.empty()) {
        throw std::invalid_argument("browserInstanceId is required");
    }
    if (secret.size() != SecretSize) {
        throw std::invalid_argument("secret must be 32 bytes");
    }
    Record record{std::string(browserInstanceId), Protocol::AuthCrypto::EncodeBase64Url(secret),
                  std::string(extensionId), Storage::StoredTime::Format(pairedAt)};
    const Protocol::WipeOnExit wipeSecret(record.Secret);

    std::scoped_lock lock(file_.Mutex());
    AddResult result;
    if (const Record* existing = file_.Locked()->find(browserInstanceId)) {
        result.PreviousExtensionId = existing->ExtensionId;
    }
    const std::optional<std::string_view> previous =
        result.PreviousExtensionId ? std::optional<std::string_view>(*result.PreviousExtensionId) : std::nullopt;
    // Asked under the lock, so no other change can come between this answer and the write.
    if (!allow(previous)) {
        return result;
    }
    std::map<std::string, Record, std::less<>> next;
    for (const auto& [id, other] : file_.Locked()->ById) {
        // The browser's old record is always left out. Given b1 and b2, with b1 under relay:r1,
        // adding b3 under relay:r1 leaves b2 and b3 when exclusive, and all three otherwise. A
        // record dropped by the exclusive rule is not reported in the result.
        if (id == browserInstanceId || (exclusive && other.ExtensionId == extensionId)) {
            continue;
        }
        next.emplace(id, other);
    }
    next.insert_or_assign(record.BrowserInstanceId, record);
    Save(std::make_shared<const Snapshot>(std::move(next)));
    // Reached only when Save has returned; a failed write leaves by exception with no result.
    result.Added = true;
    return result;
}

bool PairingStore::Remove(std::string_view browserInstanceId) {
    return RemoveWhen(browserInstanceId, [](const Record&) { return true; });
}

// The extension id is compared under the same lock as the removal, so a browser that has since
// been paired with another extension keeps its new pairing.
bool PairingStore::RemoveIf(std::string_view browserInstanceId, std::string_view extensionId) {
    return RemoveWhen(browserInstanceId, [&](const Record& existing) { return existing.ExtensionId == extensionId; });
}

bool PairingStore::RemoveWhen(std::string_view browserInstanceId, const std::function<bool(const Record&)>& agrees) {
    std::scoped_lock lock(file_.Mutex());
    const Record* existing = file_.Locked()->find(browserInstanceId);
    // `agrees` is asked only about a record that exists. Without a removal the file is not
    // rewritten.
    if (existing == nullptr || !agrees(*existing)) {
        return false;
    }
    // The current snapshot is shared with readers and cannot be edited, so removal copies every
    // other record into a new map.
    std::map<std::string, Record, std::less<>> next;
    for (const auto& [id, record] : file_.Locked()->ById) {
        if (id != browserInstanceId) {
            next.emplace(id, record);
        }
    }
    Save(std::make_shared<const Snapshot>(std::move(next)));
    return true;
}

} // namespace Tovra::Bridge::Pairing
