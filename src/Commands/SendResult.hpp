#pragma once

#include <expected>
#include <string>

namespace Tovra::Bridge::Commands {

// A message for an extension session that breaks a validation rule: nothing was queued. The
// connection goes on.
struct SendRefused {
    // The text of the rule the message breaks.
    std::string Detail;
};

// Queued (or dropped by a session that is closing or has ended), or refused.
using SendResult = std::expected<void, SendRefused>;

} // namespace Tovra::Bridge::Commands
