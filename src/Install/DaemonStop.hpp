#pragma once

#include "Async/AsyncSignal.hpp"
#include "Config/CliEnvironment.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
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
// still accepts connections, and word a stop that failed.
class IDaemonStop {
public:
    virtual ~IDaemonStop() = default;
    virtual boost::asio::awaitable<StopOutcome> StopAsync() = 0;
    virtual boost::asio::awaitable<bool> AdminPortOpenAsync() = 0;
    // The error line for an outcome other than NothingRunning and Stopped; `detail` says what was
    // or was not changed.
    virtual std::string DidNotStop(StopOutcome outcome, std::string_view detail) const = 0;
};

// Stops the daemon of the environment's data folder through its admin API: stop requests until
// the admin port closes or StopWait has passed, each sent only to a listener that passed the
// listener check (the admin token never goes to a process that merely holds the port).
class AdminDaemonStop final : public IDaemonStop {
public:
    AdminDaemonStop(Config::CliEnvironment env, std::optional<Async::AsyncSignal> cancel);

    boost::asio::awaitable<StopOutcome> StopAsync() override;
    boost::asio::awaitable<bool> AdminPortOpenAsync() override;
    std::string DidNotStop(StopOutcome outcome, std::string_view detail) const override;

    // Whether a connection to 127.0.0.1:port is accepted within 1 s.
    static boost::asio::awaitable<bool> PortOpenAsync(std::int32_t port);

private:
    boost::asio::awaitable<void> PauseAsync(std::chrono::milliseconds pause);

    Config::CliEnvironment env_;
    std::optional<Async::AsyncSignal> cancel_;
};

} // namespace Tovra::Bridge::Install
