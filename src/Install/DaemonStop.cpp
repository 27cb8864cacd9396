/*
 * Stops the daemon on the loopback HTTP port by sending it an admin stop request, then watching
 * the port until it closes. StopAsync drives the loop: it leaves early when there is no token file
 * or nothing listens, then alternates requests, port probes and short pauses until the configured
 * wait runs out. The closed port decides success, not the reply to the request. The cancel signal
 * is awaited only during the pauses, and it surfaces as an operation_aborted error rather than as
 * an outcome.
 */
#include "Install/DaemonStop.hpp"

#include "Async/Wakeup.hpp"
#include "Native/Deadline.hpp"
#include "Native/LinuxListenerOwner.hpp"
#include "Native/LocalNativeDaemon.hpp"
#include "Platform/CloseOnExec.hpp"
#include "Platform/SystemClock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>

namespace Tovra::Bridge::Install {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto ProbeLimit = std::chrono::seconds(1);
constexpr auto RequestInterval = std::chrono::seconds(1);
constexpr auto PollPause = std::chrono::milliseconds(200);

void writeLine(std::ostream& out, std::string_view line) {
    out << line << '\n';
    // Flushed at once, so the user sees the line while the wait goes on.
    out.flush();
}

// Yields an empty string for malformed JSON, a body that is not an object, or a missing or
// non-string member, so callers can build a message from any reply.
std::string member(const std::string& body, const char* name) {
    boost::system::error_code error;
    const auto document = boost::json::parse(body, error);
    if (error || !document.is_object()) return {};
    const auto* value = document.as_object().if_contains(name);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

constexpr std::string_view StopTail =
    "Stop it (`tovra-browser stop`, or end the tovra-browser process) and run install again.";

} // namespace

AdminDaemonStop::AdminDaemonStop(Config::CliEnvironment env, std::optional<Async::AsyncSignal> cancel)
    : env_(std::move(env)), cancel_(std::move(cancel)) {}

asio::awaitable<bool> AdminDaemonStop::PortOpenAsync(std::int32_t port) {
    // The lambda takes the port as a parameter instead of capturing it: the coroutine frame then
    // owns a copy, whereas captures would die with the temporary lambda before the coroutine is
    // awaited.
    auto connect = [](std::int32_t port) -> asio::awaitable<bool> {
        tcp::socket socket(co_await asio::this_coro::executor);
        boost::system::error_code ec;
        socket.open(tcp::v4(), ec);
        if (ec) co_return false;
        // Has to follow open, which creates the descriptor; it keeps a child process from
        // inheriting the probe socket.
        Platform::setCloseOnExec(socket.native_handle());
        const tcp::endpoint target(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
        auto [error] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
        co_return !error;
    }(port);
    auto limited = Native::BeforeAsync(std::move(connect), Platform::SystemClock::Instance(), ProbeLimit);
    const auto open = co_await std::move(limited);
    // No result within the limit counts as closed, just like a refused connection.
    co_return open.value_or(false);
}

asio::awaitable<bool> AdminDaemonStop::AdminPortOpenAsync() {
    auto probe = PortOpenAsync(env_.HttpPort);
    co_return co_await std::move(probe);
}

asio::awaitable<void> AdminDaemonStop::PauseAsync(std::chrono::milliseconds pause) {
    using namespace asio::experimental::awaitable_operators;
    auto delay = Async::Wakeup::ForAsync(Platform::SystemClock::Instance(), pause);
    if (!cancel_) {
        co_await std::move(delay);
        co_return;
    }
    auto cancelled = cancel_->WaitAsync();
    // The operator cancels the loser and waits for it to end, so neither wait outlives the pause.
    // Index 0 is the elapsed delay, 1 the cancel signal.
    const auto first = co_await (std::move(delay) || std::move(cancelled));
    // Ctrl+C ends the verb; the command-line frame says so.
    if (first.index() == 1) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<StopOutcome> AdminDaemonStop::StopAsync() {
    const std::string port = std::to_string(env_.HttpPort);
    if (!std::filesystem::exists(env_.DataDir / "admin.token")) co_return StopOutcome::NothingRunning;
    if (!co_await AdminPortOpenAsync()) co_return StopOutcome::NothingRunning;

    const auto start = Clock::now();
    // Due immediately, so the first pass always sends a request.
    auto nextRequest = start;
    bool first = true;
    bool announced = false;
    for (;;) {
        if (Clock::now() >= nextRequest) {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(env_.StopWait - (Clock::now() - start));
            // Limits a request to what is left of the wait, but never below one second. With a 10
            // s wait and a 5 s request timeout, a request at 8 s gets 2 s, and one at 9.5 s gets 1
            // s, so the total can overrun the wait a little.
            const auto timeout = remaining < std::chrono::seconds(1) ? std::chrono::milliseconds(1000)
                                                                     : std::min(env_.RequestTimeout, remaining);
            Native::LocalNativeDaemon daemon(env_, std::make_shared<Native::LinuxListenerOwner>(), timeout);
            std::optional<std::string> failure;
            try {
                // Read anew for each request; a token that has gone by now ends the loop as
                // nothing running.
                const auto token = daemon.ReadAdminToken();
                if (!token) co_return StopOutcome::NothingRunning;
                auto request = daemon.SendAsync("POST", "/admin/stop", *token, std::nullopt);
                const auto sent = co_await std::move(request);
                if (!sent && std::holds_alternative<Native::LocalNativeDaemon::UntrustedListener>(sent.error())) {
                    failure = "error: the process on 127.0.0.1:" + port +
                              " is not this user's tovra-browser daemon; the admin token was not sent to it.";
                } else if (!sent) {
                    // Not final: the failure is only recorded, and the port probe below still
                    // decides whether the daemon went away.
                    failure = "error: the connection to the daemon broke; the outcome is unknown (check with "
                              "`tovra-browser status`, `token list` or `browsers` before retrying).";
                } else if (sent->Status == 401) {
                    writeLine(*env_.Out, "Note: port " + port +
                                             " belongs to a Tovra daemon with another data dir; it was left running.");
                    co_return StopOutcome::OtherDataDir;
                } else if (sent->Status >= 200 && sent->Status < 300) {
                    // Later requests may be accepted too while the port stays open; the flag keeps
                    // the line to one and also picks the final outcome.
                    if (!announced)
                        writeLine(*env_.Out,
                                  "Stopped the running Tovra daemon (the browser starts it again when needed).");
                    announced = true;
                } else {
                    failure = "error: " + member(sent->Body, "message") + " (" + member(sent->Body, "code") + ")";
                }
            } catch (const boost::system::system_error& e) {
                // A timeout and a cancel arrive as the same error code, so the signal itself tells
                // them apart: a fired signal is rethrown, otherwise it counts as a request failure
                // and the loop goes on.
                if (e.code() != asio::error::operation_aborted || (cancel_ && cancel_->IsFired())) throw;
                failure = "error: the daemon did not answer in time; the outcome is unknown.";
            } catch (const Native::NativeDaemonException& e) {
                failure = std::string("error: ") + e.what();
            }
            // Only the first request reports its failure; the later ones would repeat it.
            if (failure && first) writeLine(*env_.Err, *failure);
            first = false;
            // Counted from the end of the request, so a slow reply delays the next one instead of
            // causing requests back to back.
            nextRequest = Clock::now() + RequestInterval;
        }
        if (!co_await AdminPortOpenAsync()) co_return StopOutcome::Stopped;
        // Tested after the request and the probe, so even a zero wait gets one full attempt.
        if (Clock::now() - start >= env_.StopWait) break;
        co_await PauseAsync(PollPause);
    }
    // The port is still open here: StillRunning if any request was accepted, Refused if none was.
    co_return announced ? StopOutcome::StillRunning : StopOutcome::Refused;
}

// Every outcome but Refused gets the second text, so this is meant for StillRunning and Refused
// only. The caller's detail goes between the head and the closing advice.
std::string AdminDaemonStop::DidNotStop(StopOutcome outcome, std::string_view detail) const {
    const std::string head = outcome == StopOutcome::Refused
                                 ? "error: something holds port " + std::to_string(env_.HttpPort) +
                                       " and did not accept a stop request (see above). "
                                 : std::string("error: the running Tovra daemon did not stop within the wait. ");
    return head + std::string(detail) + " " + std::string(StopTail);
}

} // namespace Tovra::Bridge::Install
