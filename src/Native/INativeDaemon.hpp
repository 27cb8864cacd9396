#pragma once

#include "Tovra/Bridge/Protocol/Records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace Tovra::Bridge::Native {

// What a look at the admin port found.
enum class DaemonProbe : std::int32_t { NotRunning = 0, Running = 1, OtherUser = 2, OtherDataDir = 3 };

// The answer to a native pairing request.
struct PairNativeResult {
    struct Paired {
        std::string PairingSecret;
        std::string BridgeId;
        std::string McpToken;
        bool operator==(const Paired&) const = default;
    };
    // The daemon refused the admin token, or there is no usable admin token.
    struct Unauthorized {
        bool operator==(const Unauthorized&) const = default;
    };
    // The admin port is held by a process that may not receive the token.
    struct OtherUser {
        bool operator==(const OtherUser&) const = default;
    };
    // The daemon's refusal.
    struct Failed {
        Protocol::TovraError Error;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Paired, Unauthorized, OtherUser, Failed> Value;
    bool operator==(const PairNativeResult&) const = default;
};

// A failure that the native host forwards to the browser as it is.
class NativeDaemonException : public std::runtime_error {
public:
    explicit NativeDaemonException(Protocol::TovraError error)
        : std::runtime_error(error.Message), error_(std::move(error)) {}
    const Protocol::TovraError& Error() const noexcept { return error_; }

private:
    Protocol::TovraError error_;
};

// The native host's view of the local daemon. A request that runs out of time or is cancelled
// ends with operation_aborted; it never becomes a result.
class INativeDaemon {
public:
    virtual ~INativeDaemon() = default;
    virtual boost::asio::awaitable<DaemonProbe> ProbeAsync() = 0;
    virtual boost::asio::awaitable<PairNativeResult> PairNativeAsync(std::string browserId,
                                                                     std::string extensionId) = 0;
    // Whether the single listener of the extension port is the process that last answered on the
    // admin port as trusted.
    virtual boost::asio::awaitable<bool> ExtensionPortHasSameOwnerAsync() = 0;
};

} // namespace Tovra::Bridge::Native
