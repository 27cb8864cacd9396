// The stop routine behind the seam install and uninstall use, against a scripted admin port.

#include "Cli/CliDaemonStop.hpp"
#include "Cli/CliTestRun.hpp"
#include "Platform/ManualClock.hpp"
#include "support/CliTestSupport.hpp"
#include "support/ScriptedAdminPeer.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace Tovra::Bridge::Cli {
namespace {

constexpr std::string_view Token = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The stop routine's stopwatch and pauses run on a manual clock that moves on by each pause as
// the routine waits; its requests and probes are real, so the count of requests follows from the
// wait alone, however busy the machine.
struct StopWorld {
    StopWorld() {
        std::ofstream(Data / "admin.token") << Token;
        Cli.Env.HttpPort = Peer.Port();
        Cli.Env.Clock = Clock;
    }
    Install::StopOutcome Stop() {
        auto daemon = std::make_shared<CliDaemonStop>(Cli.Env, std::nullopt);
        return Testing::RunOnClock(daemon->StopAsync(), *Clock, std::chrono::milliseconds(200));
    }
    std::size_t StopRequests() const {
        std::size_t n = 0;
        for (const auto& request : Peer.Requests()) {
            n += request.Method == "POST" && request.Target == "/admin/stop";
            EXPECT_EQ(request.AdminToken, Token);
        }
        return n;
    }

    std::shared_ptr<Platform::ManualClock> Clock = std::make_shared<Platform::ManualClock>();
    Bridge::Testing::TempFolder Data;
    Bridge::Testing::CapturedCli Cli{Data.Path()};
    Bridge::Testing::ScriptedAdminPeer Peer;
};

TEST(CliDaemonStop, ADaemonOfAnotherDataFolderIsLeftRunning) {
    StopWorld world;
    world.Peer.Set("POST /admin/stop", {401, R"({"code":"UNAUTHORIZED","message":"no"})"});
    EXPECT_EQ(world.Stop(), Install::StopOutcome::OtherDataDir);
    EXPECT_EQ(world.Cli.Out.str(), "Note: port " + std::to_string(world.Peer.Port()) +
                                       " belongs to a Tovra daemon with another data dir; it was left running.\n");
    EXPECT_EQ(world.Cli.Err.str(), "");
}

TEST(CliDaemonStop, AListenerThatRefusesOrDoesNotGoAwayIsToldApart) {
    {
        StopWorld world;
        world.Peer.Set("POST /admin/stop", {500, R"({"code":"INTERNAL_ERROR","message":"busy"})"});
        EXPECT_EQ(world.Stop(), Install::StopOutcome::Refused);
        // At 0 s, 1 s, ... and 10 s: once a second while the 10 s wait lasts.
        EXPECT_EQ(world.StopRequests(), 11u) << "asked once a second while the wait lasts";
        EXPECT_EQ(world.Clock->Now().time_since_epoch(), std::chrono::seconds(10));
        EXPECT_EQ(world.Cli.Err.str(), "error: busy (INTERNAL_ERROR)\n") << "only the first request speaks";
    }
    {
        StopWorld world;
        world.Peer.Set("POST /admin/stop", {200, "{}"});
        world.Cli.Env.StopWait = std::chrono::milliseconds(1200);
        EXPECT_EQ(world.Stop(), Install::StopOutcome::StillRunning);
        EXPECT_EQ(world.Cli.Out.str(), "Stopped the running Tovra daemon (the browser starts it again when needed).\n");
        EXPECT_EQ(world.StopRequests(), 2u) << "at 0 s and 1 s of a 1.2 s wait";
    }
}

TEST(CliDaemonStop, NothingRunsWithoutAnAdminTokenOrAnOpenPort) {
    StopWorld world;
    std::filesystem::remove(world.Data / "admin.token");
    EXPECT_EQ(world.Stop(), Install::StopOutcome::NothingRunning);
    std::ofstream(world.Data / "admin.token") << Token;
    world.Cli.Env.HttpPort = 1;
    EXPECT_EQ(world.Stop(), Install::StopOutcome::NothingRunning);
    EXPECT_EQ(world.StopRequests(), 0u);
}

} // namespace
} // namespace Tovra::Bridge::Cli
