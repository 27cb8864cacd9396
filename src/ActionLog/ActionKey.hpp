#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace Tovra::Bridge::ActionLog {

// A key that is no P-256 key, or that the cryptographic library could not read or use.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An ECDSA key on P-256 (the signing key of the action log, or the public key of a seal).
// Copies share the key.
class ActionKey {
public:
    using ByteView = std::span<const std::uint8_t>;
    using Bytes = std::vector<std::uint8_t>;

    enum class PublicKeyDefect { Unreadable, NotP256 };

    // A fresh private key.
    static ActionKey Generate();
    // An unencrypted PKCS#8 private key in DER that must use every byte and name P-256; throws
    // CryptoError otherwise.
    static ActionKey FromPkcs8(ByteView der);
    // A SubjectPublicKeyInfo in DER that must use every byte and name P-256.
    static std::expected<ActionKey, PublicKeyDefect> FromPublicKeyInfo(ByteView der);

    // The private key as PKCS#8 DER (the caller wipes it); throws CryptoError for a public key.
    Bytes Pkcs8() const;
    // The public key as SubjectPublicKeyInfo DER.
    Bytes PublicKeyInfo() const;
    // ECDSA with SHA-256 over `message`, as r followed by s (32 bytes each).
    std::array<std::uint8_t, 64> Sign(ByteView message) const;
    // Whether `signature` (r followed by s) is this key's over `message`; false for any other size.
    bool Verify(ByteView message, ByteView signature) const;

    // The lower-case hexadecimal SHA-256 of the key's SubjectPublicKeyInfo in 16 groups of 4
    // digits joined by single spaces (79 characters).
    std::string Fingerprint() const;

private:
    explicit ActionKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
    std::shared_ptr<evp_pkey_st> key_;
};

} // namespace Tovra::Bridge::ActionLog
