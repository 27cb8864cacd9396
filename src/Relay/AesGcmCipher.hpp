#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace Tovra::Bridge::Relay {

// AES-256-GCM under one key with 12-byte nonces and 16-byte tags. The key lives only inside the
// OpenSSL context, which wipes it when the cipher is released. Not safe for concurrent use.
class AesGcmCipher {
public:
    static constexpr std::size_t KeySize = 32;
    static constexpr std::size_t NonceSize = 12;
    static constexpr std::size_t TagSize = 16;

    // Throws std::invalid_argument for a key that is not 32 bytes.
    explicit AesGcmCipher(std::span<const std::uint8_t> key);
    AesGcmCipher(AesGcmCipher&&) noexcept = default;
    AesGcmCipher& operator=(AesGcmCipher&&) noexcept = default;
    ~AesGcmCipher();

    // Encrypts `plaintext` into `out` (the same size) and writes the tag into `tag`.
    void Seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> additionalData,
              std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out, std::span<std::uint8_t> tag);

    // Decrypts `ciphertext` into `out` (the same size); false when the tag does not verify, and
    // `out` is then wiped: nothing of an unauthenticated record is left behind.
    [[nodiscard]] bool Open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> additionalData,
                            std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag,
                            std::span<std::uint8_t> out);

    // Releases the key at once; the cipher cannot be used afterwards.
    void Release() noexcept;

private:
    // Checks the shapes, sets the nonce and direction, and runs the additional data and the input
    // through; the bytes written.
    int Run(bool encrypt, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> additionalData,
            std::span<const std::uint8_t> input, std::span<std::uint8_t> out, std::size_t tagSize);

    struct FreeContext {
        void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
    };
    std::unique_ptr<EVP_CIPHER_CTX, FreeContext> ctx_;
};

} // namespace Tovra::Bridge::Relay
