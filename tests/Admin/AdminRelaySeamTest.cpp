/*
 * Drives the daemon's admin routes over HTTP while the relay side behind them is a scripted fake,
 * so that no relay is contacted. RelayDaemon starts a daemon and puts one ScriptedRelays object
 * into its admin services both as target store and as connector; a test then sets up targets,
 * blocks or PairAs, sends a request and compares status, body and what is left in the fake and in
 * the daemon's stores. A connect either pairs at once or waits until it is withdrawn, runs out of
 * time or loses its caller. Setup has to come before the request it concerns, because the fake
 * reads its script when the route calls it.
 */
#include <gtest/gtest.h>

#include "Admin/AdminServices.hpp"
#include "Async/Wakeup.hpp"
#include "Mcp/TokenStore.hpp"
#include "Pairing/PairingStore.hpp"
#include "Storage/StoredTime.hpp"
#include "support/AdminClient.hpp"
#include "support/DaemonFixture.hpp"
#include "support/ScriptedExtension.hpp"
#include "support/WaitUntil.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

namespace Tovra::Bridge::Admin {
namespace {

using Testing::AdminClient;
using Testing::DaemonFixture;
using Testing::ErrorBody;

// 22 characters of letters, digits, '-' and '_'. It sorts before OtherRelayId ('A' before 'Z'),
// and the expected body of the listing test relies on that order.
const std::string RelayId = "AbCdEfGhIjKlMnOpQr-_09";
const std::string OtherRelayId = "ZzCdEfGhIjKlMnOpQr-_09";
const std::string PairCode = "ABCDEFGHIJKLMNOPQRSTUVWX27";

// The relay side as the routes see it, scripted: targets in a map, quota blocks by relay id, and a
// connect that either pairs at once (binding an active target) or waits until it is withdrawn.
class ScriptedRelays final : public IRelayTargets, public IRelayConnector {
public:
    // The clock has to be the one the daemon uses, since blocks and the end of a wait are measured
    // on it.
    explicit ScriptedRelays(std::shared_ptr<const Platform::Clock> clock) : clock_(std::move(clock)) {}

    // Copies the entries under the lock, so the caller can go through them while other requests
    // change the map. They come out in ascending order of relay id, the order of the map.
    std::vector<RelayTargetEntry> List() const override {
        std::lock_guard lock(mutex_);
        std::vector<RelayTargetEntry> list;
        for (const auto& [id, target] : targets_) list.push_back(target);
        return list;
    }
    std::optional<RelayTargetEntry> TryGet(std::string_view relayId) const override {
        std::lock_guard lock(mutex_);
        const auto found = targets_.find(relayId);
        return found == targets_.end() ? std::nullopt : std::optional(found->second);
    }
    // The view is turned into a string because erase by key takes the key type here, unlike find.
    // The result tells whether there was a target, so a second removal of the same id returns
    // false.
    bool Remove(std::string_view relayId) override {
        std::lock_guard lock(mutex_);
        return targets_.erase(std::string(relayId)) > 0;
    }
    // A target that has no browser yet holds nullopt, which never equals an id, so pending targets
    // stay. Several targets of one browser all go in one call.
    void RemoveByBrowserId(std::string_view browserId) override {
        std::lock_guard lock(mutex_);
        std::erase_if(targets_, [&](const auto& entry) { return entry.second.BrowserId == browserId; });
    }
    // Takes no lock itself: the mutex is not recursive, and RemoveByBrowserId locks it. The second
    // argument plays no part in the fake.
    void OnLocalPairing(std::string_view browserId, std::optional<std::string_view>) override {
        RemoveByBrowserId(browserId);
    }
    // A block whose time has come reads as none, also when it ends exactly now, but it stays in
    // the map. With the clock at 12:00:00, a block until 12:00:00 gives nullopt and one until
    // 12:00:01 is returned.
    std::optional<Platform::Clock::UtcTime> BlockedUntil(std::string_view relayId) const override {
        std::lock_guard lock(mutex_);
        const auto found = blocks_.find(relayId);
        if (found == blocks_.end() || found->second <= clock_->UtcNow()) return std::nullopt;
        return found->second;
    }

    // The code is taken by value, so the coroutine owns it across its suspension. Attempts goes up
    // before anything else, which lets a test prove that a refused request never got as far as a
    // connect.
    boost::asio::awaitable<Pairing::PairOutcome> ConnectAsync(Protocol::ConnectionCode code) override {
        ++Attempts;
        // The target is stored before the outcome is returned, so a route that looks it up after
        // the connect finds it. Without BindAs it is bound to the browser that paired.
        if (PairAs) {
            // A target that another pairing took over at once leaves the pairing without a hosting.
            Put({code.RelayId(), code.RelayUrl(), BindAs.value_or(*PairAs), RelayTargetState::Active});
            co_return Pairing::PairOutcome(Pairing::PairOutcome::Paired{*PairAs, "ABCD-1234"});
        }
        // Shared between the map and this coroutine. A second connect for the same relay id
        // replaces the map entry, and the first coroutine still has its own attempt to wait on.
        auto attempt = std::make_shared<Attempt>(clock_);
        {
            // The lock has its own scope so that it is released before the coroutine suspends.
            // Held across the wait, it would block Withdraw, the very call that is to end the
            // wait.
            std::lock_guard lock(mutex_);
            attempts_[code.RelayId()] = attempt;
        }
        // Withdrawn, or five minutes without a relay; a caller that goes away ends the wait with
        // the cancellation error. Either way the attempt is over.
        struct Over {
            Attempt& Of;
            // Runs on a normal return and also when the wait throws, so Waiting turns false in
            // both cases.
            ~Over() { Of.Withdrawn = true; }
        } const over{*attempt};
        const auto until = clock_->Now() + std::chrono::minutes(5);
        // The flag is tested before the first wait, so a withdrawal that arrives right after the
        // attempt was registered ends the connect without waiting. A wake that changes nothing
        // just leads to another round with the same deadline.
        while (!attempt->Withdrawn && clock_->Now() < until) {
            co_await attempt->Wake.WaitAsync(until);
        }
        // A withdrawal and an elapsed wait give the same outcome; the caller cannot tell them
        // apart.
        co_return Pairing::PairOutcome(Pairing::PairOutcome::TimedOut{});
    }
    // The flag is set before the wake, so the loop that wakes up sees it and ends. The counter
    // goes up even if no connect is registered for the id, so it counts calls and not ended
    // attempts.
    void Withdraw(std::string_view relayId) override {
        std::lock_guard lock(mutex_);
        if (const auto found = attempts_.find(relayId); found != attempts_.end()) {
            found->second->Withdrawn = true;
            found->second->Wake.Wake();
        }
        ++Withdrawals;
    }

    // Adds the target or overwrites the one with the same relay id. The key is read before the
    // entry is moved, as std::move is only a cast and the move happens inside the assignment.
    void Put(RelayTargetEntry target) {
        std::lock_guard lock(mutex_);
        targets_[target.RelayId] = std::move(target);
    }
    void Block(const std::string& relayId, Platform::Clock::UtcTime until) {
        std::lock_guard lock(mutex_);
        blocks_[relayId] = until;
    }
    // True from the registration of a connect until it is withdrawn or over. An ended attempt
    // stays in the map with its flag set, so the flag has to be tested besides the entry.
    bool Waiting(const std::string& relayId) const {
        std::lock_guard lock(mutex_);
        const auto found = attempts_.find(relayId);
        return found != attempts_.end() && !found->second->Withdrawn;
    }

    // The browser id a connect pairs with at once; unset, a connect waits. Neither this nor BindAs
    // is guarded by the mutex, so both are set before the request that reads them.
    std::optional<std::string> PairAs;
    // Binds the target to a different browser than the one PairAs reports, as if another pairing
    // had taken it over in between.
    std::optional<std::string> BindAs;
    std::atomic<int> Attempts{0};
    std::atomic<int> Withdrawals{0};

private:
    std::shared_ptr<const Platform::Clock> clock_;
    // Guards the three maps. PairAs, BindAs and the atomic counters are used without it.
    mutable std::mutex mutex_;
    // The transparent comparator lets find take a string_view without building a string.
    std::map<std::string, RelayTargetEntry, std::less<>> targets_;
    std::map<std::string, Platform::Clock::UtcTime, std::less<>> blocks_;
    struct Attempt {
        explicit Attempt(std::shared_ptr<const Platform::Clock> clock) : Wake(std::move(clock)) {}
        // Atomic because the waiting coroutine reads it without the mutex that Withdraw holds when
        // it sets it.
        std::atomic<bool> Withdrawn{false};
        Async::Wakeup Wake;
    };
    std::map<std::string, std::shared_ptr<Attempt>, std::less<>> attempts_;
};

// A daemon whose admin routes reach the scripted relay side. It is plugged in before any request.
struct RelayDaemon {
    explicit RelayDaemon(Config::BridgeOptions options = DaemonFixture::MakeOptions())
        : Daemon(std::move(options)), Admin(Daemon) {
        auto& api = *Daemon.Server().Services().AdminApi;
        // The fake gets the daemon's own clock, so that both agree on whether a block has passed.
        Relays = std::make_shared<ScriptedRelays>(api.Clock);
        api.RelayTargets = Relays;
        api.Connector = Relays;
    }
    // Declared before Admin, which is built from it; members are constructed in the order of their
    // declaration and destroyed in reverse.
    DaemonFixture Daemon;
    AdminClient Admin;
    std::shared_ptr<ScriptedRelays> Relays;
};

// The relay URL names the same host as the codes of addBody, which a hosted add requires.
Config::BridgeOptions hostedOptions() {
    auto options = DaemonFixture::MakeOptions();
    options.Hosted = true;
    options.PublicPort = 0;
    options.PublicHost = "bridge.example.test";
    options.HostedRelayUrl = "wss://relay.example.com";
    return options;
}

// The hash is put into the JSON without escaping, so it has to be plain text such as hex digits.
std::string addBody(const std::string& hash) {
    return R"({"code":"tovra-relay://relay.example.com/)" + RelayId + "#" + PairCode + R"(","tokenSha256":")" + hash +
           R"("})";
}

TEST(AdminRelaySeam, TargetsAreListedWithTheirLiveState) {
    RelayDaemon relay;
    const auto now = std::chrono::system_clock::now();
    relay.Relays->Put({RelayId, "wss://relay.example.com", std::nullopt, RelayTargetState::Pending});
    relay.Relays->Put({OtherRelayId, "ws://localhost:9000", "far-abcdefgh", RelayTargetState::Rejected});
    // Cut to whole seconds, so no fraction of a second gets into the expected text.
    const auto until = std::chrono::floor<std::chrono::seconds>(now + std::chrono::hours(1));
    relay.Relays->Block(RelayId, until);
    relay.Relays->Block(OtherRelayId, now - std::chrono::seconds(1)); // passed: no block
    const auto response = relay.Admin.Call("GET", "/admin/relay/targets");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), R"({"targets":[{"relayId":")" + RelayId +
                                   R"(","relayUrl":"wss://relay.example.com","browserId":null,"state":"pending",)"
                                   R"("connected":false,"blockedUntil":")" +
                                   Storage::StoredTime::Format(until) + R"("},{"relayId":")" + OtherRelayId +
                                   R"(","relayUrl":"ws://localhost:9000","browserId":"far-abcdefgh",)"
                                   R"("state":"rejected","connected":false,"blockedUntil":null}]})");
}

TEST(AdminRelaySeam, RemovingATargetTakesThePairingMadeThroughIt) {
    RelayDaemon relay;
    const auto credentials = Testing::ScriptedExtension::NewCredentials("far-abcdefgh");
    relay.Daemon.SeedPairing("far-abcdefgh", credentials.Secret, "relay:" + RelayId);
    // Same secret as the first pairing but another browser and an extension id as origin, so
    // neither its browser nor its origin ties it to the removed relay.
    relay.Daemon.SeedPairing("near-abcdefgh", credentials.Secret, "abcdefghijklmnopabcdefghijklmnop");
    relay.Relays->Put({RelayId, "wss://relay.example.com", "far-abcdefgh", RelayTargetState::Active});

    const auto response = relay.Admin.Call("DELETE", "/admin/relay/targets/" + RelayId);
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), R"({"removed":")" + RelayId + R"("})");
    EXPECT_FALSE(relay.Relays->TryGet(RelayId));
    // No connect is waiting here; the route withdraws all the same, and the fake counts the call.
    EXPECT_EQ(relay.Relays->Withdrawals, 1);
    const auto& pairings = *relay.Daemon.Server().Services().Pairings;
    EXPECT_FALSE(pairings.Contains("far-abcdefgh"));
    EXPECT_TRUE(pairings.Contains("near-abcdefgh"));
}

TEST(AdminRelaySeam, ConnectAnswersThePairingOfTheRelay) {
    RelayDaemon relay;
    // Makes the connect finish at once. The fingerprint in the expected body is the fixed text
    // that the fake returns.
    relay.Relays->PairAs = "far-abcdefgh";
    const auto response =
        relay.Admin.Call("POST", "/admin/relay/connect",
                         R"({"code":"tovra-relay://relay.example.com/)" + RelayId + "#" + PairCode + R"("})");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(),
              R"({"browserId":"far-abcdefgh","fingerprint":"ABCD-1234","relayId":")" + RelayId + R"("})");
}

// The fake drops targets by browser id in OnLocalPairing as well as in RemoveByBrowserId, so the
// test holds whichever of the two the route calls.
TEST(AdminRelaySeam, NativePairingDropsTheTargetsOfTheBrowser) {
    RelayDaemon relay;
    relay.Relays->Put({RelayId, "wss://relay.example.com", "chrome-abcdefgh", RelayTargetState::Active});
    const auto response =
        relay.Admin.Call("POST", "/admin/pair-native",
                         R"({"browserId":"chrome-abcdefgh","extensionId":"abcdefghijklmnopabcdefghijklmnop"})");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_FALSE(relay.Relays->TryGet(RelayId));
}

TEST(AdminRelaySeam, AHostingIsAddedRotatedAndItsTokenHashGuarded) {
    RelayDaemon relay(hostedOptions());
    // The hosted routes take a token of their own, which the daemon keeps in a file in its data
    // folder.
    const auto hosted = Testing::ReadFileText(relay.Daemon.DataDir() / "hosted-admin.token");
    auto& tokens = *relay.Daemon.Server().Services().Tokens;
    relay.Relays->PairAs = "far-abcdefgh";

    const std::string first(64, '1');
    const auto added = relay.Admin.CallWith(hosted, "POST", "/admin/hosted/add", addBody(first));
    EXPECT_EQ(added.result_int(), 200);
    EXPECT_EQ(added.body(), R"({"browserId":"far-abcdefgh"})");
    ASSERT_EQ(tokens.List().size(), 1U);
    EXPECT_EQ(tokens.List()[0].Name, Mcp::TokenStore::ScopedName(RelayId));

    // A hash that another relay's hosting holds is refused before any connect.
    ASSERT_EQ(tokens.ReplaceScoped(OtherRelayId, std::string(64, '2'), std::chrono::system_clock::now()),
              Mcp::TokenStore::ReplaceOutcome::Done);
    const int attempts = relay.Relays->Attempts;
    const auto taken = relay.Admin.CallWith(hosted, "POST", "/admin/hosted/add", addBody(std::string(64, '2')));
    EXPECT_EQ(taken.result_int(), 409);
    EXPECT_EQ(taken.body(), ErrorBody("PERMISSION_DENIED", "this token hash is in use"));
    EXPECT_EQ(relay.Relays->Attempts, attempts);

    const auto rotate = [&](const std::string& hash) {
        return relay.Admin.CallWith(hosted, "POST", "/admin/hosted/rotate",
                                    R"({"relayId":")" + RelayId + R"(","tokenSha256":")" + hash + R"("})");
    };
    // The same hash twice: rotating to the hash that the hosting already holds succeeds again, so
    // a repeated request is harmless.
    for (const auto& hash : {std::string(64, '3'), std::string(64, '3')}) {
        const auto rotated = rotate(hash);
        EXPECT_EQ(rotated.result_int(), 200);
        EXPECT_EQ(rotated.body(), R"({"rotated":")" + RelayId + R"("})");
    }
    const auto inUse = rotate(std::string(64, '2'));
    EXPECT_EQ(inUse.result_int(), 409);
    EXPECT_EQ(inUse.body(), ErrorBody("PERMISSION_DENIED", "this token hash is in use"));

    // A hosting whose target is no longer active is not hosted.
    relay.Relays->Put({RelayId, "wss://relay.example.com", "far-abcdefgh", RelayTargetState::Rejected});
    // No hosting holds this hash, so the refusal comes from the state of the target and not from
    // the hash.
    const auto rejected = rotate(std::string(64, '4'));
    EXPECT_EQ(rejected.result_int(), 409);
    EXPECT_EQ(rejected.body(), ErrorBody("BROWSER_NOT_FOUND", "this Chrome is not hosted"));
}

TEST(AdminRelaySeam, AnAddWhoseHostingWasSupersededKeepsNoToken) {
    RelayDaemon relay(hostedOptions());
    const auto hosted = Testing::ReadFileText(relay.Daemon.DataDir() / "hosted-admin.token");
    relay.Relays->PairAs = "far-abcdefgh";
    // The connect reports far-abcdefgh while the target belongs to other-abcdefgh. The add has to
    // notice the mismatch, answer 408 and leave no token behind.
    relay.Relays->BindAs = "other-abcdefgh";
    const auto response = relay.Admin.CallWith(hosted, "POST", "/admin/hosted/add", addBody(std::string(64, '6')));
    EXPECT_EQ(response.result_int(), 408);
    EXPECT_EQ(response.body(), ErrorBody("COMMAND_TIMEOUT", "the hosting was superseded"));
    EXPECT_TRUE(relay.Daemon.Server().Services().Tokens->List().empty());
}

TEST(AdminRelaySeam, UnpairingDropsTheTargetsOfTheBrowser) {
    RelayDaemon relay;
    const auto credentials = Testing::ScriptedExtension::NewCredentials("far-abcdefgh");
    relay.Daemon.SeedPairing("far-abcdefgh", credentials.Secret, "relay:" + RelayId);
    relay.Relays->Put({RelayId, "wss://relay.example.com", "far-abcdefgh", RelayTargetState::Active});
    // Another browser on the same relay URL, which shows that targets are dropped by browser and
    // not by relay address.
    relay.Relays->Put({OtherRelayId, "wss://relay.example.com", "else-abcdefgh", RelayTargetState::Active});
    const auto response = relay.Admin.Call("POST", "/admin/unpair", R"({"browserId":"far-abcdefgh"})");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_FALSE(relay.Relays->TryGet(RelayId));
    EXPECT_TRUE(relay.Relays->TryGet(OtherRelayId));
}

TEST(AdminRelaySeam, RemoveWithdrawsAnAddThatWaitsForItsPairing) {
    RelayDaemon relay(hostedOptions());
    const auto hosted = Testing::ReadFileText(relay.Daemon.DataDir() / "hosted-admin.token");
    // Runs on its own thread because the call returns only when the connect is over, and PairAs is
    // unset, so the connect waits.
    auto add = std::async(std::launch::async, [&] {
        return relay.Admin.CallWith(hosted, "POST", "/admin/hosted/add", addBody(std::string(64, '5')));
    });
    // Without this wait the remove could come before the attempt is registered. Withdraw would
    // then find nothing to end, and the add would go on waiting for up to five minutes.
    Testing::waitUntil([&] { return relay.Relays->Waiting(RelayId); }, "the add's connect");

    const auto removed =
        relay.Admin.CallWith(hosted, "POST", "/admin/hosted/remove", R"({"relayId":")" + RelayId + R"("})");
    // Remove succeeds although no target was ever stored: the add had not paired yet.
    EXPECT_EQ(removed.result_int(), 200);
    EXPECT_EQ(removed.body(), R"({"removed":")" + RelayId + R"("})");
    const auto answer = add.get();
    EXPECT_EQ(answer.result_int(), 408);
    EXPECT_EQ(answer.body(),
              ErrorBody("COMMAND_TIMEOUT", "the code expired, was withdrawn, or the daemon is stopping"));
    EXPECT_TRUE(relay.Daemon.Server().Services().Tokens->List().empty());
}

TEST(AdminRelaySeam, ACallerThatGoesAwayWithdrawsItsConnect) {
    RelayDaemon relay;
    {
        Testing::HttpTestClient client(relay.Daemon.HttpPort());
        const std::string body = R"({"code":"tovra-relay://relay.example.com/)" + RelayId + "#" + PairCode + R"("})";
        // Written by hand because Admin.Call returns only with the answer, and this caller has to
        // leave before there is one.
        client.Send("POST /admin/relay/connect HTTP/1.1\r\nHost: " + relay.Daemon.HttpHost() + "\r\nX-Tovra-Admin: " +
                    relay.Admin.Token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        // The connect must be seen waiting before the client goes. Otherwise the check after the
        // block would already hold because no connect had begun.
        Testing::waitUntil([&] { return relay.Relays->Waiting(RelayId); }, "the connect");
    }
    Testing::waitUntil([&] { return !relay.Relays->Waiting(RelayId); }, "the withdrawal");
}

} // namespace
} // namespace Tovra::Bridge::Admin
