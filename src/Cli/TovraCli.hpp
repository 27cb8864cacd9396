#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Async/AsyncSignal.hpp"
#include "Config/BridgeOptions.hpp"
#include "Config/CliEnvironment.hpp"
#include "Install/DaemonStop.hpp"
#include "Protocol/RawJson.hpp"

namespace Tovra::Bridge::Cli {

// What the stop routine found or did (install and uninstall ask it through Install::IDaemonStop).
using StopOutcome = Install::StopOutcome;

// The command line of tovra-browser: picks the verb from the arguments and returns the
// process exit code (0 success, 1 usage error, refusal, failed start, broken connection or
// Ctrl+C, 2 daemon not running, 3 not found, 4 no answer in time; `connect` also 5 and 6).
// Results go to env.Out, errors and warnings to env.Err, one whole line per write.
class TovraCli {
public:
    using Args = std::vector<std::string>;
    using Cancel = std::optional<Async::AsyncSignal>;
    using Duration = Config::CliEnvironment::Duration;
    using Body = std::optional<Protocol::RawJson>;
    using Formatter = std::function<std::string(const Body&)>;
    // HTTP statuses that the caller words itself; none means {408}.
    using Handled = std::optional<std::vector<unsigned>>;

    // One admin call: the parsed answer (none when no answer or no JSON), the exit code it maps
    // to (0 to 4) and the HTTP status (none when no answer arrived).
    struct AdminResult {
        std::optional<Protocol::RawJson> Body;
        int Code = 0;
        std::optional<unsigned> Status;
    };

    // `cancel` is set by Ctrl+C (and SIGTERM): the running verb ends with exit code 1.
    static boost::asio::awaitable<int> RunAsync(Args args, Config::CliEnvironment env, Cancel cancel);

    static int Help(const Config::CliEnvironment& env);
    static int BadUsage(const Config::CliEnvironment& env);
    static int Version(const Config::CliEnvironment& env);
    static const std::string& UsageText();
    // Lines `first` to `last` (counted from 1) of the usage text, joined by LF.
    static std::string UsageLines(std::size_t first, std::size_t last);

    // --- the admin client -------------------------------------------------------------------
    // One admin request to 127.0.0.1:HttpPort with the admin token of the data folder. The token
    // goes only to a listener that passes the listener check (a process of this user). Prints at
    // most one error line to env.Err, none for a status in `handled`.
    static boost::asio::awaitable<AdminResult> SendAsync(const Config::CliEnvironment& env, std::string method,
                                                         std::string path, Body body, Duration timeout, Cancel cancel,
                                                         Handled handled = std::nullopt);
    // SendAsync with RequestTimeout; on success writes format(body) to env.Out.
    static boost::asio::awaitable<int> AdminAsync(const Config::CliEnvironment& env, std::string method,
                                                  std::string path, Body body, Formatter format, Cancel cancel);
    // The compact JSON text of a request body.
    static std::string JsonBody(const Protocol::RawJson& node);
    // The member `name` of an object when it is a string; otherwise empty.
    static std::string Str(const Body& node, std::string_view name);
    // A member's value as printed: a number as written in the answer, a string without quotes
    // (control characters as "?"); empty when absent.
    static std::string ValueText(const Body& node, std::string_view name);

    static std::string StatusText(const Body& body);
    static std::string BrowsersText(const Body& body);
    static std::string TokensText(const Body& body);
    static std::string RelayTargetsText(const Body& body);
    static std::string UploadDirText(const Body& body);

    // --- daemon verbs -----------------------------------------------------------------------
    // Runs the daemon in the foreground until it stops or `cancel` is set.
    static boost::asio::awaitable<int> StartAsync(const Config::CliEnvironment& env, Args args, Cancel cancel);
    // Reads the start options into `options`; false when the list is not valid.
    static bool TryParseStart(const Args& args, Config::BridgeOptions& options);
    static std::string PublicPortLine(std::int32_t port, std::string_view host);
    static boost::asio::awaitable<int> DoctorAsync(const Config::CliEnvironment& env, Cancel cancel);
    // Whether a TCP connection to 127.0.0.1:`port` succeeds within 1 s.
    static boost::asio::awaitable<bool> PortOpenAsync(std::int32_t port, Cancel cancel);
    // Asks a running daemon of this data folder to stop and waits (StopWait) for its admin port
    // to close.
    static boost::asio::awaitable<StopOutcome> StopDaemonAsync(const Config::CliEnvironment& env, Cancel cancel);
    // The error text for an outcome other than NothingRunning and Stopped.
    static std::string DaemonDidNotStop(const Config::CliEnvironment& env, StopOutcome outcome,
                                        std::string_view detail);

    // --- pairing, relay, token, upload-folder and MCP-config verbs ---------------------------
    static boost::asio::awaitable<int> PairAsync(const Config::CliEnvironment& env, std::string code, Cancel cancel);
    static boost::asio::awaitable<int> ConnectAsync(const Config::CliEnvironment& env, std::string code, Cancel cancel);
    static boost::asio::awaitable<int> RelayRemoveAsync(const Config::CliEnvironment& env, std::string relayId,
                                                        Cancel cancel);
    static boost::asio::awaitable<int> TokenCreateAsync(const Config::CliEnvironment& env, std::string name,
                                                        bool rotate, Cancel cancel);
    static boost::asio::awaitable<int> McpConfigAsync(const Config::CliEnvironment& env, std::string client,
                                                      bool rotate, Cancel cancel);
    static boost::asio::awaitable<int> UploadDirSetAsync(const Config::CliEnvironment& env, std::string path,
                                                         Cancel cancel);
};

} // namespace Tovra::Bridge::Cli
