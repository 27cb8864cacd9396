#pragma once

// The relay link loops and the relay connector on a manual clock and a single-threaded
// io_context, with a dialer that answers from a script instead of dialing: for tests of their
// decisions (back-off, holds, quota blocks, strikes, settling) without a network or a sleep.

#include "support/AsyncTestSupport.hpp"
#include "support/TempFolder.hpp"

#include "Async/Cancelled.hpp"
#include "Async/TaskGroup.hpp"
#include "Config/BridgeOptions.hpp"
#include "Pairing/PairingStore.hpp"
#include "Platform/ManualClock.hpp"
#include "Registry/RelayQuota.hpp"
#include "Relay/RelayDialer.hpp"
#include "Relay/RelayLinks.hpp"
#include "Relay/RelayTargets.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tovra::Bridge::Testing {

// Answers each dial with the next scripted result at once (Lost "scripted" when none is left) and
// keeps what it was asked, with the manual clock's time of each dial.
class ScriptedDialer final : public Relay::IRelayDialer {
public:
    struct Call {
        std::string RelayUrl;
        std::string RelayId;
        Relay::TunnelKind Kind = Relay::TunnelKind::Link;
        std::string Token;
        std::size_t PskSize = 0;
        Platform::Clock::SteadyTime At{};
    };

    explicit ScriptedDialer(std::shared_ptr<const Platform::Clock> clock) : clock_(std::move(clock)) {}

    std::deque<Relay::RelayDialResult> Results;
    std::vector<Call> Calls;

    boost::asio::awaitable<Relay::RelayDialResult> DialAsync(std::string relayUrl, std::string relayId,
                                                             Relay::TunnelKind kind, std::string token,
                                                             std::vector<std::uint8_t> psk) override {
        Async::ThrowIfCancelled(co_await boost::asio::this_coro::cancellation_state);
        Calls.push_back({relayUrl, relayId, kind, token, psk.size(), clock_->Now()});
        if (Results.empty()) co_return Relay::RelayDialResult{Relay::RelayDialResult::Lost{"scripted"}};
        auto result = std::move(Results.front());
        Results.pop_front();
        co_return result;
    }

    static Relay::RelayDialResult Refused(int code, std::string reason = {}) {
        return {Relay::RelayDialResult::Refused{code, std::move(reason)}};
    }
    static Relay::RelayDialResult Lost() { return {Relay::RelayDialResult::Lost{"connection lost"}}; }

private:
    std::shared_ptr<const Platform::Clock> clock_;
};

struct RelayLoopWorld {
    static constexpr std::string_view RelayId = "AAAAAAAAAAAAAAAAAAAAAA";
    static constexpr std::string_view RelayUrl = "ws://127.0.0.1:9";
    static constexpr std::string_view BrowserId = "chrome-abcdefgh";

    explicit RelayLoopWorld(bool hosted = false) {
        auto options = std::make_shared<Config::BridgeOptions>();
        options->DataDir = Folder.Path();
        options->Hosted = hosted;
        Options = options;
        Pairings = Pairing::PairingStore::Load(Folder.Path());
        Targets = Relay::RelayTargets::Load(Folder.Path(), Io.get_executor());
        Quota =
            std::make_shared<Registry::RelayQuota>([] { return std::vector<Registry::RelayQuota::Target>{}; }, Clock);
        Dialer = std::make_shared<ScriptedDialer>(Clock);
        Services.Executor = Io.get_executor();
        Services.Tasks = Tasks;
        Services.Options = Options;
        Services.Clock = Clock;
        Services.Pairings = Pairings;
        Services.Targets = Targets;
        Services.Dialer = Dialer;
        Services.Quota = Quota;
        Services.Sessions = []() -> Extension::ExtensionServices {
            throw std::logic_error("no session in a loop test");
        };
        Links = Relay::RelayLinks::Create(Services);
    }
    ~RelayLoopWorld() {
        Links->Dispose();
        auto stop = Spawn(Io, Tasks->StopAsync());
        RunUntilIdle(Io);
    }

    // A relay pairing of BrowserId and its active target.
    void AddActiveTarget() {
        const std::vector<std::uint8_t> secret(32, 7);
        Pairings->TryAdd(
            BrowserId, secret, "relay:" + std::string(RelayId), Clock->UtcNow(),
            [](std::optional<std::string_view>) { return true; }, false);
        const auto pending = Targets->SetPending(RelayUrl, RelayId, Clock->UtcNow());
        Targets->Replace(pending, pending.With(Relay::RelayTargetState::Active, std::string(BrowserId)));
    }

    // Moves the clock on one second at a time for `seconds`, running what each step wakes; the
    // seconds (from now) at which a dial happened.
    std::vector<long> DialSecondsOver(long seconds) {
        const auto start = Clock->Now();
        const auto first = Dialer->Calls.size();
        RunUntilIdle(Io);
        for (long s = 1; s <= seconds; ++s) {
            Clock->Advance(std::chrono::seconds(1));
            RunUntilIdle(Io);
        }
        std::vector<long> at;
        for (auto i = first; i < Dialer->Calls.size(); ++i) {
            at.push_back(std::chrono::duration_cast<std::chrono::seconds>(Dialer->Calls[i].At - start).count());
        }
        return at;
    }

    Relay::RelayTargetState State() const { return Targets->TryGet(RelayId).value().State; }

    TempFolder Folder;
    boost::asio::io_context Io;
    std::shared_ptr<Async::TaskGroup> Tasks = std::make_shared<Async::TaskGroup>(Io.get_executor(), nullptr);
    std::shared_ptr<Platform::ManualClock> Clock = std::make_shared<Platform::ManualClock>();
    std::shared_ptr<const Config::BridgeOptions> Options;
    std::shared_ptr<Pairing::PairingStore> Pairings;
    std::shared_ptr<Relay::RelayTargets> Targets;
    std::shared_ptr<Registry::RelayQuota> Quota;
    std::shared_ptr<ScriptedDialer> Dialer;
    Relay::RelayServices Services;
    std::shared_ptr<Relay::RelayLinks> Links;
};

} // namespace Tovra::Bridge::Testing
