/*
 * Does the cryptographic steps of a tunnel handshake between an initiator and a responder that
 * share a PSK. The two messages are hashed into a transcript; the ECDH secret, the PSK and that
 * transcript then go through HKDF to give the session keys. The responder's MAC and the
 * initiator's confirmation, made with those keys, show that both ends derived the same ones. A bad
 * peer point comes back as an error value, whereas a bad PSK or a failing library call throws.
 * Secret intermediates are wiped when they go out of scope.
 */
#include "Relay/TunnelHandshake.hpp"

#include "Protocol/AuthCrypto.hpp"
#include "Protocol/ProofLabels.hpp"
#include "Protocol/SecretWipe.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Tovra::Bridge::Relay {

namespace {

using Protocol::AuthCrypto;
using Protocol::ProofLabels;
using ByteView = TunnelHandshake::ByteView;

// The published NIST P-256 (secp256r1) field prime and curve coefficient b, big-endian.
constexpr std::uint8_t PrimeBytes[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr std::uint8_t CoefficientBBytes[32] = {0x5a, 0xc6, 0x35, 0xd8, 0xaa, 0x3a, 0x93, 0xe7, 0xb3, 0xeb, 0xbd,
                                                0x55, 0x76, 0x98, 0x86, 0xbc, 0x65, 0x1d, 0x06, 0xb0, 0xcc, 0x53,
                                                0xb0, 0xf6, 0x3b, 0xce, 0x3c, 0x3e, 0x27, 0xd2, 0x60, 0x4b};

struct FreeBignum {
    void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};
struct FreeBignumContext {
    void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};
using Bignum = std::unique_ptr<BIGNUM, FreeBignum>;

Bignum bignum(ByteView bigEndian) {
    Bignum number(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
    if (!number) {
        throw std::runtime_error("big number failed");
    }
    return number;
}

Bignum newBignum() {
    Bignum number(BN_new());
    if (!number) {
        throw std::runtime_error("big number failed");
    }
    return number;
}

void requireBn(int ok) {
    if (ok != 1) {
        throw std::runtime_error("big number arithmetic failed");
    }
}

// Hashes the parts back to back, as if they were one buffer. After a failed step ok stays false
// and skips the updates, so a single check at the end covers them all.
TunnelHandshake::Hash sha256(std::initializer_list<ByteView> parts) {
    struct FreeDigest {
        void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, FreeDigest> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    for (const auto& part : parts) {
        ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    }
    TunnelHandshake::Hash out{};
    unsigned int size = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1 || size != out.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return out;
}

// RFC 5869 extract-then-expand with SHA-256.
void hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
    struct FreeKdf {
        void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
    };
    struct FreeKdfContext {
        void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_KDF, FreeKdf> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    std::unique_ptr<EVP_KDF_CTX, FreeKdfContext> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    // The length 0 passed with this below makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    int mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
    // OSSL_PARAM takes mutable pointers; the library only reads these.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(inputKey.data()),
                                          inputKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        throw std::runtime_error("HKDF-SHA256 failed");
    }
}

template <std::size_t N>
void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t, N> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

// The bytes are copied, so the source is wiped to leave the keys with one owner.
TunnelKeys::TunnelKeys(TunnelKeys&& other) noexcept : bytes_(other.bytes_) { Protocol::Wipe(other.bytes_); }

TunnelKeys& TunnelKeys::operator=(TunnelKeys&& other) noexcept {
    // Without this check a self-assignment would wipe the keys it is meant to keep.
    if (this != &other) {
        bytes_ = other.bytes_;
        Protocol::Wipe(other.bytes_);
    }
    return *this;
}

TunnelKeys::~TunnelKeys() { Protocol::Wipe(bytes_); }

// Accepts the Base32 alphabet only: lower case, 0, 1, 8, 9 and separators fail. An empty input
// passes, so the length needs its own check, as in RequirePsk.
bool TunnelHandshake::IsNormalisedCode(ByteView bytes) noexcept {
    return std::ranges::all_of(bytes, [](std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= '2' && b <= '7'); });
}

// A pair PSK is the code's characters, a link PSK the raw secret. A kind that is neither of the
// two ends in the second exception.
void TunnelHandshake::RequirePsk(TunnelKind kind, ByteView psk) {
    if (kind == TunnelKind::Pair) {
        if (psk.size() != AuthCrypto::PairCodeLength || !IsNormalisedCode(psk)) {
            throw std::invalid_argument("pair PSK must be the normalised code");
        }
        return;
    }
    if (kind != TunnelKind::Link || psk.size() != AuthCrypto::SecretSize) {
        throw std::invalid_argument("link PSK must be the 32-byte secret");
    }
}

EcdhP256Key TunnelHandshake::Ephemeral(const std::optional<FixedKey>& fixedKey) {
    return fixedKey ? EcdhP256Key::Import(fixedKey->Scalar, fixedKey->Point) : EcdhP256Key::Generate();
}

// Expects the uncompressed form: 0x04, then X and Y of 32 bytes each, 65 in all. Returns false for
// a point that does not qualify and throws only when the big number library fails.
bool TunnelHandshake::IsOnCurve(ByteView point) {
    if (point.size() != PointSize || point[0] != 0x04) {
        return false;
    }
    std::unique_ptr<BN_CTX, FreeBignumContext> ctx(BN_CTX_new());
    if (!ctx) {
        throw std::runtime_error("big number failed");
    }
    const Bignum p = bignum(PrimeBytes);
    const Bignum b = bignum(CoefficientBBytes);
    const Bignum x = bignum(point.subspan(1, 32));
    const Bignum y = bignum(point.subspan(33, 32));
    // The arithmetic below reduces modulo p, so a coordinate of p + 5 would pass for 5. Requiring
    // values below p leaves one encoding for each point.
    if (BN_cmp(x.get(), p.get()) >= 0 || BN_cmp(y.get(), p.get()) >= 0) {
        return false;
    }
    // Left: Y^2 mod p. Right: X^3 - 3X + b mod p; the BN_mod_* results lie in 0..p-1.
    Bignum left = newBignum();
    Bignum right = newBignum();
    Bignum term = newBignum();
    Bignum three = newBignum();
    requireBn(BN_set_word(three.get(), 3));
    requireBn(BN_mod_sqr(left.get(), y.get(), p.get(), ctx.get()));
    // Worked for X = 2: the square is 4, the cube 8, 3X is 6, the difference 2, and the right side
    // b + 2. For X = 1 the difference 1 - 3 wraps to p - 2 rather than going negative.
    requireBn(BN_mod_sqr(right.get(), x.get(), p.get(), ctx.get()));
    requireBn(BN_mod_mul(right.get(), right.get(), x.get(), p.get(), ctx.get()));
    requireBn(BN_mod_mul(term.get(), three.get(), x.get(), p.get(), ctx.get()));
    requireBn(BN_mod_sub(right.get(), right.get(), term.get(), p.get(), ctx.get()));
    requireBn(BN_mod_add(right.get(), right.get(), b.get(), p.get(), ctx.get()));
    return BN_cmp(left.get(), right.get()) == 0;
}

// The second message goes in without its MAC, since that MAC is itself computed over this hash.
TunnelHandshake::Hash TunnelHandshake::TranscriptHash(ByteView m1, ByteView m2WithoutMac) {
    return sha256({m1, m2WithoutMac});
}

// Both ends must pass the same kind, PSK and transcript hash to get equal keys. The curve check
// comes before the key agreement, so the private key is never used with a point that fails it.
std::expected<TunnelKeys, std::string> TunnelHandshake::TryDeriveKeys(TunnelKind kind, ByteView psk,
                                                                      const EcdhP256Key& ownKey, ByteView peerPoint,
                                                                      ByteView transcriptHash) {
    if (!IsOnCurve(peerPoint)) {
        return std::unexpected(std::string("peer point invalid"));
    }
    auto shared = ownKey.TryAgree(peerPoint);
    if (!shared) {
        return std::unexpected(std::string("peer point refused"));
    }
    Protocol::WipeOnExit wipeShared(*shared);

    const std::uint8_t kindByte = static_cast<std::uint8_t>(kind);
    std::vector<std::uint8_t> saltInput;
    Protocol::WipeOnExit wipeSaltInput(saltInput);
    // Reserves the exact final size, because a vector that grew while being filled would free its
    // old buffer with PSK bytes still in it, out of reach of the wipe.
    saltInput.reserve(ProofLabels::TunnelSalt.size() + 1 + psk.size());
    append(saltInput, AuthCrypto::AsBytes(ProofLabels::TunnelSalt));
    // The kind byte enters both salt and info, so pair and link handshakes derive different keys
    // even from equal inputs.
    saltInput.push_back(kindByte);
    append(saltInput, psk);
    Hash salt = sha256({saltInput});
    Protocol::WipeOnExit wipeSalt(salt); // a hash of the PSK: as guessable as a pair code

    std::vector<std::uint8_t> info;
    // Holds a label, the kind and the transcript hash but no secret, so it is not wiped.
    info.reserve(ProofLabels::TunnelKey.size() + 1 + transcriptHash.size());
    append(info, AuthCrypto::AsBytes(ProofLabels::TunnelKey));
    info.push_back(kindByte);
    append(info, transcriptHash);

    TunnelKeys keys;
    hkdfSha256(*shared, salt, info, keys.Bytes());
    // Moved into the result, which also wipes the local copy.
    return keys;
}

TunnelHandshake::Hash TunnelHandshake::ResponderMac(const TunnelKeys& keys, ByteView transcriptHash) {
    std::vector<std::uint8_t> message;
    append(message, AuthCrypto::AsBytes(ProofLabels::TunnelResponderMac));
    append(message, transcriptHash);
    return AuthCrypto::HmacSha256(keys.MacKey(), message);
}

// Covers the responder's MAC as well as the transcript, so the confirmation is bound to the exact
// second message the initiator received. It uses the same MAC key as ResponderMac but a label of
// its own.
TunnelHandshake::Hash TunnelHandshake::InitiatorConfirmation(const TunnelKeys& keys, ByteView transcriptHash,
                                                             ByteView m2Mac) {
    std::vector<std::uint8_t> message;
    append(message, AuthCrypto::AsBytes(ProofLabels::TunnelInitiatorMac));
    append(message, transcriptHash);
    append(message, m2Mac);
    return AuthCrypto::HmacSha256(keys.MacKey(), message);
}

} // namespace Tovra::Bridge::Relay
