#pragma once

#include "Native/IDaemonLauncher.hpp"
#include "Native/INativeDaemon.hpp"
#include "Platform/Clock.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Native {

struct NativeHostOptions {
    // The whole answer.
    std::chrono::milliseconds Deadline = std::chrono::seconds(20);
    // How long a started daemon has to come up.
    std::chrono::milliseconds SpawnWait = std::chrono::seconds(10);
    // The pause between probes while waiting for it.
    std::chrono::milliseconds PollInterval = std::chrono::milliseconds(250);
    bool operator==(const NativeHostOptions&) const = default;
};

// The browser's native messaging host: one framed request in, one framed reply out. It finds
// this user's daemon for this data folder, starts it detached when it is not running, and pairs
// the calling browser with it when asked.
class NativeHost {
public:
    NativeHost(std::shared_ptr<INativeDaemon> daemon, std::shared_ptr<IDaemonLauncher> launcher,
               NativeHostOptions options = {}, std::shared_ptr<const Platform::Clock> clock = nullptr,
               std::int32_t httpPort = 47822);

    // Whether a program's arguments are a browser starting it as its host: the first one begins
    // with "chrome-extension://".
    static bool IsHostInvocation(const std::vector<std::string>& args);

    // A NATIVE_ERROR with the error's code, message and recoverable flag, and the reason.
    static Protocol::NativeError Error(Protocol::ErrorCode code, std::string message, bool recoverable,
                                       Protocol::NativeErrorReason reason);

    // Answers one request within the deadline and writes the reply as one frame; returns 0.
    // Failures other than those the reply reports propagate.
    boost::asio::awaitable<int> RunAsync(std::string origin, boost::asio::posix::stream_descriptor& input,
                                         boost::asio::posix::stream_descriptor& output);
    // The reply to the request that `input` carries, for the caller `origin`.
    boost::asio::awaitable<Protocol::INativeMessage> AnswerAsync(std::string origin,
                                                                 boost::asio::posix::stream_descriptor& input);
    // The decision for a NATIVE_SETUP, or for a NATIVE_START when `setup` is empty.
    boost::asio::awaitable<Protocol::INativeMessage> HandleAsync(std::optional<Protocol::NativeSetup> setup,
                                                                 std::string extensionId);
    // Probes until the started daemon runs (or another user's process answers), at most SpawnWait.
    boost::asio::awaitable<DaemonProbe> WaitForDaemonAsync();

private:
    std::shared_ptr<INativeDaemon> daemon_;
    std::shared_ptr<IDaemonLauncher> launcher_;
    NativeHostOptions options_;
    std::shared_ptr<const Platform::Clock> clock_;
    std::int32_t httpPort_;
};

} // namespace Tovra::Bridge::Native
