/*
 * Keeps a loop running for each relay target, which dials the relay, serves an extension session
 * over the open stream and waits before it dials again. Ensure enters a Link in the map and spawns
 * its loop; each round reads target and pairing afresh, dials, and turns the outcome into a Round
 * that says whether to go on and how long to wait. The map and the Link's signals are the shared
 * state: Ensure wakes a loop, while removal of the target and Dispose stop it. Nothing is started
 * before Start or after Dispose.
 */
#include "Relay/RelayLinks.hpp"

#include "Async/Cancelled.hpp"
#include "Async/TaskGroup.hpp"
#include "Logging/Logging.hpp"
#include "Pairing/PairingStore.hpp"
#include "Protocol/DialTokens.hpp"
#include "Registry/RelayQuota.hpp"
#include "Relay/FailureText.hpp"
#include "Relay/RelaySessionRun.hpp"
#include "Relay/RelayWaits.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/url.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <typeinfo>
#include <vector>

namespace Tovra::Bridge::Relay {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
// Compared with the close of a stream that had opened; a dial refused with a close goes through
// LinkStrikes instead.
constexpr int QuotaClose = 4529;
} // namespace

// The state of one loop; touched on the loop's executor only.
class RelayLinks::Link {
public:
    // The link stops with the links' `stop` too.
    Link(std::string relayId, const Async::AsyncSignal& stop) : RelayId(std::move(relayId)) {
        // The callback holds a copy of the signal and not `this`, so it does not depend on the
        // Link still being there.
        linked_ = stop.Subscribe([stopped = stopped_] { stopped.Fire(); });
    }

    const std::string RelayId;
    LinkStrikes Strikes;

    // Fires once the link is to stop; its waits and its dial end with it.
    const Async::AsyncSignal& Stopping() const noexcept { return stopped_; }
    bool Stopped() const { return stopped_.IsFired(); }

    // The current wake signal: taken before a round, so that a wake during the round shortens the
    // wait after it.
    Async::AsyncSignal WakeTask() const { return wake_; }
    // A fresh signal is put in place before the old one fires, so whoever reacts to the wake and
    // calls WakeTask gets one that has not fired yet.
    void Wake() { std::exchange(wake_, Async::AsyncSignal()).Fire(); }
    // The stop signal fires before the wake, so a wait released by the wake already finds
    // Stopped() true.
    void Stop() {
        stopped_.Fire();
        Wake();
    }

    // Hands out the current wait and doubles the next one up to the cap: with a first wait F the
    // sequence is F, 2F, 4F and so on, then LongestBackoff until ResetBackoff.
    Duration NextBackoff() {
        const Duration wait = backoff_;
        backoff_ = std::min<Duration>(backoff_ * 2, LongestBackoff);
        return wait;
    }
    void ResetBackoff() { backoff_ = FirstBackoff; }

private:
    Async::AsyncSignal stopped_;
    Async::AsyncSignal::Subscription linked_;
    Async::AsyncSignal wake_;
    Duration backoff_ = FirstBackoff;
};

// The subscription needs a weak pointer to the finished object, which a constructor cannot
// provide. Being weak, it does not keep the links alive, and a removal that arrives after their
// end is ignored.
std::shared_ptr<RelayLinks> RelayLinks::Create(Services services) {
    auto links = std::shared_ptr<RelayLinks>(new RelayLinks(std::move(services)));
    links->subscription_ = links->services_.Targets->SubscribeRemoved(
        [weak = std::weak_ptr<RelayLinks>(links)](const std::string& relayId) {
            if (const auto self = weak.lock()) self->OnRemoved(relayId);
        });
    return links;
}

RelayLinks::RelayLinks(Services services)
    : services_(std::move(services)), log_(Logging::Get("Tovra.Bridge.Relay.RelayLinks")) {}

RelayLinks::~RelayLinks() { services_.Targets->UnsubscribeRemoved(subscription_); }

void RelayLinks::Start() {
    // Set first, because Ensure returns without doing anything until it is true.
    started_ = true;
    for (const auto& target : services_.Targets->List()) Ensure(target.RelayId);
}

// For a known relay this passes on the pairing time and wakes the loop: a waiting loop starts its
// next round at once, a serving one checks its target again. Before Start and after Dispose the
// call has no effect, and `pairedAt` is dropped.
void RelayLinks::Ensure(const std::string& relayId, std::optional<SteadyTime> pairedAt) {
    if (!started_ || stop_.IsFired()) return;
    if (const auto found = links_.find(relayId); found != links_.end()) {
        if (pairedAt) found->second->Strikes.Paired(*pairedAt);
        found->second->Wake();
        return;
    }
    const auto created = std::make_shared<Link>(relayId, stop_);
    if (pairedAt) created->Strikes.Paired(*pairedAt);
    // Entered before the spawn, so the loop can find its own entry however early it runs. If the
    // group refuses the task the entry goes again; otherwise a later Ensure would wake a loop that
    // does not exist.
    links_.emplace(relayId, created);
    // The loop handles its own failures; the group owns it and ends it at the daemon's stop.
    if (!services_.Tasks->Spawn("relay link " + relayId, LoopAsync(created))) links_.erase(relayId);
}

// Firing `stop_` reaches every link through its subscription. The map is emptied before the wakes,
// so a loop that ends meanwhile cannot erase from the map being walked.
void RelayLinks::Dispose() {
    services_.Targets->UnsubscribeRemoved(std::exchange(subscription_, 0));
    stop_.Fire();
    std::map<std::string, std::shared_ptr<Link>, std::less<>> links;
    links.swap(links_);
    for (const auto& [relayId, link] : links) link->Wake();
}

void RelayLinks::OnRemoved(const std::string& relayId) {
    const auto found = links_.find(relayId);
    if (found == links_.end()) return;
    // This copy keeps the link alive past the erase. It leaves the map before it is stopped, so an
    // Ensure for the same id creates a new link and does not wake the stopped one.
    const auto link = found->second;
    links_.erase(found);
    link->Stop();
}

std::vector<std::string> RelayLinks::LinkIds() const {
    std::vector<std::string> ids;
    for (const auto& [relayId, link] : links_) ids.push_back(relayId);
    return ids;
}

int RelayLinks::StrikesOf(const std::string& relayId) const {
    const auto found = links_.find(relayId);
    return found == links_.end() ? 0 : found->second->Strikes.Count();
}

// Not hosted, the target stays as Rejected with its browser id, and later rounds still dial it.
// Hosted, the target is removed first and the pairing after it; if the target was not replaced,
// the pairing is left alone. True means that the store took the change.
bool RelayLinks::MarkRejected(const RelayTarget& target) {
    try {
        if (!services_.Options->Hosted) {
            return services_.Targets->Replace(target, target.With(RelayTargetState::Rejected, target.BrowserId));
        }
        if (!services_.Targets->Replace(target, std::nullopt)) return false;
        if (target.BrowserId)
            services_.Pairings->RemoveIf(*target.BrowserId, std::string(RelayPrefix) + target.RelayId);
        return true;
    } catch (const std::system_error&) {
        return false; // the next round tries again
    }
}

asio::awaitable<void> RelayLinks::LoopAsync(std::shared_ptr<Link> link) {
    // The links outlive their loops.
    const auto self = shared_from_this();
    while (!link->Stopped()) {
        const auto wake = link->WakeTask();
        Round round;
        try {
            round = co_await RoundAsync(*link);
        } catch (...) {
            const auto failure = std::current_exception();
            // A stop or a cancellation is the normal end of a loop, so it is neither logged nor
            // retried.
            if (Async::IsCancelled(failure) || link->Stopped()) break;
            const auto type = ExceptionTypeName(failure);
            Logging::Write(*log_, Logging::LogLevel::Warning,
                           "Relay link round for {RelayId} failed with {ExceptionType}",
                           fmt::arg("RelayId", link->RelayId), fmt::arg("ExceptionType", type));
            // An await is not allowed inside a catch handler, so the failure just sets the wait
            // and the code below does the waiting.
            round = Round{true, link->NextBackoff()};
        }
        if (!round.GoOn) {
            // The id may have been removed and ensured again during the round; the map then holds
            // a newer link, which this loop must not erase.
            if (const auto found = links_.find(link->RelayId); found != links_.end() && found->second == link) {
                links_.erase(found);
            }
            break;
        }
        // A wait of zero or less, such as a quota block that has just run out, goes straight into
        // the next round.
        if (round.Wait > Duration::zero()) {
            std::vector<Async::AsyncSignal> wakes{wake, link->Stopping()};
            auto wait = WaitForAnyAsync(services_.Clock, services_.Clock->Now() + round.Wait, std::move(wakes));
            co_await std::move(wait);
        }
    }
}

asio::awaitable<RelayLinks::Round> RelayLinks::RoundAsync(Link& link) {
    const auto target = services_.Targets->TryGet(link.RelayId);
    if (!target) co_return Round{false};
    // A target that cannot be used yet keeps its loop, which looks again after the wait or on a
    // wake. Rejected is not held back here: such a target is still dialed and can become active
    // again.
    if (target->State == RelayTargetState::Pending || !target->BrowserId) co_return Round{true, NotUsableWait};
    if (const auto until = services_.Quota->RelayBlockedUntil(link.RelayId)) {
        // The block's end is a time of day, so it is compared with UtcNow: blocked until 12:00:30
        // at 12:00:00 gives a wait of 30 s.
        co_return Round{true, *until - services_.Clock->UtcNow()};
    }
    auto pairing = services_.Pairings->TryGet(*target->BrowserId);
    // The pairing must belong to this relay's extension id; the secret of a browser paired some
    // other way is not used for the dial.
    if (!pairing || pairing->ExtensionId != std::string(RelayPrefix) + link.RelayId) {
        co_return Round{true, NotUsableWait}; // the secret read goes with `pairing`
    }
    const auto secret = pairing->Secret.Bytes();
    auto token = Protocol::DialTokens::LinkToken(secret, link.RelayId);
    std::vector<std::uint8_t> psk(secret.begin(), secret.end());
    // Token and key are derived by now, so the pairing with its secret is dropped before the dial
    // instead of being held while it runs.
    pairing.reset();
    const auto relayUrl = std::string(services_.Options->DialUri(target->RelayUrl).buffer());
    // A link that stops cancels its dial.
    auto dial = services_.Dialer->DialAsync(relayUrl, link.RelayId, TunnelKind::Link, std::move(token), std::move(psk));
    auto stopped = link.Stopping().WaitAsync();
    auto dialed = co_await (std::move(dial) || std::move(stopped));
    // The stop won the race. The exception takes the round back to LoopAsync, which ends the loop.
    if (dialed.index() == 1) Async::ThrowCancelled();
    co_return co_await AfterDialAsync(link, *target, std::move(std::get<0>(dialed)));
}

asio::awaitable<RelayLinks::Round> RelayLinks::AfterDialAsync(Link& link, const RelayTarget& target,
                                                              RelayDialResult result) {
    if (auto* open = std::get_if<RelayDialResult::Open>(&result.Value)) {
        // An open stream is enough to clear the strikes, whatever the session does afterwards.
        link.Strikes.Reset();
        if (target.State == RelayTargetState::Rejected) {
            try {
                services_.Targets->Replace(target, target.With(RelayTargetState::Active, target.BrowserId));
            } catch (const std::system_error&) {
                // The next open stream tries again.
            }
        }
        const auto socket = open->Socket;
        const bool ready = co_await ServeAsync(link, socket, target.BrowserId);
        // The back-off starts over only after a session that reached ready; a relay that keeps
        // opening streams without getting there is dialed at growing intervals.
        if (ready) link.ResetBackoff();
        if (const auto close = socket->RelayClose(); close && close->Status == QuotaClose) {
            // The wait is kept in the quota and not in the Round: the next round starts at once,
            // meets the block in RoundAsync and waits there.
            services_.Quota->Block(link.RelayId, Registry::RelayQuota::RetryAfter(close->Description));
            co_return Round{true, Duration::zero()};
        }
        co_return Round{true, link.NextBackoff()};
    }
    // Stays empty for a lost dial, so that the strikes can tell it from a refusal by the relay.
    std::optional<int> code;
    std::string reason;
    if (const auto* refused = std::get_if<RelayDialResult::Refused>(&result.Value)) {
        code = refused->Code;
        reason = refused->Reason;
    } else if (const auto* lost = std::get_if<RelayDialResult::Lost>(&result.Value)) {
        Logging::Write(*log_, Logging::LogLevel::Information, "Relay link dial for {RelayId} was lost: {Why} ({Error})",
                       fmt::arg("RelayId", link.RelayId), fmt::arg("Why", lost->Why),
                       fmt::arg("Error", ErrorText(lost->Error)));
    }
    const auto verdict =
        link.Strikes.After(code, reason, target.State == RelayTargetState::Rejected, services_.Clock->Now());
    switch (verdict.What) {
    case LinkStrikes::Decision::Hold:
        co_return Round{true, HoldWait};
    case LinkStrikes::Decision::Reject:
        // The warning is written only when the change was stored; the hold applies either way.
        if (MarkRejected(target)) {
            Logging::Write(
                *log_, Logging::LogLevel::Warning,
                "Relay {RelayId} refused this daemon's link token 3 times; run `tovra-browser connect` again",
                fmt::arg("RelayId", link.RelayId));
        }
        co_return Round{true, HoldWait};
    case LinkStrikes::Decision::QuotaBlock:
        services_.Quota->Block(link.RelayId, verdict.Wait);
        co_return Round{true, Duration::zero()};
    case LinkStrikes::Decision::RetryAfter:
        co_return Round{true, verdict.Wait};
    default:
        co_return Round{true, link.NextBackoff()};
    }
}

// Serves one session until it ends, the link stops, or the target no longer fits. Returns whether
// the session reached ready; a failure of the run is raised after the cleanup and so counts as a
// failed round in LoopAsync.
asio::awaitable<bool> RelayLinks::ServeAsync(Link& link, std::shared_ptr<IRelayStream> socket,
                                             std::optional<std::string> browserId) {
    const auto run = RelaySessionRun::Start(socket, link.RelayId, services_.Sessions(), *services_.Tasks);
    while (true) {
        // Taken anew on each turn, since a signal that has fired stays fired and would end the
        // next wait at once. It is also taken before the target is read, so a wake in between is
        // not missed.
        const auto wake = link.WakeTask();
        std::vector<Async::AsyncSignal> ends{run->Ended(), wake, link.Stopping()};
        auto wait = WaitForAnyAsync(services_.Clock, std::nullopt, std::move(ends));
        co_await std::move(wait);
        // Looked at first, so a session that ended by itself is not closed again.
        if (run->Ended().IsFired()) break;
        if (!link.Stopped()) {
            const auto target = services_.Targets->TryGet(link.RelayId);
            // For a session of browser A, a target with A or with no browser id goes on being
            // served; a target with browser B, or none at all, closes it with 1001.
            if (target && (!target->BrowserId || target->BrowserId == browserId)) continue;
        }
        co_await run->CloseAsync(1001);
        break;
    }
    const bool ready = run->ReachedReady();
    run->Dispose();
    if (const auto failure = run->Failure()) std::rethrow_exception(failure);
    co_return ready;
}

} // namespace Tovra::Bridge::Relay
