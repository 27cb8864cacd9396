#pragma once

// Secrets are wiped after use: pairing secrets, pair codes, tokens, nonces and every buffer
// that held one. OPENSSL_cleanse is the one call the compiler may not drop as a dead store.

#include <openssl/crypto.h>

#include <ranges>
#include <type_traits>

namespace Tovra::Bridge::Protocol {

// Overwrites `secret` in place: the elements of a contiguous container (a string, a vector, an
// array) or the bytes of a plain value. The size stays as it was.
template <class Secret>
void Wipe(Secret& secret) noexcept {
    if constexpr (std::ranges::contiguous_range<Secret>) {
        if (std::ranges::size(secret) != 0) {
            OPENSSL_cleanse(std::ranges::data(secret), std::ranges::size(secret) * sizeof(*std::ranges::data(secret)));
        }
    } else {
        static_assert(std::is_trivially_copyable_v<Secret>, "wipe the members of a record one by one");
        OPENSSL_cleanse(&secret, sizeof secret);
    }
}

// Wipes `secret` when the scope ends, however it ends.
template <class Secret>
class WipeOnExit {
public:
    explicit WipeOnExit(Secret& secret) noexcept : secret_(secret) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { Wipe(secret_); }

private:
    Secret& secret_;
};

} // namespace Tovra::Bridge::Protocol
