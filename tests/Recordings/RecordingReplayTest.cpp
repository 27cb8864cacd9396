/*
 * Runs recordings through RecordingReplay against a scripted page and a manual clock, with no
 * browser and no real waiting. A test sets the port's answers, then calls the fixture's Replay,
 * which spawns the coroutine and steps the clock whenever it waits. The port logs every command
 * and moves the same clock on by the time a command takes, so searches, retries and the time limit
 * of a call can be worked out exactly. Tests compare the final answer with the log of what was
 * sent.
 */
#include "Recordings/RecordingReplay.hpp"

#include "Mcp/McpJson.hpp"
#include "Platform/ManualClock.hpp"
#include "support/AsyncTestSupport.hpp"
#include "support/RecordingSamples.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Tovra::Bridge::Recordings {
namespace {

using namespace std::chrono_literals;
using Commands::CommandOutcome;
using Protocol::ErrorCode;
using Testing::RecordingSamples;

// Both ids are also written out in the expected JSON texts below, so a change here has to be made
// there too.
constexpr const char* PageId = "page_aaaaaaaaaaaaaaaa";
constexpr const char* Snap = "snap_aaaaaaaaaaaaaaaa";

// The page as the replay sees it: commands are kept in the order sent and answered at once from
// a table by kind; each one may take time on the manual clock, as a browser does.
class ScriptedPort final : public IReplayPort {
public:
    using Answer = std::function<CommandOutcome(const Protocol::IMessage& command)>;

    // By default a search finds one element and each action succeeds. CMD_REQUEST_HUMAN has no
    // default, so a test whose replay asks the user has to script it.
    explicit ScriptedPort(std::shared_ptr<Platform::ManualClock> clock) : clock_(std::move(clock)) {
        On("CMD_LOCATE", Found());
        for (const char* kind :
             {"CMD_NAVIGATE", "CMD_POINTER", "CMD_FILL", "CMD_SELECT_OPTION", "CMD_TYPE", "CMD_PRESS_KEY"}) {
            On(kind, Done());
        }
    }

    // Starts at the recording's own start address, where no navigation is needed; nullopt stands
    // for a page whose address is unknown. A scripted CMD_NAVIGATE does not change it.
    std::optional<std::string> Url = RecordingSamples::Start;
    // How long each command takes the browser.
    Platform::Clock::Duration Takes{0};

    // A later call for the same kind replaces the earlier answer, which is how tests override the
    // defaults.
    void On(const std::string& kind, Answer answer) { answers_[kind] = std::move(answer); }

    // "<KIND> <JSON less type and requestId>", with " (direct)" for a command that skipped the queue.
    [[nodiscard]] const std::vector<std::string>& Sent() const { return sent_; }
    // The space added to the kind makes the match cover the whole word, not just a prefix of a
    // longer kind.
    [[nodiscard]] std::size_t Count(std::string_view kind) const {
        std::size_t n = 0;
        for (const auto& line : sent_) n += line.starts_with(std::string(kind) + " ") ? 1 : 0;
        return n;
    }

    std::optional<std::string> PageUrl() const override { return Url; }
    // The deadline is ignored: tests see the time limit only through what the replay sends and
    // answers.
    boost::asio::awaitable<CommandOutcome> SendAsync(Protocol::IMessage command, SteadyTime) const override {
        co_return Reply(command, " (direct)");
    }
    // Shares one log with the direct path, so the order across both ways of sending can be
    // compared.
    boost::asio::awaitable<CommandOutcome> SendQueuedAsync(Protocol::IMessage command, SteadyTime) const override {
        co_return Reply(command, "");
    }

    // ---- Answers.
    static Answer Done() {
        // Carries an empty ActionResult, which also serves as a reply of the wrong type where a
        // search or a human answer is expected.
        return [](const Protocol::IMessage&) { return CommandOutcome::FromResult(Protocol::ActionResult{}); };
    }
    static Answer Failing(ErrorCode code) {
        return [code](const Protocol::IMessage&) {
            return CommandOutcome::FromError(Protocol::TovraError{code, "no"});
        };
    }
    // Only a single match carries a snapshot and a ref. With 0 or 2 matches they stay unset, as
    // there is no one element to act on.
    static CommandOutcome Located(std::int64_t matched, std::string url = RecordingSamples::Start) {
        Protocol::LocateResult result{.Url = std::move(url), .Matched = matched};
        if (matched == 1) {
            result.SnapshotId = Snap;
            result.Ref = "A7";
        }
        return CommandOutcome::FromResult(result);
    }
    static Answer Found(std::int64_t matched = 1, std::string url = RecordingSamples::Start) {
        // Captures by value because the answer is stored in the port and runs after this function
        // has returned.
        return [matched, url](const Protocol::IMessage&) { return Located(matched, url); };
    }
    static Answer Human(Protocol::HumanAnswer answer) {
        return [answer](const Protocol::IMessage&) {
            return CommandOutcome::FromResult(Protocol::HumanResult{.Answer = answer});
        };
    }

private:
    // The order matters: the command is logged and its time has passed before the answer runs. An
    // answer that reads Count or the clock therefore sees its own command included.
    CommandOutcome Reply(const Protocol::IMessage& command, const char* how) const {
        const auto kind = std::string(Protocol::TypeOf(command));
        sent_.push_back(kind + " " + Mcp::McpJson::WriteReply(command) + how);
        clock_->Advance(Takes);
        const auto answer = answers_.find(kind);
        // An unscripted kind fails the test but still yields an error outcome, so the replay can
        // end normally instead of using a missing entry.
        if (answer == answers_.end()) {
            ADD_FAILURE() << "no answer for " << kind;
            return CommandOutcome::FromError(Protocol::TovraError{ErrorCode::InternalError, "unscripted"});
        }
        return answer->second(command);
    }

    std::shared_ptr<Platform::ManualClock> clock_;
    std::map<std::string, Answer> answers_;
    // Mutable because the sending methods of the interface are const and still have to log.
    mutable std::vector<std::string> sent_;
};

class RecordingReplayTest : public ::testing::Test {
protected:
    // Runs one call, moving the clock on by the search's poll whenever the replay waits.
    ReplayAnswer Replay(const Protocol::Recording& recording, std::int32_t fromStep = 0,
                        std::map<std::string, std::string> inputs = {}) {
        // Takes whatever port holds at this moment. Tests put in a new ScriptedPort between calls
        // to drop old answers, log and Takes, while the clock runs on.
        auto call = Testing::Spawn(io, replay.RunAsync(recording, fromStep, std::move(inputs), port, PageId));
        Testing::RunUntilIdle(io);
        while (!call->Done) {
            // With no wake pending, moving the clock could not resume the coroutine, and this loop
            // would spin forever.
            if (clock->PendingWakes() == 0) {
                ADD_FAILURE() << "the replay neither ended nor waits";
                break;
            }
            clock->Advance(RecordingReplay::SearchPoll);
            // Adds up over all calls of a test, so a test that checks it after a second call
            // resets it first.
            ++polls;
            Testing::RunUntilIdle(io);
        }
        // An exception from the coroutine reaches the test here instead of looking like an empty
        // answer.
        if (call->Error) std::rethrow_exception(call->Error);
        return call->Value.value_or(ReplayAnswer{});
    }

    // The step is the zero-based index of the step that stopped. An error code goes only with the
    // reason "failed" in these tests.
    static ReplayAnswer stopped(std::int32_t step, std::int32_t steps, std::string reason,
                                std::optional<std::string> code = std::nullopt) {
        return ReplayAnswer{"stopped", step, steps, std::move(reason), std::move(code)};
    }

    boost::asio::io_context io;
    // Declared before port and replay, whose initializers use it; all three have to share one
    // clock for the timings to hold.
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>(clock);
    RecordingReplay replay{clock};
    int polls = 0;
};

// The search skips the queue, while the click below goes through it and has no "(direct)" mark.
// The click's snapshot and ref are those that Located hands out.
const std::string Locate =
    R"(CMD_LOCATE {"pageId":"page_aaaaaaaaaaaaaaaa","role":"button","name":"Send","path":["form"]} (direct))";
const std::string Click =
    R"(CMD_POINTER {"pageId":"page_aaaaaaaaaaaaaaaa","action":"click","snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A7"})";

TEST_F(RecordingReplayTest, ClicksTheOneElementFoundWithoutNavigatingWhenThePageIsAtTheStart) {
    // Query and fragment do not count when the page is compared with the start, so no CMD_NAVIGATE
    // is expected.
    port->Url = std::string(RecordingSamples::Start) + "?next=1#top";
    const auto answer = Replay(RecordingSamples::Of({RecordingSamples::Click("Send")}));
    EXPECT_EQ(answer, (ReplayAnswer{"done", 1, 1}));
    EXPECT_EQ(port->Sent(), (std::vector<std::string>{Locate, Click}));
}

TEST_F(RecordingReplayTest, TheFirstCallOpensTheStartAddressWhenThePageIsElsewhereOrUnknown) {
    const std::string navigate =
        R"(CMD_NAVIGATE {"pageId":"page_aaaaaaaaaaaaaaaa","action":"url","url":"https://shop.example/login"})";
    for (const std::optional<std::string>& url :
         {std::optional<std::string>("https://shop.example/cart"), std::optional<std::string>()}) {
        // The port still reports the old address after navigating; the replay goes on because the
        // search result carries the start address.
        port = std::make_shared<ScriptedPort>(clock);
        port->Url = url;
        EXPECT_EQ(Replay(RecordingSamples::Of({RecordingSamples::Click("Send")})), (ReplayAnswer{"done", 1, 1}));
        EXPECT_EQ(port->Sent(), (std::vector<std::string>{navigate, Locate, Click}));
    }
    // Reuses the last port, whose address is unknown, so navigation is tried. Its failure stops
    // the call at step 0 with the browser's code, before any search.
    port->On("CMD_NAVIGATE", ScriptedPort::Failing(ErrorCode::NavigationFailed));
    EXPECT_EQ(Replay(RecordingSamples::Of({RecordingSamples::Click("Send")})),
              stopped(0, 1, "failed", "NAVIGATION_FAILED"));
}

TEST_F(RecordingReplayTest, WhetherTheStartIsNeeded) {
    struct Case {
        const char* Start;
        std::optional<std::string> Page;
        bool Needed;
    };
    // The page address is cut at the first ? or #, so "#a?b" goes as a whole, and letter case in
    // the path counts. A start without a slash after its host, or about:blank, asks for no
    // navigation in these rows, whereas a slash missing on the page side makes the addresses
    // differ.
    const Case cases[] = {
        {"https://shop.example/login", "https://shop.example/login?x=1", false},
        {"https://shop.example/login", "https://shop.example/login#a?b", false},
        {"https://shop.example/login", "https://shop.example/Login", true},
        {"https://shop.example/login", std::nullopt, true},
        {"https://shop.example", "about:blank", false},
        {"about:blank", "https://shop.example/", false},
        {"https://shop.example/", "https://shop.example", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecordingReplay::StartNeeded(c.Start, c.Page), c.Needed) << c.Start << " at " << c.Page.value_or("?");
    }
}

TEST_F(RecordingReplayTest, ALaterCallNeverNavigatesAndStopsWhenThePageIsOnAnotherSite) {
    port->Url = "https://elsewhere.example/";
    port->On("CMD_LOCATE", ScriptedPort::Found(1, "https://elsewhere.example/"));
    std::vector<Protocol::RecordingStep> steps(4, RecordingSamples::Click("Send"));
    // Starting at index 3 means no navigation even though the page is elsewhere. The search does
    // find a match, but on another site, so nothing is clicked.
    EXPECT_EQ(Replay(RecordingSamples::Of(steps), 3), stopped(3, 4, "pageChanged"));
    EXPECT_EQ(
        port->Sent(),
        (std::vector<std::string>{
            R"(CMD_LOCATE {"pageId":"page_aaaaaaaaaaaaaaaa","role":"button","name":"Send","path":["form"]} (direct))"}));
}

TEST_F(RecordingReplayTest, LocateOutcomes) {
    struct Case {
        const char* What;
        ScriptedPort::Answer Locate;
        ReplayAnswer Expected;
    };
    // The match elsewhere differs from the start only in its scheme, http for https, and that is
    // enough for pageChanged. The last two rows are replies the replay cannot act on: a result of
    // another type, and one match with no ref to click.
    const Case cases[] = {
        {"two matches", ScriptedPort::Found(2), stopped(0, 1, "ambiguous")},
        {"a match elsewhere", ScriptedPort::Found(1, "http://shop.example/login"), stopped(0, 1, "pageChanged")},
        {"a failed search", ScriptedPort::Failing(ErrorCode::PageNotFound), stopped(0, 1, "failed", "PAGE_NOT_FOUND")},
        {"another reply", ScriptedPort::Done(), stopped(0, 1, "failed", "INTERNAL_ERROR")},
        {"one match without a ref",
         [](const Protocol::IMessage&) {
             return CommandOutcome::FromResult(Protocol::LocateResult{.Url = RecordingSamples::Start, .Matched = 1});
         },
         stopped(0, 1, "failed", "INTERNAL_ERROR")},
    };
    for (const auto& c : cases) {
        port = std::make_shared<ScriptedPort>(clock);
        port->On("CMD_LOCATE", c.Locate);
        EXPECT_EQ(Replay(RecordingSamples::Of({RecordingSamples::Click("Send")})), c.Expected) << c.What;
        // Whatever the reason, a search without one usable match must never lead to a click.
        EXPECT_EQ(port->Count("CMD_POINTER"), 0u) << c.What;
    }
}

TEST_F(RecordingReplayTest, AnElementThatShowsUpLateIsFoundAndOneThatNeverDoesIsNotFoundAfterTenSeconds) {
    const auto start = clock->Now();
    // Commands take no time here, so only polls move the clock: 4 s at 0.5 s each make 8 waits and
    // 9 searches.
    port->On("CMD_LOCATE",
             [&](const Protocol::IMessage&) { return ScriptedPort::Located(clock->Now() - start >= 4s ? 1 : 0); });
    EXPECT_EQ(Replay(RecordingSamples::Of({RecordingSamples::Click("Send")})), (ReplayAnswer{"done", 1, 1}));
    EXPECT_EQ(port->Count("CMD_LOCATE"), 9u) << "searched at 0, 0.5, ... 4 s";
    EXPECT_EQ(port->Count("CMD_POINTER"), 1u);

    port = std::make_shared<ScriptedPort>(clock);
    port->On("CMD_LOCATE", ScriptedPort::Found(0));
    // Clears the 8 polls of the first call; the 10 s search then takes 20 waits between 21
    // searches.
    polls = 0;
    EXPECT_EQ(Replay(RecordingSamples::Of({RecordingSamples::Click("Send")})), stopped(0, 1, "notFound"));
    EXPECT_EQ(port->Count("CMD_LOCATE"), 21u) << "searched at 0, 0.5, ... 10 s";
    EXPECT_EQ(polls, 20);
}

TEST_F(RecordingReplayTest, APageWithoutAnOriginAndNothingOnItIsWaitedFor) {
    int searches = 0;
    // A blank page has no site to compare, so with 0 matches it counts as still loading, not as
    // pageChanged. The third search finds the element on the start page.
    port->On("CMD_LOCATE", [&](const Protocol::IMessage&) {
        return ++searches < 3 ? ScriptedPort::Located(0, "about:blank") : ScriptedPort::Located(1);
    });
    EXPECT_EQ(Replay(RecordingSamples::Of({RecordingSamples::Click("Send")})), (ReplayAnswer{"done", 1, 1}));
    EXPECT_EQ(searches, 3);
}

TEST_F(RecordingReplayTest, AStaleElementIsSearchedForOnceMore) {
    int clicks = 0;
    // Only the first click is refused as stale, so the log must show a full second round of search
    // and click.
    port->On("CMD_POINTER", [&](const Protocol::IMessage& command) {
        return ++clicks == 1 ? ScriptedPort::Failing(ErrorCode::StaleReference)(command)
                             : ScriptedPort::Done()(command);
    });
    EXPECT_EQ(Replay(RecordingSamples::Of({RecordingSamples::Click("Send")})), (ReplayAnswer{"done", 1, 1}));
    EXPECT_EQ(port->Sent(), (std::vector<std::string>{Locate, Click, Locate, Click}));

    port = std::make_shared<ScriptedPort>(clock);
    // Always stale: the step gets one second try and then fails with the browser's code, after two
    // searches and two clicks.
    port->On("CMD_POINTER", ScriptedPort::Failing(ErrorCode::StaleReference));
    EXPECT_EQ(Replay(RecordingSamples::Of({RecordingSamples::Click("Send")})),
              stopped(0, 1, "failed", "STALE_REFERENCE"));
    EXPECT_EQ(port->Count("CMD_LOCATE"), 2u);
    EXPECT_EQ(port->Count("CMD_POINTER"), 2u);

    port = std::make_shared<ScriptedPort>(clock);
    port->On("CMD_POINTER", ScriptedPort::Failing(ErrorCode::ElementNotFound));
    EXPECT_EQ(Replay(RecordingSamples::Of({RecordingSamples::Click("Send")})),
              stopped(0, 1, "failed", "ELEMENT_NOT_FOUND"));
    EXPECT_EQ(port->Count("CMD_LOCATE"), 1u) << "only a stale element is searched for again";
}

TEST_F(RecordingReplayTest, ActsByTheKindOfTheStep) {
    using Protocol::RecordingModifier;
    const auto recording = RecordingSamples::Of(
        {RecordingSamples::Fill("Email"), RecordingSamples::Select("Size", "Large"),
         RecordingSamples::Press("Search", Protocol::RecordingKey::Enter,
                                 std::vector{RecordingModifier::Ctrl, RecordingModifier::Shift}),
         RecordingSamples::Press("Search", Protocol::RecordingKey::Tab), RecordingSamples::Unresolved()});
    // The value for Email is passed in, so the user is not asked. The first four steps run, and
    // the call stops at index 4, the unresolved one.
    EXPECT_EQ(Replay(recording, 0, {{"Email", "me@shop.example"}}), stopped(4, 5, "unresolved"));
    const std::string target = R"("snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A7")";
    const std::string page = R"({"pageId":"page_aaaaaaaaaaaaaaaa",)";
    std::vector<std::string> acts;
    for (const auto& line : port->Sent()) {
        if (!line.starts_with("CMD_LOCATE")) acts.push_back(line);
    }
    // CMD_PRESS_KEY names no element, so each press is preceded by a CMD_TYPE with empty text that
    // focuses the target. Ctrl and Shift are sent together as the number 10 in a chord, while Tab
    // without modifiers goes as a plain key.
    EXPECT_EQ(acts, (std::vector<std::string>{
                        "CMD_FILL " + page + target + R"(,"value":"me@shop.example"})",
                        "CMD_SELECT_OPTION " + page + target + R"(,"label":"Large"})",
                        "CMD_TYPE " + page + R"("text":"","delayMs":0,)" + target + "}",
                        "CMD_PRESS_KEY " + page + R"("chord":{"code":"Enter","modifiers":10}})",
                        "CMD_TYPE " + page + R"("text":"","delayMs":0,)" + target + "}",
                        "CMD_PRESS_KEY " + page + R"("key":"tab"})",
                    }));
    EXPECT_EQ(port->Count("CMD_LOCATE"), 4u) << "an unresolved step is not searched for";
}

TEST_F(RecordingReplayTest, AValueNotGivenIsAskedOfTheUser) {
    const auto recording = RecordingSamples::Of({RecordingSamples::Click("Send"), RecordingSamples::Fill("Email")});
    // Search, click, search and focus take 4 s of a 25 s call, which leaves the 21000 ms expected
    // as the timeout below.
    port->Takes = 1s;
    port->On("CMD_REQUEST_HUMAN", ScriptedPort::Human(Protocol::HumanAnswer::Done));
    EXPECT_EQ(Replay(recording), (ReplayAnswer{"done", 2, 2}));
    const auto& sent = port->Sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[3].substr(0, 9), "CMD_TYPE ") << "the field is focused first";
    // Four commands of a second each went before: 21 s of the call are left.
    EXPECT_EQ(sent[4],
              "CMD_REQUEST_HUMAN {\"pageId\":\"page_aaaaaaaaaaaaaaaa\",\"reason\":\"H\xC3\xA3y \xC4\x91i\xE1\xBB\x81n "
              "\\\"Email\\\" r\xE1\xBB\x93i b\xE1\xBA\xA5m Xong\",\"timeoutMs\":21000}");

    struct Case {
        Protocol::HumanAnswer Answer;
        ReplayAnswer Expected;
    };
    // Both answers stop at the fill step, index 1, but with different reasons, so a caller can
    // tell a refusal from a user who has not finished.
    for (const auto& c : {Case{Protocol::HumanAnswer::Declined, stopped(1, 2, "inputDeclined")},
                          Case{Protocol::HumanAnswer::Waiting, stopped(1, 2, "inputWaiting")}}) {
        port = std::make_shared<ScriptedPort>(clock);
        port->On("CMD_REQUEST_HUMAN", ScriptedPort::Human(c.Answer));
        EXPECT_EQ(Replay(recording), c.Expected);
        EXPECT_EQ(port->Count("CMD_TYPE"), 1u);
    }
    // Called again at the waiting step: asked again, without focusing the field anew.
    port = std::make_shared<ScriptedPort>(clock);
    port->On("CMD_REQUEST_HUMAN", ScriptedPort::Human(Protocol::HumanAnswer::Done));
    // Passes the index that the inputWaiting answer reported, which is how a caller resumes.
    EXPECT_EQ(Replay(recording, 1), (ReplayAnswer{"done", 2, 2}));
    EXPECT_EQ(port->Count("CMD_TYPE"), 0u);
    EXPECT_EQ(port->Count("CMD_REQUEST_HUMAN"), 1u);

    port = std::make_shared<ScriptedPort>(clock);
    // An ActionResult is not a human answer, so the step fails instead of passing as filled in.
    port->On("CMD_REQUEST_HUMAN", ScriptedPort::Done());
    EXPECT_EQ(Replay(recording), stopped(1, 2, "failed", "INTERNAL_ERROR"));
}

TEST_F(RecordingReplayTest, TheUserIsAskedOnlyWithTenSecondsLeft) {
    // Each command takes 2 s: the fill step's field is found with 11 s left and focused with 9 s left.
    port->Takes = 2s;
    const auto recording = RecordingSamples::Of({RecordingSamples::Click("Send"), RecordingSamples::Click("Send"),
                                                 RecordingSamples::Click("Send"), RecordingSamples::Fill("Email")});
    port->On("CMD_REQUEST_HUMAN", ScriptedPort::Human(Protocol::HumanAnswer::Done));
    // Three clicks use 12 s, the field's search and focus 4 s more. The 9 s left are too few to
    // ask, so the answer is "more" at index 3, where the next call starts with fresh time.
    EXPECT_EQ(Replay(recording), (ReplayAnswer{"more", 3, 4}));
    EXPECT_EQ(port->Count("CMD_TYPE"), 1u);
    EXPECT_EQ(port->Count("CMD_REQUEST_HUMAN"), 0u);

    // With less than 10 s left at the step itself, not even the focus is sent.
    port = std::make_shared<ScriptedPort>(clock);
    port->Takes = 4s;
    // Two clicks at 4 s a command use 16 s, so the fill step begins with 9 s left.
    EXPECT_EQ(Replay(RecordingSamples::Of(
                  {RecordingSamples::Click("Send"), RecordingSamples::Click("Send"), RecordingSamples::Fill("Email")})),
              (ReplayAnswer{"more", 2, 3}));
    EXPECT_EQ(port->Count("CMD_TYPE"), 0u);
}

TEST_F(RecordingReplayTest, ALongRecordingAnswersMoreAndTheNextCallGoesOnThere) {
    port->Takes = 300ms;
    const auto recording =
        RecordingSamples::Of(std::vector<Protocol::RecordingStep>(40, RecordingSamples::Click("Send")));
    // Two commands of 0.3 s per step: 39 steps end at 23.4 s, the 40th would start with 1.6 s left.
    EXPECT_EQ(Replay(recording), (ReplayAnswer{"more", 39, 40}));
    EXPECT_EQ(port->Count("CMD_POINTER"), 39u);
    // The second call has its own time limit and runs the last step alone; "done" reports the step
    // count, one past the last index. The log is kept, so Count covers both calls.
    EXPECT_EQ(Replay(recording, 39), (ReplayAnswer{"done", 40, 40}));
    EXPECT_EQ(port->Count("CMD_POINTER"), 40u);
    EXPECT_EQ(port->Count("CMD_NAVIGATE"), 0u);
}

TEST_F(RecordingReplayTest, ASearchThatRunsIntoTheEndOfTheCallAnswersMoreAtItsStep) {
    port->Takes = 2s;
    port->On("CMD_LOCATE",
             [&](const Protocol::IMessage&) { return ScriptedPort::Located(port->Count("CMD_LOCATE") > 4 ? 0 : 1); });
    const auto recording =
        RecordingSamples::Of(std::vector<Protocol::RecordingStep>(8, RecordingSamples::Click("Send")));
    // Four steps of 4 s; the fifth searches at 16, 18.5 and 21 s and ends at 23 s with 2 s left.
    EXPECT_EQ(Replay(recording), (ReplayAnswer{"more", 4, 8}));
    EXPECT_EQ(port->Count("CMD_LOCATE"), 7u);
    // Three searches at the fifth step have two waits between them; no wait follows the last, as
    // the time is up.
    EXPECT_EQ(polls, 2);
}

} // namespace
} // namespace Tovra::Bridge::Recordings
