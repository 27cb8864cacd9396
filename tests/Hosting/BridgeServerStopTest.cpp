// The daemon's stop in the middle of everything that waits: a link's dial in the tunnel handshake,
// a relay connect, a pairing by code through the admin API and an extension waiting in its
// pairing. The stop ends each of them and returns only once every background task has ended.

#include "support/AdminClient.hpp"
#include "support/DaemonFixture.hpp"
#include "support/ScriptedExtension.hpp"
#include "support/ScriptedRelay.hpp"
#include "support/RelaySeeds.hpp"
#include "support/TempFolder.hpp"
#include "support/WaitUntil.hpp"

#include "Async/TaskGroup.hpp"
#include "Platform/ManualClock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

namespace Tovra::Bridge::Hosting {
namespace {

using namespace Testing;

constexpr std::string_view LinkRelayId = "Ab-_0123456789abcdefgh";
constexpr std::string_view ConnectRelayId = "Zz-_0123456789abcdefgh";
constexpr std::string_view FarBrowser = "chrome-farfarfa";

// The status of an admin call that the stop may cut short: its answer, or none when the
// connection ended without one.
std::optional<unsigned> statusOf(std::future<AdminClient::Response>& call) {
    try {
        return call.get().result_int();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TEST(BridgeServerStopTest, StopEndsEveryWaitAndEveryBackgroundTaskBeforeItReturns) {
    ScriptedRelay relay;
    TempFolder data;
    const auto credentials = ScriptedExtension::NewCredentials(std::string(FarBrowser));
    seedRelayBrowser(data.Path(), LinkRelayId, relay.Url(), FarBrowser, credentials.Secret, "active");
    // Every dial opens the stream and then never answers the handshake.
    relay.SetDefault({ScriptedRelay::StreamOpen{}, ScriptedRelay::AwaitDaemonClose{}});

    // On a manual clock nothing ends by a time-out: only the stop ends the waits.
    auto clock = std::make_shared<Platform::ManualClock>();
    auto options = DaemonFixture::MakeOptions();
    options.DataDir = data.Path();
    std::optional<DaemonFixture> daemon;
    daemon.emplace(options, clock);
    const auto tasks = daemon->Server().Services().Tasks;
    AdminClient admin(*daemon);

    // The link loop's dial, in the handshake.
    relay.WaitDials(1);
    waitUntil([&] { return relay.DialAt(0).Upgraded; }, "the link's dial");

    // A relay connect, dialing too.
    const std::string code = "tovra-relay+" + relay.Url() + "/" + std::string(ConnectRelayId) +
                             "#ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto connect = std::async(std::launch::async, [&] {
        return admin.Call("POST", "/admin/relay/connect", R"({"code":")" + code + R"("})");
    });
    relay.WaitDials(2);

    // A pairing by code that nobody confirms, and an extension waiting in its pairing.
    auto pair = std::async(std::launch::async,
                           [&] { return admin.Call("POST", "/admin/pair", R"({"code":"QRSTUVWXYZABCDEFGHIJKLMNOP"})"); });
    ScriptedExtension pairing(daemon->WsPort());
    pairing.Send(Protocol::PairHello{19, "edge-waitwait", ScriptedExtension::NewNonce()});
    // The pending code is offered to it (after a PAIR_WAIT when the hello came first); it never
    // confirms.
    auto offered = pairing.Next();
    if (std::holds_alternative<Protocol::PairWait>(offered)) {
        offered = pairing.Next();
    }
    EXPECT_TRUE(std::holds_alternative<Protocol::PairProof>(offered));
    EXPECT_GT(tasks->Count(), 0u);

    daemon->Stop();

    // Nothing the daemon started runs any more, and everything that waited got its end.
    EXPECT_TRUE(tasks->Stopping());
    EXPECT_EQ(tasks->Count(), 0u);
    EXPECT_EQ(pairing.WaitClosed(), 1001);
    const auto connected = statusOf(connect);
    EXPECT_TRUE(!connected || *connected == 408) << *connected;
    const auto paired = statusOf(pair);
    EXPECT_TRUE(!paired || *paired == 408) << *paired;
    EXPECT_TRUE(relay.WaitEnded(0).Ended);
    EXPECT_TRUE(relay.WaitEnded(1).Ended);
    daemon.reset();
}

} // namespace
} // namespace Tovra::Bridge::Hosting
