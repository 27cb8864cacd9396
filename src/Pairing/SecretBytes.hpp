/*
 * Holds secret bytes in a vector and overwrites them through Protocol::Wipe on destruction and
 * before a move assignment replaces them.
 */
#pragma once

#include "Protocol/SecretWipe.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace Tovra::Bridge::Pairing {

// Secret key material that wipes itself when it goes away. Move-only, so
// that no forgotten copy outlives its use.
class SecretBytes {
public:
    SecretBytes() noexcept = default;
    explicit SecretBytes(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}

    // Takes over the buffer itself, so the bytes are not duplicated; the source ends up empty.
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            // The old secret must be wiped first, because the assignment below would free its
            // buffer with the bytes still in it.
            Wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { Wipe(); }

    // The view is valid only while this object lives and is neither moved from nor assigned to.
    std::span<const std::uint8_t> Bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }

private:
    void Wipe() noexcept {
        Protocol::Wipe(bytes_);
        bytes_.clear();
    }

    std::vector<std::uint8_t> bytes_;
};

} // namespace Tovra::Bridge::Pairing
