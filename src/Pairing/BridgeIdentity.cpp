/*
 * Gives the daemon the same bridge id on each start: LoadOrCreate returns the id stored in the
 * data folder, or makes a random one and writes it before returning. A file that exists but holds
 * no valid id raises an error and is not replaced, so a damaged file cannot silently change the
 * identity.
 */
#include "Pairing/BridgeIdentity.hpp"

#include "Storage/IdentifierPatterns.hpp"
#include "Storage/InvalidDataError.hpp"
#include "Storage/SecureFile.hpp"
#include "Storage/SnapshotFile.hpp"
#include "Storage/StateFileJson.hpp"
#include "Protocol/AsciiText.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/JsonError.hpp"
#include "Protocol/JsonWriter.hpp"

#include <openssl/rand.h>

#include <array>
#include <exception>
#include <stdexcept>

namespace Tovra::Bridge::Pairing {

namespace {

namespace fs = std::filesystem;
using Storage::StateFileJson;
using Value = StateFileJson::Value;

// 10 bytes are 80 bits, which base32 turns into exactly 16 characters of 5 bits, with no padding.
constexpr std::size_t IdBytes = 10;
constexpr std::string_view Prefix = "bridge-";

// Lenient reading: other members are ignored; each occurrence of "bridgeId" is a string or
// null, and the last one counts. Nothing for a document that is JSON null.
std::optional<BridgeIdentity::IdentityFile> readIdentityFile(const Value& root) {
    if (root.IsNull()) {
        return std::nullopt;
    }
    const Value& object = StateFileJson::AsObject(root, "(root)");
    BridgeIdentity::IdentityFile file;
    file.BridgeId = StateFileJson::OptionalString(object, "bridgeId");
    return file;
}

std::string newBridgeId() {
    std::array<unsigned char, IdBytes> bytes{};
    // Any result but 1 means the bytes may not be random, so no id is made from them.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the random source failed");
    }
    return std::string(Prefix) + Protocol::ToLowerAscii(Protocol::AuthCrypto::EncodeBase32(bytes));
}

} // namespace

BridgeIdentity BridgeIdentity::LoadOrCreate(const fs::path& dataDirectory) {
    const fs::path path = dataDirectory / FileName;
    // The outer optional is empty when there is no file, which leads to creation below; the inner
    // one is empty when the document is JSON null, which is an error.
    if (std::optional<std::optional<IdentityFile>> read =
            Storage::ReadStateFile(path, "bridge identity", readIdentityFile)) {
        std::optional<IdentityFile>& file = *read;
        if (!file || !file->BridgeId || !Storage::IdentifierPatterns::BridgeIdPattern.IsMatch(*file->BridgeId)) {
            throw Storage::InvalidDataError(path.string() + ": invalid bridgeId");
        }
        return BridgeIdentity(std::move(*file->BridgeId));
    }
    std::string id = newBridgeId();
    Protocol::JsonWriter json;
    json.BeginObject();
    json.Key("bridgeId");
    json.String(id);
    json.EndObject();
    // Written before the identity is returned, so an exception here keeps the caller from using an
    // id that was not stored.
    Storage::SecureFile::WriteAllText(path, json.Text());
    return BridgeIdentity(std::move(id));
}

} // namespace Tovra::Bridge::Pairing
