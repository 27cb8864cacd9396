#pragma once

#include "Extension/ISessionSocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace Tovra::Bridge::Relay {

// The close with which the relay itself ended the stream: its status (0 when it gave none) and
// its description.
struct RelayCloseInfo {
    int Status = 0;
    std::string Description;

    bool operator==(const RelayCloseInfo&) const = default;
};

// An extension session's socket that runs over a relay stream: besides the session's operations,
// it tells whether the relay itself ended the stream (a quota close, for instance), and it has an
// upkeep of its own (its writer, the stream's keep-alive) that runs beside the session.
class IRelayStream : public Extension::ISessionSocket {
public:
    // The relay's own close of the stream, if that is how the stream ended.
    virtual std::optional<RelayCloseInfo> RelayClose() const = 0;

    // The stream's upkeep, run by the owner beside the session on the socket's executor; it ends
    // once the stream is torn down (the session's end always tears it down) or the coroutine is
    // cancelled.
    virtual boost::asio::awaitable<void> RunAsync() { co_return; }
};

} // namespace Tovra::Bridge::Relay
