/*
 * Turns a typed payload into one encrypted record and back. Seal and TryOpen both get their nonce
 * and additional data from Nonce, so the two ends agree only if direction and counter match. No
 * state is kept here: the caller supplies the cipher and counter, and must not seal twice with the
 * same key and counter, since AES-GCM breaks down when a nonce repeats.
 */
#include "Relay/TunnelRecords.hpp"

#include "Protocol/ProofLabels.hpp"

#include <algorithm>
#include <span>

namespace Tovra::Bridge::Relay {

namespace {

// Fills from the last byte backwards, lowest byte first: 258 (0x0102) ends as 1 at index 6 and 2
// at index 7.
void writeCounter(std::uint8_t* at, std::uint64_t counter) noexcept {
    for (int i = 7; i >= 0; --i) {
        at[i] = static_cast<std::uint8_t>(counter);
        counter >>= 8;
    }
}

std::uint64_t readCounter(std::string_view at) noexcept {
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        // The cast comes before the OR because a negative char such as 0x80 would sign-extend and
        // overwrite the higher bytes.
        counter = (counter << 8) | static_cast<std::uint8_t>(at[i]);
    }
    return counter;
}

std::span<std::uint8_t> bytesOf(std::string& text, std::size_t offset, std::size_t count) {
    return {reinterpret_cast<std::uint8_t*>(text.data()) + offset, count};
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

TunnelRecords::NonceAndData TunnelRecords::Nonce(std::uint8_t direction, std::uint64_t counter) {
    NonceAndData out;
    writeCounter(out.Nonce.data() + 4, counter);
    const auto label = Protocol::ProofLabels::TunnelKey;
    // Fixes the label at 23 - 1 - 8 = 14 bytes, so the direction lands at index 14 and the counter
    // at 15 to 22.
    static_assert(Protocol::ProofLabels::TunnelKey.size() + 1 + 8 == sizeof(out.AdditionalData));
    std::copy(label.begin(), label.end(), out.AdditionalData.begin());
    out.AdditionalData[label.size()] = direction;
    writeCounter(out.AdditionalData.data() + label.size() + 1, counter);
    return out;
}

// The payload size is not checked here; callers keep it within MaxPayload, as TryOpen refuses a
// longer record.
std::string TunnelRecords::Seal(AesGcmCipher& cipher, std::uint8_t direction, std::uint64_t counter, Type type,
                                std::string_view payload) {
    // The plaintext (type and payload) is built in the record itself and encrypted in place.
    std::string record(Overhead + payload.size(), '\0');
    record[0] = static_cast<char>(Marker);
    writeCounter(bytesOf(record, 1, 8).data(), counter);
    record[HeaderSize] = static_cast<char>(type);
    std::copy(payload.begin(), payload.end(), record.begin() + HeaderSize + 1);
    // For a 5-byte payload the record has 31 bytes: header 0 to 8, body 9 to 14, tag 15 to 30.
    const auto body = bytesOf(record, HeaderSize, payload.size() + 1);
    const auto [nonce, data] = Nonce(direction, counter);
    cipher.Seal(nonce, data, body, body, bytesOf(record, record.size() - AesGcmCipher::TagSize, AesGcmCipher::TagSize));
    return record;
}

std::expected<TunnelRecords::Opened, std::string> TunnelRecords::TryOpen(AesGcmCipher& cipher, std::uint8_t direction,
                                                                         std::uint64_t expectedCounter,
                                                                         std::string_view record) {
    // The size test must come first: it makes record[0] readable and leaves a body of at least 26
    // - 9 - 16 = 1 byte, the type.
    if (record.size() < MinRecord || record.size() > MaxRecord || static_cast<std::uint8_t>(record[0]) != Marker) {
        return std::unexpected(std::string("bad record frame"));
    }
    const std::uint64_t counter = readCounter(record.substr(1, 8));
    if (counter != expectedCounter) {
        return std::unexpected(std::string("bad counter"));
    }
    const auto [nonce, data] = Nonce(direction, counter);
    const std::size_t bodySize = record.size() - HeaderSize - AesGcmCipher::TagSize;
    std::string plain(bodySize, '\0');
    if (!cipher.Open(nonce, data, bytesOf(record.substr(HeaderSize, bodySize)),
                     bytesOf(record.substr(record.size() - AesGcmCipher::TagSize)), bytesOf(plain, 0, bodySize))) {
        return std::unexpected(std::string("bad record tag"));
    }
    const auto type = static_cast<std::uint8_t>(plain[0]);
    if (type < 1 || type > 3) {
        return std::unexpected(std::string("unknown record type"));
    }
    plain.erase(0, 1);
    return Opened{static_cast<Type>(type), std::move(plain)};
}

} // namespace Tovra::Bridge::Relay
