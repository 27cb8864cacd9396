#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Install {

// The result of asking a running daemon to stop.
enum class StopOutcome : std::int32_t {
    NothingRunning = 0,
    Stopped = 1,
    OtherDataDir = 2,
    StillRunning = 3,
    Refused = 4
};

// What install and uninstall need of the running daemon: stop it, see whether its admin port
// still accepts connections, and word a stop that failed. The command line gives the one
// implementation (Cli::CliDaemonStop, its stop routine behind this seam).
class IDaemonStop {
public:
    virtual ~IDaemonStop() = default;
    virtual boost::asio::awaitable<StopOutcome> StopAsync() = 0;
    virtual boost::asio::awaitable<bool> AdminPortOpenAsync() = 0;
    // The error line for an outcome other than NothingRunning and Stopped; `detail` says what was
    // or was not changed.
    virtual std::string DidNotStop(StopOutcome outcome, std::string_view detail) const = 0;
};

} // namespace Tovra::Bridge::Install
