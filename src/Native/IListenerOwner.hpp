#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>

namespace Tovra::Bridge::Native {

// Who holds the loopback sockets of the daemon's ports: the local admin client asks it before it
// hands the admin token to whatever accepted its connection.
class IListenerOwner {
public:
    virtual ~IListenerOwner() = default;

    // The process that accepted the connection whose client end is `clientLocal` (an IPv4 or
    // IPv4-mapped endpoint) on a 127.x.x.x address at `port`; nothing when no single process
    // holds that server end (yet).
    virtual std::optional<int> FindServerPid(const boost::asio::ip::tcp::endpoint& clientLocal,
                                             std::uint16_t port) const = 0;
    // The single process listening on 127.0.0.1:`port`; nothing when none or several do.
    virtual std::optional<int> FindListenerPid(std::uint16_t port) const = 0;
    // Whether the process may receive the admin token: it runs as this user, in this user
    // namespace.
    virtual bool IsTrusted(int pid) const = 0;
};

} // namespace Tovra::Bridge::Native
