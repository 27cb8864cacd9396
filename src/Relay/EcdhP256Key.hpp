#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

typedef struct evp_pkey_st EVP_PKEY;

namespace Tovra::Bridge::Relay {

// One P-256 key pair for an elliptic-curve Diffie-Hellman agreement, owned through OpenSSL (which
// wipes the private scalar when the key is freed). Points travel in their uncompressed encoding,
// 0x04 || X || Y with X and Y 32 bytes big-endian each.
class EcdhP256Key {
public:
    static constexpr std::size_t PointSize = 65;
    static constexpr std::size_t ScalarSize = 32;
    static constexpr std::size_t SharedSecretSize = 32;

    using Point = std::array<std::uint8_t, PointSize>;
    using SharedSecret = std::array<std::uint8_t, SharedSecretSize>;

    // A fresh key pair from the system's random source.
    static EcdhP256Key Generate();

    // A known key pair (for reproducible runs): the private scalar and the point it belongs to.
    // Throws std::invalid_argument when the point is not the scalar's.
    static EcdhP256Key Import(std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> point);

    EcdhP256Key(EcdhP256Key&&) noexcept = default;
    EcdhP256Key& operator=(EcdhP256Key&&) noexcept = default;
    ~EcdhP256Key();

    const Point& EncodedPoint() const noexcept { return point_; }

    // The X coordinate of the shared point with `peerPoint`, or none when the library refuses the
    // peer's key or the agreement. The caller checks the point against the curve first: this
    // step is only the library's own verdict. The imported peer key is released in every case.
    std::optional<SharedSecret> TryAgree(std::span<const std::uint8_t> peerPoint) const;

private:
    struct FreeKey {
        void operator()(EVP_PKEY* key) const noexcept;
    };
    EcdhP256Key(std::unique_ptr<EVP_PKEY, FreeKey> key);

    std::unique_ptr<EVP_PKEY, FreeKey> key_;
    Point point_{};
};

} // namespace Tovra::Bridge::Relay
