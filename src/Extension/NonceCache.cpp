/*
 * Remembers nonces for ttl_ in a map for lookup and a queue that keeps the order of recording. The
 * two calls that take a time drop old entries first, and both containers change together under the
 * mutex, so they hold the same keys.
 */
#include "Extension/NonceCache.hpp"

#include <stdexcept>

namespace Tovra::Bridge::Extension {

// The initialisers run before the checks below, so a capacity below 1 becomes 0 here and is never
// cast from a negative number.
NonceCache::NonceCache(Duration ttl, std::int64_t capacity)
    : ttl_(ttl), capacity_(capacity < 1 ? 0 : static_cast<std::size_t>(capacity)) {
    if (ttl < Duration::zero()) {
        throw std::invalid_argument("ttl must not be negative");
    }
    if (capacity < 1) {
        throw std::invalid_argument("capacity must be at least 1");
    }
}

std::string NonceCache::KeyOf(std::span<const std::uint8_t> nonce) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string key;
    key.reserve(nonce.size() * 2);
    for (const auto byte : nonce) {
        key.push_back(digits[byte >> 4]);
        key.push_back(digits[byte & 0x0F]);
    }
    return key;
}

void NonceCache::Expire(UtcTime now) {
    // Stops at the first entry within its ttl, since the ones behind it were recorded later.
    while (!order_.empty() && now - order_.front().second > ttl_) {
        entries_.erase(order_.front().first);
        order_.pop_front();
    }
}

bool NonceCache::WasUsed(std::span<const std::uint8_t> nonce, UtcTime now) {
    const auto key = KeyOf(nonce);
    std::lock_guard lock(mutex_);
    Expire(now);
    return entries_.contains(key);
}

NonceUse NonceCache::TryUse(std::span<const std::uint8_t> nonce, UtcTime now) {
    auto key = KeyOf(nonce);
    std::lock_guard lock(mutex_);
    Expire(now);
    // Looked up before the capacity check, so a known nonce gives Replayed even when the cache is
    // full.
    if (entries_.contains(key)) {
        return NonceUse::Replayed;
    }
    if (entries_.size() >= capacity_) {
        return NonceUse::Full;
    }
    entries_.emplace(key, now);
    order_.emplace_back(std::move(key), now);
    return NonceUse::Fresh;
}

std::size_t NonceCache::Count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

} // namespace Tovra::Bridge::Extension
