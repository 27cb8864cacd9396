#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "Platform/Clock.hpp"

namespace Tovra::Bridge::Extension {

// The outcome of recording a nonce.
enum class NonceUse {
    Fresh = 0,    // recorded now
    Replayed = 1, // already present; nothing changed
    Full = 2,     // not present and the cache is at its capacity; nothing recorded
};

// The extension nonces of successful handshakes, remembered for a while, so that a HELLO or
// PAIR_HELLO that repeats one is refused and an AUTH cannot be replayed. Entries expire in the
// order they were recorded; a full cache refuses to record rather than forget a live entry early.
// One lock, held only for the few map and queue operations of one call.
class NonceCache {
public:
    using UtcTime = Platform::Clock::UtcTime;
    using Duration = Platform::Clock::Duration;

    // `ttl`: how long an entry lives (an entry exactly that old still counts); `capacity`: the most
    // entries held at once. std::invalid_argument for a negative ttl or a capacity below 1.
    NonceCache(Duration ttl, std::int64_t capacity);

    // Drops expired entries as of `now`, then tells whether the nonce is present. Records nothing.
    bool WasUsed(std::span<const std::uint8_t> nonce, UtcTime now);

    // Drops expired entries as of `now`; Replayed when the nonce is present; else records it with
    // `now` when there is room (Fresh), or gives Full.
    NonceUse TryUse(std::span<const std::uint8_t> nonce, UtcTime now);

    // Entries held now (expired ones included until the next call drops them).
    [[nodiscard]] std::size_t Count() const;

private:
    // The key of a nonce: its bytes in upper-case hexadecimal.
    static std::string KeyOf(std::span<const std::uint8_t> nonce);
    // Under the lock.
    void Expire(UtcTime now);

    const Duration ttl_;
    const std::size_t capacity_;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, UtcTime> entries_;
    std::deque<std::pair<std::string, UtcTime>> order_;
};

} // namespace Tovra::Bridge::Extension
