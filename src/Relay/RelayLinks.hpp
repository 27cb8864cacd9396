#pragma once

#include "Async/AsyncSignal.hpp"
#include "Platform/Clock.hpp"
#include "Relay/LinkStrikes.hpp"
#include "Relay/RelayDialer.hpp"
#include "Relay/RelayServices.hpp"
#include "Relay/RelayTargets.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace spdlog {
class logger;
}

namespace Tovra::Bridge::Relay {

// One link loop per relay target: it dials the relay with the browser's pairing secret, serves the
// extension session over the tunnel while it lasts, and dials again after a back-off. The relay's
// refusals become waits, quota blocks and, after three refusals of the link token, a rejected
// target (LinkStrikes). Every wait runs on the injectable clock.
//
// Links exist between Start and Dispose; a link ends when its target is removed (the targets'
// Removed event stops it), when a round finds no target, or when the daemon stops.
class RelayLinks : public std::enable_shared_from_this<RelayLinks> {
public:
    using SteadyTime = Platform::Clock::SteadyTime;
    using Duration = Platform::Clock::Duration;

    static constexpr std::chrono::seconds FirstBackoff{1};
    static constexpr std::chrono::seconds LongestBackoff{60};
    static constexpr std::chrono::seconds NotUsableWait{60};
    static constexpr std::chrono::seconds HoldWait{3600};

    using Services = RelayServices;

    // Builds the links and subscribes them to the targets' removals.
    static std::shared_ptr<RelayLinks> Create(Services services);
    ~RelayLinks();

    // Marks the links started, then ensures a link for every target.
    void Start();
    // When started and not stopping: wakes the relay's link (with a fresh strike count when a
    // pairing time is given), or starts one.
    void Ensure(const std::string& relayId, std::optional<SteadyTime> pairedAt = std::nullopt);
    // Unsubscribes, stops every link and forgets them.
    void Dispose();

    // The third strike: a rejected target, or in hosted mode no target and no relay pairing. True
    // when the change was written.
    bool MarkRejected(const RelayTarget& target);

    // The relay ids with a link, for tests and the status.
    std::vector<std::string> LinkIds() const;
    // The strike count of a relay's link (0 without one).
    int StrikesOf(const std::string& relayId) const;

    class Link;

private:
    struct Round {
        bool GoOn = true;
        Duration Wait{0};
    };

    explicit RelayLinks(Services services);

    void OnRemoved(const std::string& relayId);
    boost::asio::awaitable<void> LoopAsync(std::shared_ptr<Link> link);
    boost::asio::awaitable<Round> RoundAsync(Link& link);
    boost::asio::awaitable<Round> AfterDialAsync(Link& link, const RelayTarget& target, RelayDialResult result);
    boost::asio::awaitable<bool> ServeAsync(Link& link, std::shared_ptr<IRelayStream> socket,
                                            std::optional<std::string> browserId);

    const Services services_;
    const std::shared_ptr<spdlog::logger> log_;
    Async::AsyncSignal stop_; // fired once by Dispose

    // Touched on the daemon's loop only, as everything of the links.
    std::map<std::string, std::shared_ptr<Link>, std::less<>> links_;
    bool started_ = false;
    std::uint64_t subscription_ = 0;
};

} // namespace Tovra::Bridge::Relay
