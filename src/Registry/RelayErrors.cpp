/*
 * Builds the answer for a command held back by a relay's quota, marked as recoverable and not
 * dispatched.
 */
#include "Registry/RelayErrors.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace Tovra::Bridge::Registry {

// Rounding up keeps the advised retry from coming too early: 1.2 s gives 2, and zero or less gives
// 1.
Protocol::TovraError RelayErrors::QuotaExceeded(std::chrono::nanoseconds remaining) {
    const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(remaining).count());
    Protocol::TovraError error;
    error.Code = Protocol::ErrorCode::QuotaExceeded;
    error.Message =
        fmt::format("This browser's relay quota is used up; the command was not sent. Retry in {} s.", seconds);
    error.Recoverable = true;
    error.SuggestedAction = "retry_later";
    error.ActionDispatched = false;
    return error;
}

} // namespace Tovra::Bridge::Registry
