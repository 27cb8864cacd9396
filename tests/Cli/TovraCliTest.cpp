/*
 * Checks the command line's entry point, from choosing a command and parsing the `start` options
 * to running the daemon and ending it. Commands that finish by themselves go through `RunCli`,
 * which blocks until the exit code is there and then reads the captured streams. A successful
 * `start` keeps running, so its test spawns the command on its own pool, waits for the banner
 * through `WatchedOutput` and only then fires the cancel signal. The option table calls the parser
 * directly and starts nothing.
 */
#include <gtest/gtest.h>

#include "Cli/TovraCli.hpp"
#include "Async/AsyncSignal.hpp"
#include "Cli/CliTestRun.hpp"
#include "support/CliTestSupport.hpp"
#include "support/TempFolder.hpp"
#include "support/WaitUntil.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <sstream>

namespace Tovra::Bridge::Cli {
namespace {

struct Run {
    int Code;
    std::string Out;
    std::string Err;
};

// `adjust` sees the environment after the capture has been set up and before the command starts,
// so its changes win. The local pool is declared after `data` and `cli` and is therefore destroyed
// first, which joins its thread while the folder and the streams still exist.
Run RunCli(TovraCli::Args args, TovraCli::Cancel cancel = std::nullopt,
           std::function<void(Config::CliEnvironment&)> adjust = {}, boost::asio::thread_pool* pool = nullptr) {
    Bridge::Testing::TempFolder data;
    Bridge::Testing::CapturedCli cli(data.Path());
    if (adjust) adjust(cli.Env);
    boost::asio::thread_pool local(1); // the daemon runs on one event-loop thread
    auto& runOn = pool ? *pool : local;
    // `get()` blocks this thread and rethrows whatever the command throws. The streams are read
    // only after it returns, when the command has finished writing.
    const int code = boost::asio::co_spawn(runOn, TovraCli::RunAsync(std::move(args), cli.Env, std::move(cancel)),
                                           boost::asio::use_future)
                         .get();
    return Run{code, cli.Out.str(), cli.Err.str()};
}

TEST(TovraCli, DispatchAndUsage) {
    const auto help = RunCli({"help"});
    EXPECT_EQ(help.Code, 0);
    EXPECT_EQ(help.Out, TovraCli::UsageText() + "\n");
    // The usage text holds 35 line breaks and the command adds one at the end. Adding or removing
    // a usage line means changing this number.
    EXPECT_EQ(std::count(help.Out.begin(), help.Out.end(), '\n'), 36);
    // Command words are matched by case, and `help` takes no further argument. The same text that
    // `help` prints to the output goes to the error stream here, with exit code 1.
    for (TovraCli::Args bad : std::vector<TovraCli::Args>{{}, {"Start"}, {"STATUS"}, {"help", "more"}, {"nope"}}) {
        const auto run = RunCli(bad);
        EXPECT_EQ(run.Code, 1);
        EXPECT_EQ(run.Err, TovraCli::UsageText() + "\n");
        EXPECT_EQ(run.Out, "");
    }
    // Only the prefix is compared, so a new version number doesn't break the test.
    const auto version = RunCli({"--version"});
    EXPECT_EQ(version.Code, 0);
    EXPECT_TRUE(version.Out.starts_with("tovra-browser ")) << version.Out;
}

TEST(TovraCli, StartOptions) {
    struct Row {
        TovraCli::Args Args;
        bool Valid;
    };
    // A full set of hosted options that parses. The rows build on it or leave parts out.
    const TovraCli::Args hosted = {
        "--hosted",           "--public-port",           "8443", "--public-host", "bridge.example.test",
        "--hosted-relay-url", "wss://relay.example.test"};
    // Returns an extended copy, so `hosted` itself stays unchanged for the other rows.
    auto with = [&](std::initializer_list<std::string> more) {
        auto args = hosted;
        args.insert(args.end(), more);
        return args;
    };
    // Hosted options without `--hosted` are refused, as is `--hosted` given twice. Ports must lie
    // from 1 to 65535, so 0 and 65536 fail, and they must be plain digits, so `+80` and `080x`
    // fail while `080` passes. The public host can be neither `localhost` nor an IP address, and
    // the relay address may carry no path or query.
    const Row rows[] = {
        {{}, true},
        {hosted, true},
        {with({"--hosted-dial-url", "ws://127.0.0.1:9000", "--alias-host", "old.example.test"}), true},
        {{"--hosted"}, false},
        {{"--hosted", "--public-port", "8443"}, false},
        {{"--hosted-dial-url", "ws://127.0.0.1:9000"}, false},
        {{"--alias-host", "old.example.test"}, false},
        {with({"--alias-host", "BRIDGE.example.test"}), false},
        {with({"--hosted"}), false},
        {{"--hosted", "--public-port", "0", "--public-host", "b.example.test", "--hosted-relay-url",
          "wss://r.example.test"},
         false},
        {{"--hosted", "--public-port", "65536", "--public-host", "b.example.test", "--hosted-relay-url",
          "wss://r.example.test"},
         false},
        {{"--hosted", "--public-port", "+80", "--public-host", "b.example.test", "--hosted-relay-url",
          "wss://r.example.test"},
         false},
        {{"--hosted", "--public-port", "080x", "--public-host", "b.example.test", "--hosted-relay-url",
          "wss://r.example.test"},
         false},
        {{"--hosted", "--public-port", "080", "--public-host", "b.example.test", "--hosted-relay-url",
          "wss://r.example.test"},
         true},
        {{"--hosted", "--public-port", "80", "--public-host", "localhost", "--hosted-relay-url",
          "wss://r.example.test"},
         false},
        {{"--hosted", "--public-port", "80", "--public-host", "10.0.0.1", "--hosted-relay-url", "wss://r.example.test"},
         false},
        {{"--hosted", "--public-port", "80", "--public-host", "b.example.test", "--hosted-relay-url",
          "wss://r.example.test/x"},
         false},
        {{"--hosted", "--public-port", "80", "--public-host", "b.example.test", "--hosted-relay-url",
          "wss://r.example.test?q"},
         false},
        {{"stray"}, false},
        {{"--public-host"}, false},
    };
    // Each row parses into fresh options, so no value carries over from the row before. The joined
    // arguments identify a failing row.
    for (const auto& row : rows) {
        Config::BridgeOptions options;
        std::string joined;
        for (const auto& a : row.Args) joined += a + " ";
        EXPECT_EQ(TovraCli::TryParseStart(row.Args, options), row.Valid) << joined;
    }
    // A leading zero is accepted and the number is still read as decimal: `080` gives 80.
    Config::BridgeOptions options;
    ASSERT_TRUE(TovraCli::TryParseStart({"--hosted", "--public-port", "080", "--public-host", "b.example.test",
                                         "--hosted-relay-url", "wss://r.example.test"},
                                        options));
    EXPECT_EQ(options.PublicPort, 80);
}

TEST(TovraCli, StartRunsUntilCancelledThenReturnsZero) {
    boost::asio::thread_pool pool(1);
    Async::AsyncSignal cancel;
    Bridge::Testing::TempFolder data;
    Bridge::Testing::CapturedCli cli(data.Path());
    cli.OnPortsZero();
    Testing::WatchedOutput output;
    // Must happen before the command is spawned. From then on the pool's thread writes while this
    // one reads, and `WatchedOutput` guards both with its lock.
    output.Attach(cli.Env);
    auto result = boost::asio::co_spawn(pool, TovraCli::RunAsync({"start"}, cli.Env, cancel), boost::asio::use_future);
    // The banner is the sign that the daemon listens (an error line, that it never will); then Ctrl+C.
    output.WaitFor([](const std::string& out, const std::string& err) { return !out.empty() || !err.empty(); },
                   "the banner");
    cancel.Fire();
    // Cancelling is a normal end, hence 0. Waiting here also lets the command finish before the
    // streams are checked and the locals it uses go away.
    EXPECT_EQ(Bridge::Testing::waitFor(result), 0);
    // The ports were set to zero, and the banner repeats that configured 0.
    EXPECT_TRUE(
        output.Out().starts_with("Tovra bridge running: extensions ws://127.0.0.1:0/, MCP http://127.0.0.1:0/mcp."))
        << output.Out();
    EXPECT_EQ(output.Err(), "");
}

} // namespace
} // namespace Tovra::Bridge::Cli

namespace Tovra::Bridge::Cli {
namespace {

TEST(TovraCli, StartOnATakenPortSaysSoAndExitsOne) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed,
    // without `io` running, and must stay alive until the command has ended.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();
    // With the WebSocket port at 0, only the HTTP port can collide. The message still names both
    // configured values, hence `port 0 or` the taken one.
    const auto run = RunCli({"start"}, std::nullopt, [port](Config::CliEnvironment& env) {
        env.WsPort = 0;
        env.HttpPort = port;
    });
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "error: port 0 or " + std::to_string(port) +
                           " is already in use (another tovra-browser daemon?). Run `tovra-browser doctor`.\n");
    // No banner may appear when the daemon could not listen.
    EXPECT_EQ(run.Out, "");
}

} // namespace
} // namespace Tovra::Bridge::Cli
