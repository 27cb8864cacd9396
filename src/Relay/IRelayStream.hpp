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
// it tells whether the relay itself ended the stream (a quota close, for instance). Its upkeep (its
// writer, the stream's keep-alive) is ISessionSocket::RunAsync, which the session runs.
class IRelayStream : public Extension::ISessionSocket {
public:
    // The relay's own close of the stream, if that is how the stream ended.
    virtual std::optional<RelayCloseInfo> RelayClose() const = 0;
};

} // namespace Tovra::Bridge::Relay
