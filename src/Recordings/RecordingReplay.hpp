#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"
#include "Recordings/IReplayPort.hpp"
#include "Recordings/ReplayAnswer.hpp"
#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Recordings {

// Plays a saved recording on one page, step by step, under a strict rule: a step acts only on the
// one element whose recorded role, name and place the browser finds exactly once, and only while
// the page is on the site the step was recorded on. One call works for about 25 s and then hands
// back the step to go on from; a value the agent did not give is typed by the user, who is asked
// on the page. A step is never repeated, except for one fresh search when the element it found
// went stale before the action. Keeps no state between calls; input values are only sent to the
// page, never kept, logged or answered.
class RecordingReplay {
public:
    using Duration = Platform::Clock::Duration;
    // Waits `delay` on the replay's clock; the cancellation error when cancelled first.
    using Delay = std::function<boost::asio::awaitable<void>(Duration delay)>;

    // The budget of one call, the deadline of each of its commands, the search for an element.
    static constexpr std::chrono::seconds CallBudget{25};
    static constexpr std::chrono::seconds CommandDeadline{45};
    static constexpr std::chrono::seconds SearchLimit{10};
    static constexpr std::chrono::milliseconds SearchPoll{500};
    // No step starts with less left; no user is asked with less left.
    static constexpr std::chrono::seconds StepReserve{2};
    static constexpr std::chrono::seconds PromptReserve{10};

    // Without a clock the system clock serves; without a delay the replay waits on the clock.
    explicit RecordingReplay(std::shared_ptr<const Platform::Clock> clock = nullptr, Delay delay = nullptr);

    // One call from `fromStep` (0 to the number of steps - 1; the tool checks it, and that every
    // input names an input of the recording). Cancelling the awaiting coroutine cancels waits and
    // commands alike, and its error propagates.
    boost::asio::awaitable<ReplayAnswer> RunAsync(Protocol::Recording recording, std::int32_t fromStep,
                                                  std::map<std::string, std::string> inputs,
                                                  std::shared_ptr<const IReplayPort> port, std::string pageId) const;

    // Whether the first call must open the recording's start address: not when that address has
    // no origin or is an origin alone; else when the page's URL is unknown or differs from it
    // before its first "?" or "#".
    static bool StartNeeded(std::string_view startUrl, const std::optional<std::string>& pageUrl);

    // The prompt the user reads for a value they type themselves.
    static std::string Prompt(std::string_view inputName);

private:
    struct Run;

    std::shared_ptr<const Platform::Clock> clock_;
    Delay delay_;
};

} // namespace Tovra::Bridge::Recordings
