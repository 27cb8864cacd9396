#pragma once

#include <expected>
#include <string>

namespace Tovra::Bridge::Commands {

// Why a message for an extension session was not sent. The caller branches on it: a connection
// that is gone ends what was meant for it, a refused message leaves the connection going on.
struct SendFailure {
    enum class Kind {
        // A WebSocket failure, a closed or disposed session, or a wait for the send lock that was
        // cancelled.
        ConnectionGone,
        // The message breaks a validation rule; nothing was written.
        Refused,
    };

    Kind Why = Kind::ConnectionGone;
    // For Refused: the text of the rule the message breaks.
    std::string Detail;
};

// Sent (or dropped silently by a session that is closing), or why not.
using SendResult = std::expected<void, SendFailure>;

} // namespace Tovra::Bridge::Commands
