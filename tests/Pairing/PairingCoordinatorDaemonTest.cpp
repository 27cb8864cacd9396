// Pairing through a running daemon: a scripted extension on a real socket, the code submitted to the
// daemon's own coordinator as the admin pair route will.

#include "Hosting/BridgeServer.hpp"
#include "Pairing/BridgeIdentity.hpp"
#include "Pairing/PairingCoordinator.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "support/DaemonFixture.hpp"
#include "support/ScriptedExtension.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace Tovra::Bridge::Pairing {
namespace {

using Protocol::AuthCrypto;
using Testing::DaemonFixture;
using Testing::ScriptedExtension;

// (A future needs a default-constructible value, hence the optional.)
boost::asio::awaitable<std::optional<PairOutcome>> waitForAsync(boost::asio::awaitable<PairOutcome> outcome) {
    co_return co_await std::move(outcome);
}

std::future<std::optional<PairOutcome>> submit(DaemonFixture& daemon, const std::string& code) {
    const auto coordinator = daemon.Server().Services().Coordinator;
    if (!coordinator) {
        throw std::runtime_error("the daemon has no pairing coordinator");
    }
    // The code is registered now, before the extension connects.
    auto outcome = coordinator->SubmitAsync(code, std::nullopt);
    return boost::asio::co_spawn(daemon.Loop(), waitForAsync(std::move(outcome)), boost::asio::use_future);
}

TEST(PairingCoordinatorDaemonTest, AnExtensionPairsByCodeAndThenAuthenticatesWithTheNewSecret) {
    DaemonFixture daemon;
    const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto outcome = submit(daemon, code);

    ScriptedExtension pairing(daemon.WsPort());
    const auto done = pairing.Pair(code, "chrome-abcdefgh");
    const auto bridgeId = daemon.Server().Services().Identity->BridgeId();
    EXPECT_EQ(done.BridgeId, bridgeId);
    EXPECT_EQ(outcome.get(), std::optional<PairOutcome>(PairOutcome(
                                 PairOutcome::Paired{"chrome-abcdefgh", AuthCrypto::Fingerprint(bridgeId)})));

    // The new secret opens a new session of its own.
    const auto secret = AuthCrypto::TryDecodeBase64Url(done.PairingSecret, 32);
    ASSERT_TRUE(secret);
    ScriptedExtension browser(daemon.WsPort());
    browser.Handshake(ScriptedExtension::Credentials{"chrome-abcdefgh", *secret});

    daemon.Stop();
    EXPECT_EQ(browser.WaitClosed(), 1001);
    EXPECT_EQ(pairing.WaitClosed(), 1001);
}

TEST(PairingCoordinatorDaemonTest, StoppingEndsAPendingCodeAndClosesTheWaitingSession) {
    DaemonFixture daemon;
    auto outcome = submit(daemon, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");

    ScriptedExtension waiting(daemon.WsPort());
    const auto extNonce = ScriptedExtension::NewNonce();
    waiting.Send(Protocol::PairHello{19, "chrome-abcdefgh", extNonce});
    const auto offer = waiting.Expect<Protocol::PairProof>();
    // The extension holds another code.
    EXPECT_NE(offer.Proof,
              ScriptedExtension::PairBridgeProof("BBBBBBBBBBBBBBBBBBBBBBBBBB", extNonce, offer.BridgeNonce));
    waiting.Send(Protocol::PairMismatch{});

    daemon.Stop();
    const auto ended = outcome.get();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->IsTimedOut());
    EXPECT_EQ(waiting.WaitClosed(), 1001);
}

} // namespace
} // namespace Tovra::Bridge::Pairing
