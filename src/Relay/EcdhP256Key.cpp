/*
 * Creates or imports a P-256 key pair and derives a shared secret from it and a peer's public
 * point. Generate and Import both end in the private constructor, which exports the public point
 * once so that later reads need no OpenSSL call. Import and TryAgree build their OpenSSL keys
 * through the same helper, with a private scalar for a key pair and without one for a peer. Bad
 * fixed keys throw, whereas a peer key that OpenSSL refuses gives an empty result.
 */
#include "Relay/EcdhP256Key.hpp"

#include "Protocol/SecretWipe.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <stdexcept>

namespace Tovra::Bridge::Relay {

namespace {

// OpenSSL's name for the curve that Generate asks for as "P-256".
constexpr const char* CurveName = "prime256v1";

struct FreeContext {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct FreeBuilder {
    void operator()(OSSL_PARAM_BLD* builder) const noexcept { OSSL_PARAM_BLD_free(builder); }
};
struct FreeParams {
    void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
};
// Overwrites the number before freeing it, because it holds the private scalar.
struct ClearFreeBignum {
    void operator()(BIGNUM* number) const noexcept { BN_clear_free(number); }
};
using Context = std::unique_ptr<EVP_PKEY_CTX, FreeContext>;

// A key from its OpenSSL parameters: the curve, the encoded point and, for a key pair, the
// private scalar.
EVP_PKEY* fromData(std::span<const std::uint8_t> point, const BIGNUM* scalar) {
    // The builder keeps a reference to the scalar, not a copy, until the parameters are made from
    // it, so the caller's number must outlive this function's work.
    std::unique_ptr<OSSL_PARAM_BLD, FreeBuilder> builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, CurveName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
        (scalar != nullptr && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1)) {
        throw std::runtime_error("EC key parameters failed");
    }
    std::unique_ptr<OSSL_PARAM, FreeParams> params(OSSL_PARAM_BLD_to_param(builder.get()));
    Context ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
        throw std::runtime_error("EC key import failed");
    }
    EVP_PKEY* key = nullptr;
    // Without a scalar the import is limited to the public half, as for a peer's key.
    const int selection = scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    // Refused key data gives null, which each caller turns into its own kind of failure; trouble
    // in the setup above throws instead. The caller owns the key that is returned.
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
        return nullptr;
    }
    return key;
}

} // namespace

void EcdhP256Key::FreeKey::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

EcdhP256Key::EcdhP256Key(std::unique_ptr<EVP_PKEY, FreeKey> key) : key_(std::move(key)) {
    std::size_t written = 0;
    // The point must fill the array exactly: one byte 0x04 and two coordinates of 32 bytes make
    // 65. A compressed point would be 33 bytes and is refused here.
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point_.data(), point_.size(),
                                        &written) != 1 ||
        written != PointSize || point_[0] != 0x04) {
        throw std::runtime_error("EC public point export failed");
    }
}

EcdhP256Key::~EcdhP256Key() = default;

EcdhP256Key EcdhP256Key::Generate() {
    std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) {
        throw std::runtime_error("EC key generation failed");
    }
    // The encoding asked for is uncompressed whatever the library's default.
    if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1) {
        throw std::runtime_error("EC point format failed");
    }
    // The constructor exports the point and insists on the uncompressed form, so the format has to
    // be set before this.
    return EcdhP256Key(std::move(key));
}

EcdhP256Key EcdhP256Key::Import(std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> point) {
    if (scalar.size() != ScalarSize || point.size() != PointSize) {
        throw std::invalid_argument("fixed key must be a 32-byte scalar and its 65-byte point");
    }
    // The scalar's bytes are read as a big-endian number.
    std::unique_ptr<BIGNUM, ClearFreeBignum> number(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!number) {
        throw std::runtime_error("EC scalar import failed");
    }
    std::unique_ptr<EVP_PKEY, FreeKey> key(fromData(point, number.get()));
    if (!key) {
        throw std::invalid_argument("fixed key is not a P-256 key pair");
    }
    // The import alone does not prove that the two halves belong together; this check confirms
    // that the point is the one the scalar yields.
    Context check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
        throw std::invalid_argument("fixed key is not a P-256 key pair");
    }
    return EcdhP256Key(std::move(key));
}

std::optional<EcdhP256Key::SharedSecret> EcdhP256Key::TryAgree(std::span<const std::uint8_t> peerPoint) const {
    std::unique_ptr<EVP_PKEY, FreeKey> peer(fromData(peerPoint, nullptr));
    if (!peer) {
        return std::nullopt;
    }
    Context ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    SharedSecret secret{};
    // On entry this is the room in the buffer, on return the bytes written; anything but 32 counts
    // as a failed agreement.
    std::size_t size = secret.size();
    // The last argument of the peer call, 1, has OpenSSL validate the peer's key before it is
    // used.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1 || size != secret.size()) {
        // A failed derivation may have left part of a secret in the buffer.
        Protocol::Wipe(secret);
        return std::nullopt;
    }
    return secret;
}

} // namespace Tovra::Bridge::Relay
