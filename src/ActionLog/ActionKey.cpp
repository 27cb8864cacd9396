/*
 * Wraps OpenSSL's P-256 keys for signing, checking and exchanging keys as DER. A key enters by
 * generation or by one of two parsers that accept nothing but P-256, so the other methods use it
 * without checking the curve again. Sign and Verify convert between the fixed 64-byte r and s form
 * used by callers and the DER form that OpenSSL works with. Fingerprint hashes the same bytes that
 * PublicKeyInfo exports.
 */
#include "ActionLog/ActionKey.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ActionLog/ActionText.hpp"

namespace Tovra::Bridge::ActionLog {

namespace {

constexpr std::size_t HalfSignature = 32;

// Takes over the caller's reference; the key is freed when the last ActionKey copy sharing it
// goes.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free); }

// A key of type EC on the named curve P-256 (prime256v1, 1.2.840.10045.3.1.7).
bool isP256(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1) {
        return false;
    }
    // The reported length leaves out the terminating NUL, so the view compares the name alone.
    return std::string_view(group, length) == SN_X9_62_prime256v1;
}

struct SigDeleter {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};

} // namespace

ActionKey ActionKey::Generate() {
    EVP_PKEY* key = EVP_EC_gen(SN_X9_62_prime256v1);
    if (key == nullptr) throw CryptoError("could not make a P-256 key");
    return ActionKey(own(key));
}

ActionKey ActionKey::FromPkcs8(ByteView der) {
    const unsigned char* at = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size()));
    if (info == nullptr) throw CryptoError("the action-log key file is not a PKCS#8 key");
    // d2i moves `at` past what it parsed, so anything short of the end means trailing bytes. The
    // check reads only pointers and is acted on once the key has an owner.
    const bool whole = at == der.data() + der.size();
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    // Freed before the null check, so that neither outcome leaks it.
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key == nullptr) throw CryptoError("the action-log key file is not a PKCS#8 key");
    auto owned = own(key);
    if (!whole || !isP256(key)) throw CryptoError("the action-log key is not a P-256 key");
    return ActionKey(std::move(owned));
}

std::expected<ActionKey, ActionKey::PublicKeyDefect> ActionKey::FromPublicKeyInfo(ByteView der) {
    const unsigned char* at = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size()));
    if (key == nullptr) return std::unexpected(PublicKeyDefect::Unreadable);
    auto owned = own(key);
    // Trailing bytes are reported as NotP256 too; Unreadable is kept for input that does not parse
    // at all.
    if (at != der.data() + der.size() || !isP256(key)) return std::unexpected(PublicKeyDefect::NotP256);
    return ActionKey(std::move(owned));
}

ActionKey::Bytes ActionKey::Pkcs8() const {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
    if (info == nullptr) throw CryptoError("could not export the action-log key");
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (length <= 0) throw CryptoError("could not export the action-log key");
    Bytes out(der, der + length);
    // The buffer held the private key, so it is wiped as well as freed; the copy in `out` remains.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return out;
}

ActionKey::Bytes ActionKey::PublicKeyInfo() const {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key_.get(), &der);
    if (length <= 0) throw CryptoError("could not export the public key");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

std::array<std::uint8_t, 64> ActionKey::Sign(ByteView message) const {
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    std::size_t length = 0;
    // The first EVP_DigestSign has no output buffer and only reports the largest size a signature
    // can take.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
        throw CryptoError("could not sign");
    }
    Bytes der(length);
    // `length` now becomes the size really written, which may be less than der.size(), because DER
    // integers vary in length.
    if (EVP_DigestSign(context.get(), der.data(), &length, message.data(), message.size()) != 1) {
        throw CryptoError("could not sign");
    }
    const unsigned char* at = der.data();
    std::unique_ptr<ECDSA_SIG, SigDeleter> sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(length)));
    std::array<std::uint8_t, 64> out{};
    // BN_bn2binpad pads on the left with zeros: an r that fits in 31 bytes is written as one zero
    // byte and then those 31, so s always starts at offset 32.
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), HalfSignature) != HalfSignature ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + HalfSignature, HalfSignature) != HalfSignature) {
        throw CryptoError("could not sign");
    }
    return out;
}

bool ActionKey::Verify(ByteView message, ByteView signature) const {
    if (signature.size() != 2 * HalfSignature) return false;
    std::unique_ptr<BIGNUM, BignumDeleter> r(BN_bin2bn(signature.data(), HalfSignature, nullptr));
    std::unique_ptr<BIGNUM, BignumDeleter> s(BN_bin2bn(signature.data() + HalfSignature, HalfSignature, nullptr));
    std::unique_ptr<ECDSA_SIG, SigDeleter> sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership only when it succeeds; on failure r and s are still freed by
    // their own pointers.
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
    // The signature owns them now.
    r.release();
    s.release();
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0) return false;
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    // Compared with 1 because OpenSSL may return a negative value for an error, which would
    // otherwise count as true.
    const bool valid =
        context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
        EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(length), message.data(), message.size()) == 1;
    OPENSSL_free(der);
    return valid;
}

std::string ActionKey::Fingerprint() const {
    const auto hex = ActionText::Sha256Hex(PublicKeyInfo());
    std::string out;
    out.reserve(79);
    // The 64 digits give groups at 0, 4, up to 60; all but the first get a space before them, so
    // 64 + 15 = 79 characters.
    for (std::size_t i = 0; i < hex.size(); i += 4) {
        if (i != 0) out += ' ';
        out.append(hex, i, 4);
    }
    return out;
}

} // namespace Tovra::Bridge::ActionLog
