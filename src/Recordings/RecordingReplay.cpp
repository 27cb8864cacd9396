/*
 * Carries out one replay call as a chain of coroutines over a single state object that lives until
 * the call ends. The call may first navigate to the recording's start; then each step is located
 * on the page and acted on, and the loop goes on until a step yields an answer or the steps run
 * out. Searches are sent straight away, while navigation, focus, actions and questions to the user
 * go through the page's queue. Time is measured from the start of the call and checked between
 * commands, so a command already sent may run past the budget.
 */
#include "Recordings/RecordingReplay.hpp"

#include <algorithm>
#include <stdexcept>
#include <variant>
#include <vector>

#include "ActionLog/ActionRecorder.hpp"
#include "Async/Wakeup.hpp"
#include "Platform/SystemClock.hpp"
#include "Protocol/KeyChords.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Recordings/RecordingSlots.hpp"
#include "Tovra/Bridge/Protocol/Enums.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"

namespace Tovra::Bridge::Recordings {

namespace asio = boost::asio;

namespace {

using Commands::CommandOutcome;
using Protocol::ErrorCode;
using Protocol::RecordingStepKind;

// The road puts the real request id in at send time.
constexpr std::string_view Placeholder = "req_aaaaaaaaaaaaaaaa";

std::string placeholder() { return std::string(Placeholder); }

std::string_view modifierKey(Protocol::RecordingModifier modifier) {
    switch (modifier) {
    case Protocol::RecordingModifier::Ctrl:
        return "Control";
    case Protocol::RecordingModifier::Shift:
        return "Shift";
    case Protocol::RecordingModifier::Alt:
        return "Alt";
    case Protocol::RecordingModifier::Meta:
        return "Meta";
    }
    // Reached only by a value outside the four enumerators.
    throw std::logic_error("a modifier without a key name");
}

// The key text of a press step: its modifiers in order, then its key, joined with "+".
std::string keyText(const Protocol::RecordingStep& step) {
    std::string text;
    // Without modifiers the text is the key alone; Ctrl and Shift give "Control+Shift+" followed
    // by the key.
    for (const auto modifier : step.Mods.value_or(std::vector<Protocol::RecordingModifier>{})) {
        text += modifierKey(modifier);
        text += '+';
    }
    text += Protocol::RecordingKeyConverter::ToWire(*step.Key);
    return text;
}

// The element that a locate found once.
struct Element {
    // The two belong together: a command that names the element sends the reference with the
    // snapshot it came from.
    std::string SnapshotId;
    std::string Ref;
};

// How an action ended: an answer that ends the call, or the failed command's code, or success
// (neither).
struct Acted {
    // At most one of the two is set. Answer is final, while Failed is left to StepAsync, which may
    // search again before it gives up.
    std::optional<ReplayAnswer> Answer;
    std::optional<ErrorCode> Failed;
};

} // namespace

// The state of one call. Its coroutines keep a pointer to it, so it must stay in place until the
// last of them has finished.
struct RecordingReplay::Run {
    using SteadyTime = Platform::Clock::SteadyTime;

    // Only a reference: the replay must outlive the call.
    const RecordingReplay& Replay;
    Protocol::Recording Recording;
    std::int32_t FromStep = 0;
    std::map<std::string, std::string> Inputs;
    std::shared_ptr<const IReplayPort> Port;
    std::string PageId;
    SteadyTime Start{};
    SteadyTime Deadline{};
    // The input name of each fill step, by step index.
    std::map<std::int32_t, std::string> SlotOfStep;

    Run(const RecordingReplay& replay, Protocol::Recording recording, std::int32_t fromStep,
        std::map<std::string, std::string> inputs, std::shared_ptr<const IReplayPort> port, std::string pageId)
        : Replay(replay), Recording(std::move(recording)), FromStep(fromStep), Inputs(std::move(inputs)),
          Port(std::move(port)), PageId(std::move(pageId)) {
        Start = Replay.clock_->Now();
        // One fixed point for every command of the call, not a fresh 45 s each: a command sent 20
        // s into the call has 25 s to finish.
        Deadline = Start + CommandDeadline;
        // Reads the member, because the parameter has been moved from. A fill step without any
        // name throws here, before a command is sent.
        for (auto& slot : RecordingSlots::Of(Recording)) {
            SlotOfStep.emplace(slot.Step, std::move(slot.Name));
        }
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // The values the agent gave may be passwords: nothing of them stays behind in memory.
    ~Run() {
        for (auto& [name, value] : Inputs) {
            Protocol::Wipe(value);
        }
    }

    // May be negative once the budget is spent; the comparisons with the reserves still hold then.
    [[nodiscard]] Duration Left() const { return CallBudget - (Replay.clock_->Now() - Start); }
    [[nodiscard]] std::int32_t Steps() const { return static_cast<std::int32_t>(Recording.Steps.size()); }

    // `step` is the zero-based index of the step not yet done, which is what the next call takes
    // as its fromStep.
    [[nodiscard]] ReplayAnswer More(std::int32_t step) const { return ReplayAnswer{"more", step, Steps()}; }
    [[nodiscard]] ReplayAnswer Stop(std::int32_t step, std::string reason,
                                    std::optional<ErrorCode> code = std::nullopt) const {
        // The code stays empty for stops that no failed command caused, such as "ambiguous" or
        // "notFound".
        std::optional<std::string> wire;
        if (code) {
            wire = std::string(Protocol::ErrorCodeConverter::ToWire(*code));
        }
        return ReplayAnswer{"stopped", step, Steps(), std::move(reason), std::move(wire)};
    }

    asio::awaitable<CommandOutcome> SendAsync(Protocol::IMessage command, bool queued) const {
        auto sending = queued ? Port->SendQueuedAsync(std::move(command), Deadline)
                              : Port->SendAsync(std::move(command), Deadline);
        co_return co_await std::move(sending);
    }

    asio::awaitable<ReplayAnswer> RunAsync() {
        // A call that goes on from a later step leaves the page where it is. front() is valid
        // because the public RunAsync rejects every fromStep for an empty recording.
        if (FromStep == 0 && StartNeeded(Recording.Steps.front().Url, Port->PageUrl())) {
            Protocol::CmdNavigate navigate{.RequestId = placeholder(),
                                           .PageId = PageId,
                                           .Action = Protocol::NavigateAction::Url,
                                           .Url = Recording.Steps.front().Url};
            auto sending = SendAsync(std::move(navigate), true);
            const auto outcome = co_await std::move(sending);
            if (outcome.Error) {
                co_return Stop(0, "failed", outcome.Error->Code);
            }
        }
        for (auto i = FromStep; i < Steps(); ++i) {
            // Checked before the first step too: a slow navigation can use up the budget, and the
            // answer is then "more" at step 0.
            if (Left() < StepReserve) {
                co_return More(i);
            }
            auto stepping = StepAsync(i);
            if (auto answer = co_await std::move(stepping)) {
                co_return std::move(*answer);
            }
        }
        // The step reported here is one past the last index, so it is no valid fromStep.
        co_return ReplayAnswer{"done", Steps(), Steps()};
    }

    asio::awaitable<std::optional<ReplayAnswer>> StepAsync(std::int32_t i) {
        // Stops before the search, so nothing is sent to the page for such a step.
        if (Recording.Steps[static_cast<std::size_t>(i)].Kind == RecordingStepKind::Unresolved) {
            co_return Stop(i, "unresolved");
        }
        // Runs at most twice. A StaleReference on the first pass falls through to the loop's
        // increment, which sets `relocated`; a second one, or any other code at any time, stops
        // the replay.
        for (bool relocated = false;; relocated = true) {
            auto locating = LocateAsync(i);
            auto located = co_await std::move(locating);
            if (auto* answer = std::get_if<ReplayAnswer>(&located)) {
                co_return std::move(*answer);
            }
            auto acting = ActAsync(i, std::get<Element>(std::move(located)));
            auto acted = co_await std::move(acting);
            if (acted.Answer) {
                co_return std::move(acted.Answer);
            }
            if (!acted.Failed) {
                co_return std::nullopt;
            }
            // The element went stale between the search and the action: one fresh search.
            if (*acted.Failed != ErrorCode::StaleReference || relocated) {
                co_return Stop(i, "failed", acted.Failed);
            }
        }
    }

    asio::awaitable<std::variant<ReplayAnswer, Element>> LocateAsync(std::int32_t i) {
        const auto& step = Recording.Steps[static_cast<std::size_t>(i)];
        const auto expected = ActionLog::ActionRecorder::Origin(step.Url);
        // Taken anew on each search, so the fresh search after a stale element gets its own 10 s.
        const auto firstSearch = Replay.clock_->Now();
        for (;;) {
            // A missing role, name or path is sent as an empty one.
            Protocol::CmdLocate locate{.RequestId = placeholder(),
                                       .PageId = PageId,
                                       .Role = step.Role.value_or(std::string()),
                                       .Name = step.Name.value_or(std::string()),
                                       .Path = step.Path.value_or(std::vector<std::string>{})};
            auto sending = SendAsync(std::move(locate), false);
            const auto outcome = co_await std::move(sending);
            if (outcome.Error) {
                co_return Stop(i, "failed", outcome.Error->Code);
            }
            // A success that carries no result, or one of another kind, is treated as an internal
            // error.
            const auto* found = outcome.Result ? std::get_if<Protocol::LocateResult>(&*outcome.Result) : nullptr;
            if (found == nullptr) {
                co_return Stop(i, "failed", ErrorCode::InternalError);
            }
            // Judged before the match count, so an element found on another site is never acted
            // on. Another origin stops at once, even with no match; no origin stops only if
            // something matched. Two missing origins compare as equal.
            const auto origin = ActionLog::ActionRecorder::Origin(found->Url);
            // A page still without an origin (a blank page while loading) with nothing on it is waited for.
            if (origin != expected && (origin || found->Matched > 0)) {
                co_return Stop(i, "pageChanged");
            }
            if (found->Matched == 1) {
                if (!found->SnapshotId || !found->Ref) {
                    co_return Stop(i, "failed", ErrorCode::InternalError);
                }
                co_return Element{*found->SnapshotId, *found->Ref};
            }
            // Several matches stop at once, without polling; only zero matches are worth another
            // try.
            if (found->Matched > 1) {
                co_return Stop(i, "ambiguous");
            }
            // The search limit comes before the call's budget. A search begun with 20 s left ends
            // in "notFound" after 10 s, while one begun with 5 s left ends in "more" after about 3
            // s, and the next call searches the same step with a new limit.
            if (Replay.clock_->Now() - firstSearch >= SearchLimit) {
                co_return Stop(i, "notFound");
            }
            if (Left() <= StepReserve) {
                co_return More(i);
            }
            auto waiting = Replay.delay_(SearchPoll);
            co_await std::move(waiting);
        }
    }

    // CMD_TYPE of nothing at the element: puts the focus there without typing.
    asio::awaitable<std::optional<ErrorCode>> FocusAsync(const Element& element) const {
        Protocol::CmdType focus{.RequestId = placeholder(),
                                .PageId = PageId,
                                .Text = std::string(),
                                .DelayMs = 0,
                                .SnapshotId = element.SnapshotId,
                                .Ref = element.Ref};
        auto sending = SendAsync(std::move(focus), true);
        const auto outcome = co_await std::move(sending);
        co_return outcome.Error ? std::optional(outcome.Error->Code) : std::nullopt;
    }

    // Builds the one command that suits the step's kind and sends it at the end. A fill whose
    // value was not given leaves early through AskAsync, and a press needs the focus set first.
    asio::awaitable<Acted> ActAsync(std::int32_t i, Element element) {
        const auto& step = Recording.Steps[static_cast<std::size_t>(i)];
        std::optional<Protocol::IMessage> command;
        switch (step.Kind) {
        case RecordingStepKind::Click:
            command = Protocol::CmdPointer{.RequestId = placeholder(),
                                           .PageId = PageId,
                                           .Action = Protocol::PointerAction::Click,
                                           .SnapshotId = element.SnapshotId,
                                           .Ref = element.Ref};
            break;
        case RecordingStepKind::Fill: {
            // at() finds an entry for every fill step, since the constructor took the names from
            // the same recording.
            const auto& name = SlotOfStep.at(i);
            const auto value = Inputs.find(name);
            // Only a missing name leads to the user being asked; an empty string counts as a given
            // value and is filled in.
            if (value == Inputs.end()) {
                auto asking = AskAsync(i, std::move(element), name);
                co_return co_await std::move(asking);
            }
            command = Protocol::CmdFill{.RequestId = placeholder(),
                                        .PageId = PageId,
                                        .SnapshotId = element.SnapshotId,
                                        .Ref = element.Ref,
                                        .Value = value->second};
            break;
        }
        case RecordingStepKind::Select:
            command = Protocol::CmdSelectOption{.RequestId = placeholder(),
                                                .PageId = PageId,
                                                .SnapshotId = element.SnapshotId,
                                                .Ref = element.Ref,
                                                .Label = step.Option};
            break;
        case RecordingStepKind::Press: {
            // Parsed before the focus is moved, so a key text that cannot be read stops the replay
            // with the page untouched.
            const auto parsed = Protocol::KeyChords::Parse(keyText(step));
            if (!parsed) {
                co_return Acted{Stop(i, "failed", ErrorCode::InternalError), std::nullopt};
            }
            // The key command names no element and goes to the page alone, so the focus must be on
            // the right element first. If the element is stale, that shows here, before any key is
            // pressed, and a fresh search repeats nothing.
            auto focusing = FocusAsync(element);
            if (auto failed = co_await std::move(focusing)) {
                co_return Acted{std::nullopt, failed};
            }
            command = Protocol::CmdPressKey{
                .RequestId = placeholder(), .PageId = PageId, .Key = parsed->Key, .Chord = parsed->Chord};
            break;
        }
        // StepAsync stops these steps earlier; here the command stays empty and the check below
        // gives the same answer.
        case RecordingStepKind::Unresolved:
            break;
        }
        if (!command) {
            co_return Acted{Stop(i, "unresolved"), std::nullopt};
        }
        auto sending = SendAsync(std::move(*command), true);
        const auto outcome = co_await std::move(sending);
        // A failure is handed back as a code, not as an answer, so that StepAsync can tell a stale
        // element from the rest.
        co_return Acted{std::nullopt, outcome.Error ? std::optional(outcome.Error->Code) : std::nullopt};
    }

    // The user types the value: asked on the page only while enough of the call is left to wait.
    asio::awaitable<Acted> AskAsync(std::int32_t i, Element element, std::string name) {
        // With under 10 s left the user is not asked; the next call takes up this step with a full
        // budget.
        if (Left() < PromptReserve) {
            co_return Acted{More(i), std::nullopt};
        }
        // At the step a call started from, the user was asked before and the field kept its focus.
        if (i != FromStep) {
            auto focusing = FocusAsync(element);
            if (auto failed = co_await std::move(focusing)) {
                co_return Acted{std::nullopt, failed};
            }
            // The focus command took time of its own, so the reserve is checked again. The next
            // call starts at this step and skips the focus, which has been set by now.
            if (Left() < PromptReserve) {
                co_return Acted{More(i), std::nullopt};
            }
        }
        // The user gets what is left of the call: 8 s in, that is 17 s, sent as 17000 ms.
        const auto wait = std::min<Duration>(Left(), CallBudget);
        Protocol::CmdRequestHuman ask{.RequestId = placeholder(),
                                      .PageId = PageId,
                                      .Reason = Prompt(name),
                                      .TimeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()};
        auto sending = SendAsync(std::move(ask), true);
        const auto outcome = co_await std::move(sending);
        // Given as a final answer, unlike a failed focus above, so even a stale reference does not
        // make StepAsync ask the user twice.
        if (outcome.Error) {
            co_return Acted{Stop(i, "failed", outcome.Error->Code), std::nullopt};
        }
        const auto* human = outcome.Result ? std::get_if<Protocol::HumanResult>(&*outcome.Result) : nullptr;
        if (human == nullptr) {
            co_return Acted{Stop(i, "failed", ErrorCode::InternalError), std::nullopt};
        }
        switch (human->Answer) {
        case Protocol::HumanAnswer::Done:
            // The user has typed the value, so the step counts as done and no fill command
            // follows.
            co_return Acted{};
        case Protocol::HumanAnswer::Declined:
            co_return Acted{Stop(i, "inputDeclined"), std::nullopt};
        case Protocol::HumanAnswer::Waiting:
            co_return Acted{Stop(i, "inputWaiting"), std::nullopt};
        }
        // Reached only by an answer outside the three enumerators.
        co_return Acted{Stop(i, "failed", ErrorCode::InternalError), std::nullopt};
    }
};

RecordingReplay::RecordingReplay(std::shared_ptr<const Platform::Clock> clock, Delay delay)
    : clock_(clock ? std::move(clock) : std::make_shared<const Platform::SystemClock>()), delay_(std::move(delay)) {
    if (!delay_) {
        // The lambda holds its own share of the clock, so the delay does not depend on this
        // object. It reads clock_, which is declared before delay_ and is set by now.
        delay_ = [clock = clock_](Duration delay) { return Async::Wakeup::ForAsync(clock, delay); };
    }
}

bool RecordingReplay::StartNeeded(std::string_view startUrl, const std::optional<std::string>& pageUrl) {
    const auto origin = ActionLog::ActionRecorder::Origin(startUrl);
    if (!origin || *origin == startUrl) {
        return false;
    }
    if (!pageUrl) {
        return true;
    }
    // Only the page's side is cut: a page at "/list?page=2" counts as being at a start address
    // that ends in "/list". Without either mark, find_first_of returns npos and substr keeps the
    // whole URL.
    const auto cut = std::string_view(*pageUrl).substr(0, pageUrl->find_first_of("?#"));
    return cut != startUrl;
}

std::string RecordingReplay::Prompt(std::string_view inputName) {
    // The escapes are UTF-8 bytes. A hex escape swallows every hex digit after it, so when
    // editing, split the literal wherever the next letter is 0-9 or a-f.
    return "H\xC3\xA3y \xC4\x91i\xE1\xBB\x81n \"" + std::string(inputName) + "\" r\xE1\xBB\x93i b\xE1\xBA\xA5m Xong";
}

asio::awaitable<ReplayAnswer> RecordingReplay::RunAsync(Protocol::Recording recording, std::int32_t fromStep,
                                                        std::map<std::string, std::string> inputs,
                                                        std::shared_ptr<const IReplayPort> port,
                                                        std::string pageId) const {
    // As this is a coroutine, these checks throw when the result is awaited, not when the function
    // is called.
    if (!port) {
        throw std::invalid_argument("port is required");
    }
    if (fromStep < 0 || fromStep >= static_cast<std::int32_t>(recording.Steps.size())) {
        throw std::out_of_range("fromStep must be a step of the recording");
    }
    // Lives in this coroutine's frame, so its destructor wipes the inputs on a normal end and also
    // when an error or a cancellation unwinds the call.
    Run run(*this, std::move(recording), fromStep, std::move(inputs), std::move(port), std::move(pageId));
    auto running = run.RunAsync();
    co_return co_await std::move(running);
}

} // namespace Tovra::Bridge::Recordings
