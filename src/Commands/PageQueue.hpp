#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "Platform/Clock.hpp"

namespace spdlog {
class logger;
}

namespace Tovra::Bridge::Commands {

// Lets the commands for one page take turns: while one command for a page (browser id and page id)
// is in flight, later ones wait in line, first come first served, and each gives up its place
// when it could no longer finish before its deadline. Pages never wait for each other.
class PageQueue {
public:
    using SteadyTime = Platform::Clock::SteadyTime;
    using Duration = Platform::Clock::Duration;
    class Lease;

    // `log` defaults to the category "Tovra.Bridge.Hosting.PageQueue".
    explicit PageQueue(std::shared_ptr<const Platform::Clock> clock, std::shared_ptr<spdlog::logger> log = nullptr);
    ~PageQueue();
    PageQueue(const PageQueue&) = delete;
    PageQueue& operator=(const PageQueue&) = delete;

    // The page's turn, as a lease to hold while the command is sent; nothing when no turn comes in
    // time: a turn is useful only while now + `bridgeTimeout` (the command's own time-out) is not
    // later than `deadline`. Cancelling the awaiting coroutine while it waits leaves the line
    // and ends with the cancellation error. Throws std::invalid_argument for an empty id and std::out_of_range for
    // a `bridgeTimeout` that is not positive.
    boost::asio::awaitable<std::optional<Lease>> EnterAsync(std::string browserId, std::string pageId,
                                                            SteadyTime deadline, Duration bridgeTimeout);

    // Pages with a lease out or commands waiting.
    [[nodiscard]] std::size_t BusyPages() const;

private:
    struct State;
    struct Waiter;
    struct Key;

    std::shared_ptr<State> state_;
};

// The right to send to one page. Disposing it (or destroying it) gives the page to the next waiter
// that can still finish in time; only the first disposal counts.
class PageQueue::Lease {
public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    void Dispose() noexcept;

private:
    friend class PageQueue;
    struct Core;
    explicit Lease(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    std::shared_ptr<Core> core_;
};

} // namespace Tovra::Bridge::Commands
