/*
 * Encrypts and decrypts single records with AES-256-GCM through one OpenSSL context that is reused
 * from record to record. The constructor loads the key, then Seal and Open both go through Run,
 * which sets the nonce and direction and processes the data; each of them finishes with its own
 * handling of the tag. Because the context carries state from Run to the final step, two records
 * must not overlap on one cipher. GCM also needs a fresh nonce for each record sealed under the
 * same key.
 */
#include "Relay/AesGcmCipher.hpp"

#include "Protocol/SecretWipe.hpp"

#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

namespace Tovra::Bridge::Relay {

namespace {

// OpenSSL counts in int; the tunnel's records are far smaller, so this only guards the cast.
int length(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("AES-GCM input too long");
    }
    return static_cast<int>(bytes.size());
}

void require(bool ok) {
    if (!ok) {
        throw std::runtime_error("AES-256-GCM failed");
    }
}

} // namespace

void AesGcmCipher::FreeContext::operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

AesGcmCipher::AesGcmCipher(std::span<const std::uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()) {
    if (key.size() != KeySize) {
        throw std::invalid_argument("AES-256-GCM key must be 32 bytes");
    }
    require(ctx_ != nullptr);
    // The key is set once; every record only sets its nonce.
    require(EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, -1) == 1);
    // The nonce length belongs to the chosen cipher, so the cipher has to be set before this call.
    require(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NonceSize), nullptr) == 1);
    // The direction -1 leaves encrypting or decrypting open; Run picks it together with the nonce.
    require(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nullptr, -1) == 1);
}

AesGcmCipher::~AesGcmCipher() = default;

void AesGcmCipher::Release() noexcept { ctx_.reset(); }

void AesGcmCipher::Seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> additionalData,
                        std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out,
                        std::span<std::uint8_t> tag) {
    const int written = Run(true, nonce, additionalData, plaintext, out, tag.size());
    int final = 0;
    // GCM yields one output byte per input byte, so the final step must add none. It completes the
    // tag, which can be read only after it.
    require(EVP_CipherFinal_ex(ctx_.get(), out.data() + written, &final) == 1 && final == 0);
    require(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TagSize), tag.data()) == 1);
}

bool AesGcmCipher::Open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> additionalData,
                        std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag,
                        std::span<std::uint8_t> out) {
    const int written = Run(false, nonce, additionalData, ciphertext, out, tag.size());
    // The library only reads the expected tag, but its interface takes a mutable pointer.
    std::uint8_t expected[TagSize];
    // Run has already refused a tag of another size, so this copy cannot overrun the 16-byte
    // array.
    std::copy(tag.begin(), tag.end(), expected);
    require(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TagSize), expected) == 1);
    int final = 0;
    // The final step compares the tags. By now `out` already holds decrypted bytes that nothing
    // has vouched for, hence the wipe on a mismatch.
    if (EVP_CipherFinal_ex(ctx_.get(), out.data() + written, &final) != 1) {
        Protocol::Wipe(out);
        return false;
    }
    return true;
}

int AesGcmCipher::Run(bool encrypt, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> additionalData,
                      std::span<const std::uint8_t> input, std::span<std::uint8_t> out, std::size_t tagSize) {
    if (nonce.size() != NonceSize || tagSize != TagSize || out.size() != input.size()) {
        throw std::invalid_argument("AES-GCM takes a 12-byte nonce, a 16-byte tag and an output of the input's size");
    }
    // The context is empty after Release and also after the cipher was moved from.
    if (!ctx_) {
        throw std::logic_error("cipher used after release");
    }
    int written = 0;
    // Null for cipher and key keeps those already loaded; only the nonce and the direction change.
    require(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0) == 1);
    // A null output marks the input as additional data: it is authenticated but not written. It
    // must go in before the record itself, whose call then overwrites `written`.
    require(EVP_CipherUpdate(ctx_.get(), nullptr, &written, additionalData.data(), length(additionalData)) == 1);
    require(EVP_CipherUpdate(ctx_.get(), out.data(), &written, input.data(), length(input)) == 1 &&
            written == length(input));
    return written;
}

} // namespace Tovra::Bridge::Relay
