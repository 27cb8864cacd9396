// The verbs that examine and stop the daemon: doctor, the port probe and the stop routine.
#include "Cli/TovraCli.hpp"

#include "Cli/CliText.hpp"
#include "Native/Deadline.hpp"
#include "Platform/CloseOnExec.hpp"
#include "Platform/SystemClock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>

namespace Tovra::Bridge::Cli {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto ProbeLimit = std::chrono::seconds(1);
// A stop request is repeated one second after the previous answer, while the port is probed about
// every 200 ms, so a daemon that exits is noticed between two requests.
constexpr auto StopRetry = std::chrono::seconds(1);
constexpr auto StopPoll = std::chrono::milliseconds(200);

const std::string PairingHint =
    " (click \"Pair thu cong\" under \"Nang cao\" on the Tovra settings page (click the Tovra icon, then add "
    "?debug=true to the page's address), or check the browser is running)";

// The error_code overload turns a failed lookup, such as an unreadable folder, into false instead
// of an exception, so such a token counts as missing.
bool tokenFilePresent(const Config::CliEnvironment& env) {
    std::error_code ec;
    return std::filesystem::exists(env.DataDir / "admin.token", ec);
}

asio::awaitable<bool> connectsAsync(std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // Opened by hand, although async_connect could do it, because the close-on-exec flag needs a
    // native handle and should be set before the connection exists.
    socket.open(tcp::v4(), ec);
    if (ec) co_return false;
    Platform::setCloseOnExec(socket.native_handle());
    const tcp::endpoint target(asio::ip::address_v4::loopback(), port);
    // as_tuple returns the error as a value, so a refused connection is a plain false and not an
    // exception. The close below reuses ec, which is why the connect result has its own name.
    auto [connectError] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    socket.close(ec);
    co_return !connectError;
}

std::string portState(bool open) { return open ? "in use by another process" : "free"; }

} // namespace

asio::awaitable<bool> TovraCli::PortOpenAsync(std::int32_t port, Cancel cancel) {
    // The check has to come before the cast: 65536 would wrap to 0 and -1 to 65535, and another
    // port would be probed.
    if (port < 0 || port > 65535) co_return false;
    auto probe = Native::BeforeAsync(connectsAsync(static_cast<std::uint16_t>(port)), Platform::SystemClock::Instance(),
                                     ProbeLimit);
    auto outcome = co_await UnlessCancelledAsync(std::move(probe), std::move(cancel));
    // An empty outcome means the probe ran into ProbeLimit; a port that does not answer in time
    // counts as closed. Cancellation does not end here, as UnlessCancelledAsync throws.
    co_return outcome.value_or(false);
}

// Goes from the cheap checks to the ones that need the daemon and stops at the first that fails.
// Exit code 0 means running with the extension port listening, 2 means not running, and 1 covers
// the states between. A count of zero browsers prints the pairing hint but leaves the exit code
// alone.
asio::awaitable<int> TovraCli::DoctorAsync(const Config::CliEnvironment& env, Cancel cancel) {
    auto& out = *env.Out;
    CliText::WriteLine(out, "data dir: " + env.DataDir.string());
    const bool token = tokenFilePresent(env);
    CliText::WriteLine(out, std::string("admin token: ") +
                                (token ? "present" : "missing (the daemon creates it on first start)"));
    const bool adminOpen = co_await PortOpenAsync(env.HttpPort, cancel);
    const bool extensionOpen = co_await PortOpenAsync(env.WsPort, cancel);
    const auto ws = std::to_string(env.WsPort);
    const auto http = std::to_string(env.HttpPort);
    // Both ports were probed even without a token file, so a foreign process on either one is
    // still shown. With no token and the HTTP port open, the lines read "not running" and "in use
    // by another process", and the exit code is 2.
    if (!token || !adminOpen) {
        CliText::WriteLine(out, "daemon: not running");
        CliText::WriteLine(out, "port " + ws + ": " + portState(extensionOpen));
        CliText::WriteLine(out, "port " + http + ": " + portState(adminOpen));
        co_return 2;
    }

    auto statusCall =
        SendAsync(env, "GET", "/admin/status", std::nullopt, env.RequestTimeout, cancel, Handled(std::in_place));
    const auto status = co_await std::move(statusCall);
    if (status.Code != 0) {
        CliText::WriteLine(out, "daemon: port " + http +
                                    " answers but not as this user's tovra-browser daemon (another process, or a "
                                    "daemon with a different data dir)");
        // Code 2 is passed on; every other failure becomes 1, so codes particular to SendAsync do
        // not leave this verb.
        co_return status.Code == 2 ? 2 : 1;
    }
    CliText::WriteLine(out, "daemon: running (protocol v" + ValueText(status.Body, "protocolVersion") + ")");
    CliText::WriteLine(out, "extension port " + ws + ": " + (extensionOpen ? "listening" : "NOT listening"));

    auto browsersCall = SendAsync(env, "GET", "/admin/browsers", std::nullopt, env.RequestTimeout, cancel);
    const auto browsers = co_await std::move(browsersCall);
    if (browsers.Code != 0) {
        CliText::WriteLine(out, "browsers connected: unknown (the daemon did not answer /admin/browsers)");
        co_return 1;
    }
    // An answer without a "browsers" array leaves the count at 0 and is reported like an empty
    // list.
    std::size_t count = 0;
    if (browsers.Body && browsers.Body->IsObject()) {
        const auto* list = browsers.Body->Find("browsers");
        if (list && list->IsArray()) count = list->Elements().size();
    }
    CliText::WriteLine(out, "browsers connected: " + std::to_string(count) + (count == 0 ? PairingHint : ""));
    co_return extensionOpen ? 0 : 1;
}

// Repeats the stop request until the admin port closes or env.StopWait has passed. The closed
// port, not the answer to a request, decides on Stopped, so a daemon that exits without having
// answered counts too. Since env is a reference, the caller must keep it alive until the coroutine
// ends.
asio::awaitable<StopOutcome> TovraCli::StopDaemonAsync(const Config::CliEnvironment& env, Cancel cancel) {
    if (!tokenFilePresent(env)) co_return StopOutcome::NothingRunning;
    if (!co_await PortOpenAsync(env.HttpPort, cancel)) co_return StopOutcome::NothingRunning;

    // The stopwatch and the pauses run on the environment's clock; the probes and requests keep
    // their own limits on real time, as they wait for sockets.
    const auto& clock = env.Clock;
    const auto started = clock->Now();
    const auto elapsed = [&] { return std::chrono::duration_cast<Duration>(clock->Now() - started); };
    // Equal to the start time, so the first pass through the loop sends a request at once.
    auto nextRequest = started;
    bool announced = false;
    bool first = true;
    for (;;) {
        if (clock->Now() >= nextRequest) {
            const auto remaining = env.StopWait - elapsed();
            // A request may not outlast the remaining wait, but gets at least one second. With a
            // RequestTimeout of 5 s, 8 s remaining gives 5 s, 3 s gives 3 s, and 0.2 s gives 1 s,
            // so the total can run slightly past StopWait.
            const Duration limit = remaining < std::chrono::seconds(1) ? Duration(std::chrono::seconds(1))
                                                                       : std::min(env.RequestTimeout, remaining);
            // Only the first request shows its failure; the later ones are quiet retries.
            Config::CliEnvironment quiet = env;
            // Only the copy's error stream is replaced; notes meant for the user still go to
            // env.Out.
            if (!first) quiet.Err = &CliText::NullWriter();
            first = false;
            auto call = SendAsync(quiet, "POST", "/admin/stop", std::nullopt, limit, cancel, Handled{{401}});
            const auto result = co_await std::move(call);
            // The listener did not accept this data dir's token. Trying again cannot change that,
            // so the loop ends at once.
            if (result.Status == 401u) {
                CliText::WriteLine(*env.Out, "Note: port " + std::to_string(env.HttpPort) +
                                                 " belongs to a Tovra daemon with another data dir; it was left "
                                                 "running.");
                co_return StopOutcome::OtherDataDir;
            }
            // The flag keeps the message to one line when later requests are accepted too, and at
            // the end it separates StillRunning (accepted, port still open) from Refused (never
            // accepted).
            if (result.Code == 0 && !announced) {
                CliText::WriteLine(*env.Out,
                                   "Stopped the running Tovra daemon (the browser starts it again when needed).");
                announced = true;
            }
            nextRequest = clock->Now() + StopRetry;
        }
        if (!co_await PortOpenAsync(env.HttpPort, cancel)) co_return StopOutcome::Stopped;
        // Tested after the probe, so even a StopWait of zero gives one request and one look at the
        // port.
        if (elapsed() >= env.StopWait) break;
        co_await PauseAsync(clock, StopPoll, cancel);
    }
    co_return announced ? StopOutcome::StillRunning : StopOutcome::Refused;
}

// Meant for the two failing outcomes: whatever is not Refused gets the "did not stop within the
// wait" text. "See above" relies on StopDaemonAsync having shown the failure of its first request.
std::string TovraCli::DaemonDidNotStop(const Config::CliEnvironment& env, StopOutcome outcome,
                                       std::string_view detail) {
    const std::string how = " Stop it (`tovra-browser stop`, or end the tovra-browser process) and run install again.";
    if (outcome == StopOutcome::Refused)
        return "error: something holds port " + std::to_string(env.HttpPort) +
               " and did not accept a stop request (see above). " + std::string(detail) + how;
    return "error: the running Tovra daemon did not stop within the wait. " + std::string(detail) + how;
}

} // namespace Tovra::Bridge::Cli
