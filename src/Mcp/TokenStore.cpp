/*
 * Stores access tokens as SHA-256 digests in a state file, mirrored by an immutable in-memory
 * snapshot. Readers take the current snapshot, while each change holds the file's mutex, builds a
 * complete new record list and passes it to Write, which saves it and swaps the snapshot. Records
 * are either plain, managed by name through Create, or bound to a relay id through ReplaceScoped.
 * The token text itself leaves the store once, in the result of Create.
 */
#include "Mcp/TokenStore.hpp"

#include "Storage/IdentifierPatterns.hpp"
#include "Storage/InvalidDataError.hpp"
#include "Storage/SecureFile.hpp"
#include "Storage/StateFileJson.hpp"
#include "Storage/StoredTime.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/JsonError.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Protocol/RelayAddress.hpp"
#include "Protocol/SecretWipe.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace Tovra::Bridge::Mcp {

namespace {

namespace fs = std::filesystem;
using Storage::IdentifierPatterns;
using Storage::StateFileJson;
using Value = StateFileJson::Value;

constexpr std::size_t TokenBytes = 32;
constexpr std::string_view ScopedPrefix = "r-";
constexpr std::size_t ScopedHexDigits = 32;

// Digests are compared in fixed time: a lookup must not tell how much of a stored digest a
// presented token's digest shares.
struct DigestEqual {
    // The early exit on length gives nothing away, as every SHA-256 digest in hex has the same
    // length.
    bool operator()(const std::string& a, const std::string& b) const noexcept {
        return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }
};

// --- reading "tokens.json" ---------------------------------------------------------------

constexpr std::array<std::string_view, 4> RecordMembers{"name", "sha256", "createdAt", "relayId"};

// A null element of the list stays visible (as nothing): the content check refuses it.
std::optional<TokenRecord> readRecord(const Value& value) {
    if (value.IsNull()) {
        return std::nullopt;
    }
    const Value& object = StateFileJson::AsObject(value, "tokens[]");
    StateFileJson::RefuseUndeclared(object, RecordMembers);
    TokenRecord record;
    record.Name = StateFileJson::RequiredString(object, "name");
    record.Sha256 = StateFileJson::RequiredString(object, "sha256");
    record.CreatedAt = StateFileJson::RequiredString(object, "createdAt");
    record.RelayId = StateFileJson::OptionalString(object, "relayId");
    return record;
}

using ReadFile = StateFileJson::VersionedList<std::optional<TokenRecord>>;

// Nothing for a document that is JSON null.
std::optional<ReadFile> readTokenFile(const Value& root) {
    return StateFileJson::ReadVersionedList(root, "tokens", readRecord);
}

// The content rules of a file of the right shape; the records when they hold.
std::optional<std::vector<TokenRecord>> checkContent(const std::optional<ReadFile>& file) {
    // Version 2 differs from version 1 in that its records may carry a relayId.
    if (!file || (file->Version != 1 && file->Version != 2)) {
        return std::nullopt;
    }
    std::vector<TokenRecord> records;
    std::unordered_set<std::string> names;
    std::unordered_set<std::string> digests;
    for (const auto& token : file->Items) {
        // One bad record refuses the whole file; none is skipped silently.
        if (!token || !IdentifierPatterns::NamePattern.IsMatch(token->Name) ||
            !IdentifierPatterns::HashPattern.IsMatch(token->Sha256)) {
            return std::nullopt;
        }
        if (token->RelayId) {
            // The name of a scoped record must be the one derived from its relay id. Conflicts
            // relies on this when it looks up a relay's record by name.
            if (file->Version == 1 || !Protocol::RelayAddress::IsRelayId(*token->RelayId) ||
                token->Name != TokenStore::ScopedName(*token->RelayId)) {
                return std::nullopt;
            }
        }
        // Names must be unique because Create and Revoke address records by name, and digests
        // because the index leads from a digest to a single record.
        if (!names.insert(token->Name).second || !digests.insert(token->Sha256).second) {
            return std::nullopt;
        }
        records.push_back(*token);
    }
    return records;
}

// --- writing "tokens.json" ---------------------------------------------------------------

std::string serialise(const std::vector<TokenRecord>& records) {
    // The version follows the content: one scoped record makes it 2, and removing the last one
    // brings it back to 1. This matches checkContent, which refuses a relayId in version 1.
    const bool scoped =
        std::any_of(records.begin(), records.end(), [](const TokenRecord& r) { return r.RelayId.has_value(); });
    Protocol::JsonWriter json(Protocol::JsonWriter::Style{.Indented = true, .NewLine = "\r\n"});
    json.BeginObject();
    json.Key("version");
    json.Int(scoped ? 2 : 1);
    json.Key("tokens");
    json.BeginArray();
    for (const TokenRecord& record : records) {
        json.BeginObject();
        json.Key("name");
        json.String(record.Name);
        json.Key("sha256");
        json.String(record.Sha256);
        json.Key("createdAt");
        json.String(record.CreatedAt);
        if (record.RelayId) {
            json.Key("relayId");
            json.String(*record.RelayId);
        }
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    return json.Take();
}

std::string newToken() {
    std::array<unsigned char, TokenBytes> bytes{};
    // RAND_bytes reports success only with 1; after anything else the buffer must not become a
    // token.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the random source failed");
    }
    std::string token = Protocol::AuthCrypto::EncodeBase64Url(bytes);
    // The raw bytes are as secret as the text made from them. The returned string still holds the
    // token, and Create wipes it if saving fails.
    Protocol::Wipe(bytes);
    return token;
}

} // namespace

// One fixed state of the store. ByDigest holds positions in Records, so the list must not be
// reordered or changed once the index is built; a change makes a new Snapshot.
struct TokenStore::Snapshot {
    std::vector<TokenRecord> Records;
    std::unordered_map<std::string, std::size_t, std::hash<std::string>, DigestEqual> ByDigest;

    explicit Snapshot(std::vector<TokenRecord> records) : Records(std::move(records)) {
        ByDigest.reserve(Records.size());
        for (std::size_t i = 0; i < Records.size(); ++i) {
            ByDigest.emplace(Records[i].Sha256, i);
        }
    }

    const TokenRecord* byDigest(const std::string& digest) const {
        const auto it = ByDigest.find(digest);
        return it == ByDigest.end() ? nullptr : &Records[it->second];
    }

    const TokenRecord* byName(std::string_view name) const {
        for (const TokenRecord& record : Records) {
            if (record.Name == name) {
                return &record;
            }
        }
        return nullptr;
    }

    // A relay's new digest can clash in two ways: another record already has the digest, or a
    // record not bound to this relay has the relay's derived name. An empty RelayId compares
    // unequal to any relay id, so plain records count as clashes too.
    bool Conflicts(std::string_view relayId, const std::string& sha256) const {
        if (const TokenRecord* holder = byDigest(sha256); holder != nullptr && holder->RelayId != relayId) {
            return true;
        }
        const TokenRecord* named = byName(ScopedName(relayId));
        return named != nullptr && named->RelayId != relayId;
    }
};

TokenStore::TokenStore(fs::path path, std::shared_ptr<const Snapshot> initial)
    : file_(std::move(path), std::move(initial)) {}

TokenStore::~TokenStore() = default;

std::unique_ptr<TokenStore> TokenStore::Load(const fs::path& dataDir) {
    fs::path path = dataDir / FileName;
    std::optional<std::optional<ReadFile>> file = Storage::ReadStateFile(path, "tokens", readTokenFile);
    auto store =
        std::unique_ptr<TokenStore>(new TokenStore(path, std::make_shared<const Snapshot>(std::vector<TokenRecord>{})));
    // Two optionals are nested here. An empty outer one gives a store without tokens; an empty
    // inner one stands for a JSON null document, which checkContent refuses.
    if (!file) {
        return store;
    }
    std::optional<std::vector<TokenRecord>> records = checkContent(*file);
    // Throwing instead of starting empty means no later Write can replace the file with a list
    // that lacks its records.
    if (!records) {
        throw Storage::InvalidDataError(path.string() + ": invalid tokens file");
    }
    // Readable by others: the same records in the same order, written again user-only.
    store->file_.Adopt(std::make_shared<const Snapshot>(std::move(*records)),
                       [](const Snapshot& loaded) { return serialise(loaded.Records); });
    return store;
}

// Callers hold the file's mutex from reading the old records until this returns; otherwise two
// changes could start from the same list and one would be lost.
void TokenStore::Write(std::vector<TokenRecord> records, bool sortByName) {
    if (sortByName) {
        std::sort(records.begin(), records.end(),
                  [](const TokenRecord& a, const TokenRecord& b) { return a.Name < b.Name; });
    }
    // Must come before the records are moved into the snapshot below.
    std::string text = serialise(records);
    // Built before the write, so that nothing can fail between the write and the swap.
    auto next = std::make_shared<const Snapshot>(std::move(records));
    file_.WriteAndSwap(std::move(text), std::move(next));
}

TokenStore::CreateResult TokenStore::Create(std::string_view name, bool rotate, Platform::Clock::UtcTime now) {
    if (!IdentifierPatterns::NamePattern.IsMatch(name)) {
        return CreateResult{CreateOutcome::InvalidName, {}};
    }
    std::scoped_lock lock(file_.Mutex());
    // Rotation replaces plain tokens only. A name held by a scoped record is taken even with
    // rotate set, as that record belongs to ReplaceScoped.
    if (const TokenRecord* existing = file_.Locked()->byName(name);
        existing != nullptr && (!rotate || existing->RelayId)) {
        return CreateResult{CreateOutcome::NameTaken, {}};
    }
    CreateResult result{CreateOutcome::Created, newToken()};
    try {
        std::vector<TokenRecord> records;
        for (const TokenRecord& record : file_.Locked()->Records) {
            // Leaving out the old record is what ends the previous token on rotation.
            if (record.Name != name) {
                records.push_back(record);
            }
        }
        // The digest covers the token's text, not its decoded bytes; Find hashes the presented
        // text in the same way.
        records.push_back(
            TokenRecord{std::string(name), Hash(result.Token), Storage::StoredTime::Format(now), std::nullopt});
        Write(std::move(records), true);
    } catch (...) {
        // The caller never receives this token, so its text is not left behind in memory.
        Protocol::Wipe(result.Token);
        throw;
    }
    return result;
}

TokenStore::ReplaceOutcome TokenStore::ReplaceScoped(std::string_view relayId, std::string_view sha256,
                                                     Platform::Clock::UtcTime now) {
    if (!Protocol::RelayAddress::IsRelayId(relayId)) {
        throw std::invalid_argument("not a relayId");
    }
    if (!IdentifierPatterns::HashPattern.IsMatch(sha256)) {
        throw std::invalid_argument("not a lower-case hex SHA-256");
    }
    const std::string digest(sha256);
    std::scoped_lock lock(file_.Mutex());
    // Repeating the same request succeeds without a write and keeps the original creation time.
    // This has to precede the conflict test only as a shortcut, since a relay's own record is no
    // conflict.
    if (const TokenRecord* holder = file_.Locked()->byDigest(digest); holder != nullptr && holder->RelayId == relayId) {
        return ReplaceOutcome::Done;
    }
    if (file_.Locked()->Conflicts(relayId, digest)) {
        return ReplaceOutcome::Conflict;
    }
    std::vector<TokenRecord> records;
    for (const TokenRecord& record : file_.Locked()->Records) {
        // Drops the relay's previous record, so a relay has at most one token at a time.
        if (record.RelayId != relayId) {
            records.push_back(record);
        }
    }
    records.push_back(TokenRecord{ScopedName(relayId), digest, Storage::StoredTime::Format(now), std::string(relayId)});
    Write(std::move(records), true);
    return ReplaceOutcome::Done;
}

// A forecast only: the store may change after the answer, so ReplaceScoped tests again under the
// lock.
bool TokenStore::WouldConflict(std::string_view relayId, std::string_view sha256) const {
    return file_.Current()->Conflicts(relayId, std::string(sha256));
}

// Matches by name alone, so it removes scoped records as well as plain ones.
bool TokenStore::Revoke(std::string_view name) {
    std::scoped_lock lock(file_.Mutex());
    std::vector<TokenRecord> kept;
    for (const TokenRecord& record : file_.Locked()->Records) {
        if (record.Name != name) {
            kept.push_back(record);
        }
    }
    // Equal sizes mean nothing matched, and the file is left untouched.
    if (kept.size() == file_.Locked()->Records.size()) {
        return false;
    }
    Write(std::move(kept), true);
    return true;
}

bool TokenStore::RevokeByRelayId(std::string_view relayId) {
    std::scoped_lock lock(file_.Mutex());
    std::vector<TokenRecord> kept;
    for (const TokenRecord& record : file_.Locked()->Records) {
        // Plain records have no relay id, compare unequal and are kept.
        if (record.RelayId != relayId) {
            kept.push_back(record);
        }
    }
    if (kept.size() == file_.Locked()->Records.size()) {
        return false;
    }
    Write(std::move(kept), true);
    return true;
}

std::size_t TokenStore::RevokeOrphans(const std::function<bool(std::string_view relayId)>& hasTarget) {
    if (!hasTarget) {
        throw std::invalid_argument("hasTarget is required");
    }
    // The test takes the relay targets' lock inside this one: the order is always token store
    // first, relay targets second.
    std::scoped_lock lock(file_.Mutex());
    std::vector<TokenRecord> kept;
    std::size_t removed = 0;
    for (const TokenRecord& record : file_.Locked()->Records) {
        // Plain records are kept without being tested, as they depend on no relay target.
        if (record.RelayId && !hasTarget(*record.RelayId)) {
            ++removed;
        } else {
            kept.push_back(record);
        }
    }
    if (removed > 0) {
        Write(std::move(kept), true);
    }
    return removed;
}

std::vector<TokenStore::ListEntry> TokenStore::List() const {
    const auto snapshot = file_.Current();
    std::vector<ListEntry> entries;
    entries.reserve(snapshot->Records.size());
    for (const TokenRecord& record : snapshot->Records) {
        // Digests and relay ids are left out of the listing.
        entries.push_back(ListEntry{record.Name, record.CreatedAt});
    }
    return entries;
}

std::optional<TokenStore::Match> TokenStore::Find(std::optional<std::string_view> token, bool relayOnly) const {
    if (!token) {
        return std::nullopt;
    }
    // Decoding only checks the form: text that is not base64url of 32 bytes is turned away before
    // hashing. The bytes themselves are not needed and are wiped at once.
    auto decoded = Protocol::AuthCrypto::TryDecodeBase64Url(*token, TokenBytes);
    if (!decoded) {
        return std::nullopt;
    }
    Protocol::Wipe(*decoded);
    const auto snapshot = file_.Current();
    const TokenRecord* record = snapshot->byDigest(Hash(*token));
    // A plain token under relayOnly gets the same answer as an unknown one.
    if (record == nullptr || (relayOnly && !record->RelayId)) {
        return std::nullopt;
    }
    // Copies the fields, because the record lives in the snapshot, which this function holds only
    // until it returns.
    return Match{record->Name, record->RelayId};
}

// Takes "r-" and the first 32 of the 64 hex digits of the relay id's digest, 34 characters in all.
// The same relay id gives the same name each time; with another scheme, checkContent would refuse
// files already written.
std::string TokenStore::ScopedName(std::string_view relayId) {
    return std::string(ScopedPrefix) + Hash(relayId).substr(0, ScopedHexDigits);
}

std::string TokenStore::Hash(std::string_view text) {
    return Protocol::AuthCrypto::Sha256Hex(Protocol::AuthCrypto::AsBytes(text));
}

} // namespace Tovra::Bridge::Mcp
