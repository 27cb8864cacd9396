// doctor and the stop routine against the real daemon, and against a scripted admin port for a
// daemon of another data folder or one that will not go away.

#include "Cli/TovraCli.hpp"
#include "Cli/CliTestRun.hpp"
#include "support/DaemonFixture.hpp"
#include "support/ScriptedAdminPeer.hpp"
#include "support/TempFolder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace Tovra::Bridge::Cli {
namespace {

using namespace std::chrono_literals;
using Bridge::Testing::ScriptedAdminPeer;

// doctor puts this text straight after a browser count of 0. With one browser connected the line
// ends after the number, as the last check of WithoutATokenFileOrWithoutADaemon shows.
const std::string PairingHint =
    " (click \"Pair thu cong\" under \"Nang cao\" on the Tovra settings page (click the Tovra icon, then add "
    "?debug=true to the page's address), or check the browser is running)";

// Binding to port 0 makes the system pick an unused port. The acceptor closes as the function
// returns, so a later connection to the returned number finds no listener.
std::uint16_t closedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

struct StopRun {
    StopOutcome Outcome;
    std::string Out;
    std::string Err;
};

// Runs the stop coroutine on a pool of one thread and blocks on its future, so a test gets the
// outcome and both captured streams as plain values. An exception from the coroutine comes out of
// get().
StopRun stopDaemon(const std::filesystem::path& dataDir, std::uint16_t port,
                   Config::CliEnvironment::Duration wait = 10s) {
    Bridge::Testing::CapturedCli cli(dataDir);
    cli.Env.HttpPort = port;
    cli.Env.StopWait = wait;
    boost::asio::thread_pool pool(1);
    const auto outcome =
        boost::asio::co_spawn(pool, TovraCli::StopDaemonAsync(cli.Env, std::nullopt), boost::asio::use_future).get();
    // The future can be ready while the pool thread is still finishing its last handler, so the
    // thread is joined before the captured output is read.
    pool.join();
    return {outcome, cli.Out.str(), cli.Err.str()};
}

TEST(CliDoctor, AgainstTheRealDaemon) {
    Bridge::Testing::DaemonFixture daemon;
    const auto dataDir = daemon.DataDir().string();
    auto run = Testing::RunCliIn(daemon.DataDir(), {"doctor"}, [&](Config::CliEnvironment& env) {
        env.HttpPort = daemon.HttpPort();
        env.WsPort = daemon.WsPort();
    });
    EXPECT_EQ(run.Code, 0);
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Out, "data dir: " + dataDir +
                           "\nadmin token: present\ndaemon: running (protocol v19)\nextension port " +
                           std::to_string(daemon.WsPort()) + ": listening\nbrowsers connected: 0" + PairingHint + "\n");

    // The extension port closed: still counted, but exit 1.
    const auto closed = closedPort();
    run = Testing::RunCliIn(daemon.DataDir(), {"doctor"}, [&](Config::CliEnvironment& env) {
        env.HttpPort = daemon.HttpPort();
        env.WsPort = closed;
    });
    // Exit 1 means the daemon answered but one of the checks failed; exit 2 is kept for a daemon
    // that is not running.
    EXPECT_EQ(run.Code, 1);
    EXPECT_NE(run.Out.find("extension port " + std::to_string(closed) + ": NOT listening\nbrowsers connected: 0"),
              std::string::npos)
        << run.Out;

    // Another data folder: the daemon refuses the token.
    Bridge::Testing::TempFolder other;
    // This folder gets a token file of its own, so doctor gets past its check for a missing token
    // and the refusal comes from the daemon.
    Testing::WriteAdminToken(other.Path());
    run = Testing::RunCliIn(other.Path(), {"doctor"}, [&](Config::CliEnvironment& env) {
        env.HttpPort = daemon.HttpPort();
        env.WsPort = daemon.WsPort();
    });
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "error: the daemon rejected the admin token (is it running with a different data dir?)\n");
    // Matching the end of the output also shows that the report stops here: no extension port or
    // browser line follows once the token is refused.
    EXPECT_TRUE(run.Out.ends_with("daemon: port " + std::to_string(daemon.HttpPort()) +
                                  " answers but not as this user's tovra-browser daemon (another process, or a daemon "
                                  "with a different data dir)\n"))
        << run.Out;
}

TEST(CliDoctor, WithoutATokenFileOrWithoutADaemon) {
    Bridge::Testing::TempFolder data;
    ScriptedAdminPeer peer;
    const auto closed = closedPort();
    // Something listens on the admin port, but there is no token: not running.
    auto run = Testing::RunCliIn(data.Path(), {"doctor"}, [&](Config::CliEnvironment& env) {
        env.HttpPort = peer.Port();
        env.WsPort = closed;
    });
    // The missing token decides the exit code: the admin port has a listener, yet the daemon
    // counts as not running.
    EXPECT_EQ(run.Code, 2);
    EXPECT_EQ(run.Out, "data dir: " + data.Path().string() +
                           "\nadmin token: missing (the daemon creates it on first start)\ndaemon: not running\nport " +
                           std::to_string(closed) + ": free\nport " + std::to_string(peer.Port()) +
                           ": in use by another process\n");
    EXPECT_EQ(run.Err, "");
    // doctor found the admin port in use and still left no request in the peer's record, so
    // without a token it probes the port and asks nothing over HTTP.
    EXPECT_TRUE(peer.Requests().empty());

    // Browsers that cannot be counted.
    Testing::WriteAdminToken(data.Path());
    // The ports 1 and 2 in this answer differ from the ones in the environment on purpose of the
    // check below: the report has to name `ws`, the environment's extension port.
    peer.Set("GET /admin/status", {200, R"({"protocolVersion":19,"wsPort":1,"httpPort":2})"});
    peer.Set("GET /admin/browsers", {500, R"({"code":"INTERNAL_ERROR","message":"x","recoverable":true})"});
    const auto ws = peer.ListenExtensionPort();
    run = Testing::RunCliIn(data.Path(), {"doctor"}, [&](Config::CliEnvironment& env) {
        env.HttpPort = peer.Port();
        env.WsPort = ws;
    });
    EXPECT_EQ(run.Code, 1);
    EXPECT_TRUE(
        run.Out.ends_with("extension port " + std::to_string(ws) +
                          ": listening\nbrowsers connected: unknown (the daemon did not answer /admin/browsers)\n"))
        << run.Out;
    // The peer's message and code go to the error stream, while the report itself says only that
    // the count is unknown.
    EXPECT_EQ(run.Err, "error: x (INTERNAL_ERROR)\n");

    // This replaces the scripted 500 answer. The count is the number of entries in the array, here
    // 1, and with it the exit code goes from 1 to 0.
    peer.Set("GET /admin/browsers", {200, R"({"browsers":[{"browserId":"chrome-abcdefgh"}]})"});
    run = Testing::RunCliIn(data.Path(), {"doctor"}, [&](Config::CliEnvironment& env) {
        env.HttpPort = peer.Port();
        env.WsPort = ws;
    });
    EXPECT_EQ(run.Code, 0);
    EXPECT_TRUE(run.Out.ends_with("browsers connected: 1\n")) << run.Out;
}

TEST(CliStopRoutine, StopsTheRealDaemonAndKnowsWhenNothingRuns) {
    Bridge::Testing::TempFolder empty;
    // An empty folder holds no admin token, and nothing listens on the port either.
    EXPECT_EQ(stopDaemon(empty.Path(), closedPort()).Outcome, StopOutcome::NothingRunning);

    Bridge::Testing::DaemonFixture daemon;
    Bridge::Testing::TempFolder other;
    Testing::WriteAdminToken(other.Path());
    // The refused attempt has to come first: the later stop with the daemon's own folder can only
    // report Stopped if this one left the daemon running.
    const auto refused = stopDaemon(other.Path(), daemon.HttpPort());
    EXPECT_EQ(refused.Outcome, StopOutcome::OtherDataDir);
    EXPECT_EQ(refused.Out, "Note: port " + std::to_string(daemon.HttpPort()) +
                               " belongs to a Tovra daemon with another data dir; it was left running.\n");
    EXPECT_EQ(refused.Err, "");

    const auto stopped = stopDaemon(daemon.DataDir(), daemon.HttpPort());
    EXPECT_EQ(stopped.Outcome, StopOutcome::Stopped);
    EXPECT_EQ(stopped.Out, "Stopped the running Tovra daemon (the browser starts it again when needed).\n");
    EXPECT_EQ(stopped.Err, "");
}

TEST(CliStopRoutine, TheFailureTexts) {
    // The text is built from the environment and the outcome alone, so no daemon is needed. The
    // caller's sentence, here "Nothing was changed.", is placed between the cause and the advice.
    Config::CliEnvironment env;
    env.HttpPort = 47822;
    // Refused names the port, because its holder may be some other program. "See above" points to
    // the error the stop routine has already printed. StillRunning below names no port.
    EXPECT_EQ(TovraCli::DaemonDidNotStop(env, StopOutcome::Refused, "Nothing was changed."),
              "error: something holds port 47822 and did not accept a stop request (see above). Nothing was changed. "
              "Stop it (`tovra-browser stop`, or end the tovra-browser process) and run install again.");
    EXPECT_EQ(TovraCli::DaemonDidNotStop(env, StopOutcome::StillRunning, "Nothing was changed."),
              "error: the running Tovra daemon did not stop within the wait. Nothing was changed. Stop it "
              "(`tovra-browser stop`, or end the tovra-browser process) and run install again.");
}

} // namespace
} // namespace Tovra::Bridge::Cli
