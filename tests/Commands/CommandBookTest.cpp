/*
 * Takes commands through their whole life in a CommandBook: waiting for a link, sent, parked after
 * a close, resent, and then answered, given up, lost or cancelled. A command goes in through
 * Admit, which spawns RunAsync and runs the io_context until it is idle. The test then plays the
 * browser with LinkReady, TryComplete and LinkClosed, and reads the outcome from the spawned task.
 * Time is a ManualClock, so a time-out needs the clock moved and then the io_context run, in that
 * order. The final test leaves this one-thread set-up and shares a book between real threads.
 */
#include "Commands/CommandBook.hpp"

#include "Async/Cancelled.hpp"
#include "support/FakeCommandLink.hpp"
#include "Platform/ManualClock.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "support/AsyncTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Tovra::Bridge::Commands {
namespace {

using namespace std::chrono_literals;
using Protocol::ErrorCode;
using Testing::FakeCommandLink;
using Testing::RunUntilIdle;
using Testing::Spawn;
using Testing::Spawned;
using Outcome = std::shared_ptr<Spawned<CommandOutcome>>;

constexpr const char* Browser = "chrome-abcdefgh";
// A second browser, used to show that an answer is matched on the browser as well as on the
// request id.
constexpr const char* OtherBrowser = "edge-abcdefgh";
constexpr const char* Page = "page_aaaaaaaaaaaaaaaa";

// These builders share one signature so that a ResendCase can hold any of them as a function. The
// snapshot plays the read in these tests, and the pointer plays the action that must not run twice
// by accident.
Protocol::IMessage snapshot(const std::string& id) { return Protocol::CmdSnapshot{.RequestId = id, .PageId = Page}; }
Protocol::IMessage pointer(const std::string& id) { return Protocol::CmdPointer{.RequestId = id, .PageId = Page}; }
Protocol::IMessage drag(const std::string& id) { return Protocol::CmdDrag{.RequestId = id, .PageId = Page}; }
// A screenshot of one element: its snapshotId member needs protocol 8.
Protocol::IMessage elementShot(const std::string& id) {
    return Protocol::CmdScreenshot{.RequestId = id, .PageId = Page, .SnapshotId = "snap_aaaaaaaaaaaaaaaa", .Ref = "A1"};
}
Protocol::IMessage snapshotResult(const std::string& id) { return Protocol::SnapshotResult{.RequestId = id}; }
Protocol::IMessage actionResult(const std::string& id) { return Protocol::ActionResult{.RequestId = id}; }
Protocol::IMessage screenshotResult(const std::string& id) { return Protocol::ScreenshotResult{.RequestId = id}; }

// The epoch decides whether an action already sent may be sent again on another link. With the
// default of no epoch, a sent action is lost when its link closes, while a read may still be
// resent.
std::shared_ptr<Testing::FakeCommandLink> link(std::int64_t protocol, std::optional<std::string> epoch = std::nullopt,
                                               std::string extensionId = Testing::FakeCommandLink::LocalExtension) {
    return std::make_shared<Testing::FakeCommandLink>(protocol, std::move(epoch), std::move(extensionId));
}

// Everything here runs on the test's own thread, and only inside RunUntilIdle. Between two such
// calls the coroutines stand still, which lets a test place an answer or a close at an exact
// point.
class CommandBookTest : public ::testing::Test {
protected:
    struct Admission {
        Protocol::IMessage Command;
        std::shared_ptr<Testing::FakeCommandLink> Link;
        // Shorter than the default deadline, so a command ends by its time-out unless a test
        // narrows DeadlineIn or closes the link.
        std::chrono::nanoseconds Timeout = 15s;
        // Counted from the clock's time at admission. Admit turns it into the absolute deadline
        // that RunAsync takes.
        std::chrono::nanoseconds DeadlineIn = 45s;
        Registry::RelayScope Relay;
        std::string BrowserId = Browser;
    };

    // The request id and the effectful flag are read from the message itself, so a test cannot
    // pass values that contradict its command. Because the io_context has been run until idle, a
    // command for a ready link has already gone out when this returns.
    Outcome Admit(Admission admission) {
        const auto kind = Protocol::TypeOf(admission.Command);
        const bool effectful = Protocol::ProtocolInfo::ActionCommandTypes().contains(kind);
        const auto requestId = std::visit(
            [](const auto& m) -> std::string {
                // The visitor is compiled for each message kind in the variant, also for those
                // without a RequestId, so the member must be tested for at compile time.
                if constexpr (requires { m.RequestId; })
                    return m.RequestId;
                else
                    return {};
            },
            admission.Command);
        auto outcome =
            Spawn(io, book->RunAsync(admission.BrowserId, admission.Link, admission.Command, requestId, effectful,
                                     admission.Timeout, clock->Now() + admission.DeadlineIn, admission.Relay));
        RunUntilIdle(io);
        return outcome;
    }

    // Moving the clock only makes timers due. The waiting coroutine notices when the io_context
    // runs, so both steps belong together except where a test wants to act between them.
    void Advance(std::chrono::nanoseconds by) {
        clock->Advance(by);
        RunUntilIdle(io);
    }

    // The reference points into the outcome, so the caller must keep that outcome alive while
    // using it.
    static const Protocol::TovraError& ErrorOf(const Outcome& outcome) {
        EXPECT_TRUE(outcome->Done);
        if (outcome->Error) {
            // A task that ended by an exception is rethrown here, so the test reports the real
            // cause and not just a missing value.
            std::rethrow_exception(outcome->Error);
        }
        EXPECT_TRUE(outcome->Value && outcome->Value->Error);
        return *outcome->Value->Error;
    }

    // Declared first and therefore destroyed last, after the book and the clock.
    boost::asio::io_context io;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    // Must stay below the clock: members are initialised in the order of declaration, and the book
    // is given the clock when it is built.
    std::shared_ptr<CommandBook> book = std::make_shared<CommandBook>(clock);
};

// The first two commands wait in the book until the link is ready. They must then go out ahead of
// the third, which is admitted afterwards.
TEST_F(CommandBookTest, CommandsLeaveALinkInAdmissionOrder) {
    auto l1 = link(4);
    auto a = Admit({.Command = snapshot("req_a"), .Link = l1});
    auto b = Admit({.Command = pointer("req_b"), .Link = l1});
    EXPECT_TRUE(l1->Sent().empty()) << "nothing goes out before READY";

    book->LinkReady(Browser, l1);
    auto c = Admit({.Command = snapshot("req_c"), .Link = l1});
    EXPECT_EQ(l1->Sent(), (std::vector<std::string>{"CMD_SNAPSHOT req_a", "CMD_POINTER req_b", "CMD_SNAPSHOT req_c"}));

    // The middle command is answered first, which shows that answers are matched by request id and
    // not by the order of sending.
    EXPECT_TRUE(book->TryComplete(Browser, actionResult("req_b")));
    RunUntilIdle(io);
    ASSERT_TRUE(b->Value);
    EXPECT_EQ(b->Value->Result, actionResult("req_b"));
    EXPECT_FALSE(a->Done);
    EXPECT_FALSE(c->Done);
    // Of three admitted commands only req_b has left the book, so req_a and req_c remain.
    EXPECT_EQ(book->PendingCount(), 2u);
}

TEST_F(CommandBookTest, AnswersCompleteOnlyTheirOwnBrowsersCommandOfTheRightKind) {
    auto l1 = link(4);
    book->LinkReady(Browser, l1);
    auto shot = Admit({.Command = snapshot("req_s"), .Link = l1});

    // None of these four attempts may use up the entry. The right answer further down still has to
    // find req_s waiting.
    EXPECT_FALSE(book->TryComplete(Browser, Protocol::TextResult{.RequestId = "req_s"})) << "wrong kind";
    EXPECT_FALSE(book->TryComplete(OtherBrowser, snapshotResult("req_s"))) << "another browser";
    EXPECT_FALSE(book->TryComplete(Browser, snapshotResult("req_unknown")));
    EXPECT_FALSE(book->TryComplete(Browser, Protocol::Ping{})) << "not an answer";
    RunUntilIdle(io);
    EXPECT_FALSE(shot->Done);

    EXPECT_TRUE(book->TryComplete(Browser, snapshotResult("req_s")));
    // The waiter has not run since the first answer, so the entry has to leave the book as soon as
    // an answer is taken, not when the coroutine resumes.
    EXPECT_FALSE(book->TryComplete(Browser, snapshotResult("req_s"))) << "answered once";
    RunUntilIdle(io);
    EXPECT_EQ(shot->Value->Result, snapshotResult("req_s"));
}

TEST_F(CommandBookTest, CommandErrorsCompleteAnyKindAndADaemonOnlyCodeBecomesAnInternalError) {
    auto l1 = link(4);
    book->LinkReady(Browser, l1);
    auto plain = Admit({.Command = snapshot("req_p"), .Link = l1});
    auto quota = Admit({.Command = pointer("req_q"), .Link = l1});

    Protocol::TovraError notFound{.Code = ErrorCode::ElementNotFound, .Message = "gone", .Recoverable = true};
    // A CommandError fits a command of any kind, here a snapshot, and an ordinary code such as
    // ElementNotFound reaches the caller unchanged.
    EXPECT_TRUE(book->TryComplete(Browser, Protocol::CommandError{.RequestId = "req_p", .Error = notFound}));
    // QuotaExceeded is a code the bridge gives itself, so it is not passed on when it comes from
    // an extension. Each optional field is filled in to show which of them survive the
    // replacement.
    Protocol::TovraError passedOff{.Code = ErrorCode::QuotaExceeded,
                                   .Message = "quota",
                                   .Recoverable = true,
                                   .SuggestedAction = "retry_later",
                                   .ActionDispatched = true};
    EXPECT_TRUE(book->TryComplete(Browser, Protocol::CommandError{.RequestId = "req_q", .Error = passedOff}));
    RunUntilIdle(io);

    EXPECT_EQ(ErrorOf(plain), notFound);
    // Code, message and Recoverable are replaced and the suggested action is dropped. Only
    // ActionDispatched = true is kept, since the caller still has to know that the action may have
    // had an effect.
    const Protocol::TovraError expected{.Code = ErrorCode::InternalError,
                                        .Message = "The extension answered with an error only the bridge gives.",
                                        .Recoverable = false,
                                        .ActionDispatched = true};
    EXPECT_EQ(ErrorOf(quota), expected);
}

// Each row is checked one nanosecond before its limit and again exactly at it, so both giving up
// early and giving up late would fail.
TEST_F(CommandBookTest, GivesUpWithTheFixedTextsAtTheTimeOutOrTheEarlierDeadline) {
    struct Case {
        const char* Name;
        Protocol::IMessage Command;
        // True makes the link ready before admission, so the command is sent at once. False leaves
        // it queued until it is given up.
        bool Ready;
        std::chrono::nanoseconds DeadlineIn;
        // The smaller of the 15 s time-out and DeadlineIn: 15 s for a deadline of 45 s, and 6 s
        // for a deadline of 6 s.
        std::chrono::nanoseconds GiveUpAfter;
        Protocol::TovraError Expected;
    };
    // The outcome depends on whether the command was sent and on whether it is an action. A queued
    // action reports ActionDispatched false, because it certainly never left. A sent action
    // becomes OutcomeUnknown and leaves the flag unset, because nobody can tell whether it ran.
    // Reads leave the flag unset in both states.
    const Case cases[] = {
        {"queued snapshot",
         snapshot("req_1"),
         false,
         45s,
         15s,
         {.Code = ErrorCode::CommandTimeout,
          .Message = "The browser did not become ready in time; nothing was sent.",
          .Recoverable = true,
          .SuggestedAction = "retry"}},
        {"queued pointer",
         pointer("req_2"),
         false,
         45s,
         15s,
         {.Code = ErrorCode::CommandTimeout,
          .Message = "The browser did not become ready in time; nothing was sent.",
          .Recoverable = true,
          .SuggestedAction = "retry",
          .ActionDispatched = false}},
        {"sent snapshot",
         snapshot("req_3"),
         true,
         45s,
         15s,
         {.Code = ErrorCode::CommandTimeout,
          .Message = "The browser did not answer in time.",
          .Recoverable = true,
          .SuggestedAction = "retry"}},
        {"sent pointer",
         pointer("req_4"),
         true,
         45s,
         15s,
         {.Code = ErrorCode::OutcomeUnknown,
          .Message =
              "The browser did not answer in time; the action may have run. Call page_snapshot to check before trying again.",
          .Recoverable = true,
          .SuggestedAction = "take_snapshot"}},
        {"deadline first",
         snapshot("req_5"),
         true,
         6s,
         6s,
         {.Code = ErrorCode::CommandTimeout,
          .Message = "The browser did not answer in time.",
          .Recoverable = true,
          .SuggestedAction = "retry"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The rounds share one book and one running clock, so each takes a link of its own. The
        // clock need not be reset, since limits count from the moment of admission.
        auto l1 = link(4);
        if (c.Ready) {
            book->LinkReady(Browser, l1);
        }
        auto outcome = Admit({.Command = c.Command, .Link = l1, .DeadlineIn = c.DeadlineIn});
        Advance(c.GiveUpAfter - 1ns);
        EXPECT_FALSE(outcome->Done);
        Advance(1ns);
        EXPECT_EQ(ErrorOf(outcome), c.Expected);
        // Given up means gone: a late answer completes nothing, and a late READY sends nothing.
        EXPECT_FALSE(book->TryComplete(Browser, snapshotResult(std::visit(
                                                    [](const auto& m) -> std::string {
                                                        if constexpr (requires { m.RequestId; })
                                                            return m.RequestId;
                                                        else
                                                            return {};
                                                    },
                                                    c.Command))));
        // A ready row has already sent its one command and a queued row has sent none, so the test
        // compares with the count before and does not expect an empty list.
        const auto sentBefore = l1->Sent().size();
        book->LinkReady(Browser, l1);
        RunUntilIdle(io);
        EXPECT_EQ(l1->Sent().size(), sentBefore);
        // Closes this round's link, so that the next round starts with no live link for the same
        // browser.
        book->LinkClosed(Browser, l1);
    }
    EXPECT_EQ(book->PendingCount(), 0u);
}

// A default record of the link group with the given discriminator, carrying `requestId`.
template <std::size_t... I>
Protocol::IMessage recordOf(std::string_view type, const std::string& requestId, std::index_sequence<I...>) {
    // Turns a type name known only at run time into a message. The fold compares the name with the
    // Type of each alternative in the variant and builds the one that matches by its index.
    std::optional<Protocol::IMessage> found;
    ((std::variant_alternative_t<I, Protocol::IMessage::Variant>::Type == type
          ? (void)found.emplace(std::in_place_index<I>)
          : (void)0),
     ...);
    // A misspelt name in a test table stops the test here, where it would otherwise be hard to
    // trace.
    if (!found) {
        throw std::invalid_argument(std::string(type));
    }
    std::visit(
        [&](auto& record) {
            // Kinds without a RequestId member stay default-built. The compile-time test is needed
            // because the visitor is instantiated for them too.
            if constexpr (requires { record.RequestId; }) record.RequestId = requestId;
        },
        *found);
    return *found;
}
// Supplies the indexes of the whole variant, so a message kind added to it is found here without
// an edit.
Protocol::IMessage recordOf(std::string_view type, const std::string& requestId) {
    return recordOf(type, requestId, std::make_index_sequence<std::variant_size_v<Protocol::IMessage::Variant>>());
}

TEST_F(CommandBookTest, EachCommandKindIsCompletedByItsOwnResultKind) {
    // Command kind and the one result kind that completes it. Several commands may share a result,
    // as the three with OVERRIDES_RESULT do, so the mapping cannot be turned round.
    const std::pair<const char*, const char*> table[] = {
        {"CMD_SNAPSHOT", "SNAPSHOT_RESULT"},
        {"CMD_GET_TEXT", "TEXT_RESULT"},
        {"CMD_SCREENSHOT", "SCREENSHOT_RESULT"},
        {"CMD_WAIT", "WAIT_RESULT"},
        {"CMD_POINTER", "ACTION_RESULT"},
        {"CMD_FILL", "ACTION_RESULT"},
        {"CMD_SELECT_OPTION", "ACTION_RESULT"},
        {"CMD_TYPE", "ACTION_RESULT"},
        {"CMD_PRESS_KEY", "ACTION_RESULT"},
        {"CMD_SCROLL", "ACTION_RESULT"},
        {"CMD_NAVIGATE", "ACTION_RESULT"},
        {"CMD_OPEN_PAGE", "ACTION_RESULT"},
        {"CMD_TAB", "ACTION_RESULT"},
        {"CMD_HANDLE_DIALOG", "ACTION_RESULT"},
        {"CMD_DRAG", "ACTION_RESULT"},
        {"CMD_UPLOAD", "ACTION_RESULT"},
        {"CMD_RESIZE", "ACTION_RESULT"},
        {"CMD_CONSOLE", "CONSOLE_RESULT"},
        {"CMD_NETWORK_RECORD", "NETWORK_RECORD_RESULT"},
        {"CMD_NETWORK_LIST", "NETWORK_LIST_RESULT"},
        {"CMD_NETWORK_GET", "NETWORK_REQUEST_RESULT"},
        {"CMD_EVALUATE", "EVALUATE_RESULT"},
        {"CMD_FILL_FORM", "FILL_FORM_RESULT"},
        {"CMD_WAIT_CONDITION", "CONDITION_RESULT"},
        {"CMD_DOWNLOADS", "DOWNLOADS_RESULT"},
        {"CMD_WAIT_DOWNLOAD", "DOWNLOAD_WAIT_RESULT"},
        {"CMD_EMULATE", "OVERRIDES_RESULT"},
        {"CMD_NETWORK_RULES", "OVERRIDES_RESULT"},
        {"CMD_OVERRIDES", "OVERRIDES_RESULT"},
        {"CMD_REQUEST_HUMAN", "HUMAN_RESULT"},
        {"CMD_SITE_TOOLS", "SITE_TOOLS_RESULT"},
        {"CMD_CALL_SITE_TOOL", "SITE_TOOL_RESULT"},
        {"CMD_LOCATE", "LOCATE_RESULT"},
    };
    auto l1 = link(19);
    book->LinkReady(Browser, l1);
    int n = 0;
    for (const auto& [command, result] : table) {
        SCOPED_TRACE(command);
        EXPECT_EQ(CommandBook::ResultTypeOf(command), result);
        // A new id for each row, starting at req_1, keeps a row that fails from disturbing the
        // ones after it.
        const auto id = "req_" + std::to_string(++n);
        auto outcome = Admit({.Command = recordOf(command, id), .Link = l1});
        // An answer of another kind (ACTION_RESULT or SNAPSHOT_RESULT) leaves it waiting.
        const auto other = std::string_view(result) == "ACTION_RESULT" ? "SNAPSHOT_RESULT" : "ACTION_RESULT";
        // The same id with the wrong kind must be turned down without removing the entry, or the
        // right answer on the next line would find nothing.
        EXPECT_FALSE(book->TryComplete(Browser, recordOf(other, id)));
        EXPECT_TRUE(book->TryComplete(Browser, recordOf(result, id)));
        RunUntilIdle(io);
        // Stops the test before the value is read, since a command that was never completed has
        // none.
        ASSERT_TRUE(outcome->Value);
        EXPECT_EQ(outcome->Value->Result, recordOf(result, id));
    }
    EXPECT_EQ(book->PendingCount(), 0u);
}

TEST_F(CommandBookTest, AnAnswerAndTheGiveUpRaceAndWhicheverTakesTheLockFirstWins) {
    auto l1 = link(4);
    book->LinkReady(Browser, l1);

    // The timer has fired but the waiter has not yet run: the answer still wins.
    auto answered = Admit({.Command = snapshot("req_win"), .Link = l1});
    // Moves the clock without running the io_context, unlike the fixture's Advance. The timer is
    // due, but the waiter has not yet taken its entry out of the book, so the answer below still
    // finds it.
    clock->Advance(15s);
    EXPECT_TRUE(book->TryComplete(Browser, snapshotResult("req_win")));
    RunUntilIdle(io);
    EXPECT_EQ(answered->Value->Result, snapshotResult("req_win"));

    // The waiter gave up first: the late answer finds nothing.
    auto late = Admit({.Command = snapshot("req_late"), .Link = l1});
    // Here the waiter does run, and removes its entry before the answer comes.
    Advance(15s);
    EXPECT_FALSE(book->TryComplete(Browser, snapshotResult("req_late")));
    EXPECT_EQ(ErrorOf(late).Code, ErrorCode::CommandTimeout);
}

// One row of the resend table: a command sent on a first link, the link that follows it, and
// whether the command may move from one to the other.
struct ResendCase {
    const char* Name;
    // A function and not a finished message, because the test chooses the request id and builds
    // the same command a second time for comparison.
    std::function<Protocol::IMessage(const std::string&)> Command;
    std::function<Protocol::IMessage(const std::string&)> Result;
    // Protocol version of the link that carried the command first. The rows that start on 3 are
    // lost even when the next link speaks 4.
    std::int64_t FirstProtocol;
    std::optional<std::string> FirstEpoch;
    std::int64_t NextProtocol;
    std::optional<std::string> NextEpoch;
    // The relay the caller is bound to, or empty for a caller without such a limit. A bound
    // caller's command may only move to a link of the same relay.
    std::optional<std::string> CallerRelay;
    // Where the link comes from: the local extension, or a relay written as "relay:" and its id.
    std::string FirstExtension;
    std::string NextExtension;
    // Resent on the next link; else lost with this message.
    bool Resent;
    // Stays null in rows that are resent. In the others it must be one of the two constants Closed
    // and MayHaveRun, because the test later compares the pointer itself to pick the suggested
    // action.
    const char* LostMessage = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages;
// without it the row would be shown as raw bytes.
void PrintTo(const ResendCase& c, std::ostream* os) { *os << c.Name; }

// Used where a repeat does no harm: for reads, and for actions that were never sent.
const char* const Closed = "The browser connection closed before it answered.";
// Used for actions that did go out, where a blind repeat could run them twice.
const char* const MayHaveRun = "The action may have run. Call page_snapshot to check before trying again";
// Has to stand above ResendCases, which copies it. Variables in one source file are initialised in
// the order of their definitions.
const std::string Local = Testing::FakeCommandLink::LocalExtension;

// For a resend both links must speak protocol 4 or later, and the next one must know the command's
// kind and members. A drag first sent on 5 is lost on a link with 4 even though the epochs agree,
// and an element screenshot sent on 8 is lost on 7. An action also needs the same epoch on both
// links, and a missing epoch never counts as the same.
const ResendCase ResendCases[] = {
    {"read on 4 -> 4", snapshot, snapshotResult, 4, {}, 4, {}, {}, Local, Local, true},
    {"read on 3", snapshot, snapshotResult, 3, {}, 4, {}, {}, Local, Local, false, Closed},
    {"read on 4 -> 3", snapshot, snapshotResult, 4, {}, 3, {}, {}, Local, Local, false, Closed},
    {"action, same epoch", pointer, actionResult, 4, "E1", 4, "E1", {}, Local, Local, true},
    {"action, other epoch", pointer, actionResult, 4, "E1", 4, "E2", {}, Local, Local, false, MayHaveRun},
    {"action, new link without epoch", pointer, actionResult, 4, "E1", 4, {}, {}, Local, Local, false, MayHaveRun},
    {"action sent without epoch", pointer, actionResult, 4, {}, 4, {}, {}, Local, Local, false, MayHaveRun},
    {"action on 3", pointer, actionResult, 3, "E1", 4, "E1", {}, Local, Local, false, MayHaveRun},
    {"relay caller, same relay", snapshot, snapshotResult, 4, {}, 4, {}, "r1", "relay:r1", "relay:r1", true},
    {"relay caller, local link", snapshot, snapshotResult, 4, {}, 4, {}, "r1", "relay:r1", Local, false, Closed},
    {"relay caller, other relay", snapshot, snapshotResult, 4, {}, 4, {}, "r1", "relay:r1", "relay:r2", false, Closed},
    {"unscoped caller, relay link", snapshot, snapshotResult, 4, {}, 4, {}, {}, Local, "relay:r1", true},
    {"kind too new for the next link", drag, actionResult, 5, "E", 4, "E", {}, Local, Local, false, MayHaveRun},
    {"member too new for the next link", elementShot, screenshotResult, 8, {}, 7, {}, {}, Local, Local, false, Closed},
};

// The bool picks the order of events: true means that the next link is ready before the first is
// reported closed. Each of the 14 rows runs both ways, which makes 28 tests.
class CommandBookResendTest : public CommandBookTest,
                              public ::testing::WithParamInterface<std::tuple<ResendCase, bool>> {};

TEST_P(CommandBookResendTest, ResendsOverTheBrowsersNextLinkOnlyWhenSafe) {
    const auto& [c, newerFirst] = GetParam();
    auto first = link(c.FirstProtocol, c.FirstEpoch, c.FirstExtension);
    auto next = link(c.NextProtocol, c.NextEpoch, c.NextExtension);
    book->LinkReady(Browser, first);
    auto outcome = Admit(
        {.Command = c.Command("req_x"), .Link = first, .Relay = Registry::RelayScope::FromRelayId(c.CallerRelay)});
    // Makes sure the command really went out on the first link. One that was still queued there
    // would follow other rules.
    ASSERT_EQ(first->Sent().size(), 1u);

    if (newerFirst) {
        // The browser registered again before the old connection was reported closed.
        book->LinkReady(Browser, next);
        book->LinkClosed(Browser, first);
    } else {
        book->LinkClosed(Browser, first);
        RunUntilIdle(io);
        // Leaves the browser without a link for 3 s, well inside the 45 s deadline, so a command
        // that may be resent has to survive the gap.
        Advance(3s);
        book->LinkReady(Browser, next);
    }
    RunUntilIdle(io);

    if (c.Resent) {
        // The resent message carries the same request id, so the caller goes on waiting for the
        // same answer.
        EXPECT_EQ(next->Sent(), (std::vector<std::string>{Testing::FakeCommandLink::Describe(c.Command("req_x"))}));
        EXPECT_FALSE(outcome->Done);
        EXPECT_TRUE(book->TryComplete(Browser, c.Result("req_x")));
        RunUntilIdle(io);
        ASSERT_TRUE(outcome->Value);
        EXPECT_EQ(outcome->Value->Result, c.Result("req_x"));
    } else {
        EXPECT_TRUE(next->Sent().empty());
        const auto& error = ErrorOf(outcome);
        EXPECT_EQ(error.Code, ErrorCode::ConnectionLost);
        EXPECT_EQ(error.Message, c.LostMessage);
        // Compares pointers, not text, which works because the table rows hold these very
        // constants.
        EXPECT_EQ(error.SuggestedAction, c.LostMessage == MayHaveRun ? "take_snapshot" : "retry");
        // Left unset for actions too: the command was sent, and the close does not tell whether it
        // ran.
        EXPECT_EQ(error.ActionDispatched, std::nullopt);
    }
    EXPECT_EQ(book->PendingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Matrix, CommandBookResendTest,
                         ::testing::Combine(::testing::ValuesIn(ResendCases), ::testing::Bool()), [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names. "read on 4 -> 4" becomes "read_on_4____4" and then gets the
                             // suffix for the order of events, so the names in the table must stay
                             // distinct after the replacement.
                             std::string name = std::get<0>(info.param).Name;
                             for (auto& ch : name) {
                                 // The cast is needed because std::isalnum is undefined for
                                 // negative values, and plain char may be signed.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name + (std::get<1>(info.param) ? "_newer_first" : "_closed_first");
                         });

TEST_F(CommandBookTest, AResendRestartsTheTimeOutAndAParkedCommandIsLostAtItsDeadline) {
    auto first = link(4, "E");
    book->LinkReady(Browser, first);
    // Sent at 0 s, parked from 10 s to 20 s, sent again at 20 s and given up at 35 s. The 60 s
    // deadline is long enough to play no part.
    auto resent = Admit({.Command = snapshot("req_r"), .Link = first, .DeadlineIn = 60s});
    auto parkedRead = Admit({.Command = snapshot("req_p"), .Link = first, .DeadlineIn = 20s});
    auto parkedAction = Admit({.Command = pointer("req_a"), .Link = first, .DeadlineIn = 20s});
    Advance(10s);
    book->LinkClosed(Browser, first);
    RunUntilIdle(io);
    // Ten seconds are left until the deadline, so losing the link alone does not end a command
    // that may still be resent.
    EXPECT_FALSE(parkedRead->Done) << "waits for a newer connection";

    Advance(10s); // the two with a 20 s deadline are lost while parked
    EXPECT_EQ(ErrorOf(parkedRead).Message, Closed);
    EXPECT_EQ(ErrorOf(parkedAction).Message, MayHaveRun);
    // By now 20 s have passed since the first send, more than the 15 s time-out. A parked command
    // is therefore held only to its deadline.
    EXPECT_FALSE(resent->Done);

    auto next = link(4, "E");
    book->LinkReady(Browser, next);
    RunUntilIdle(io);
    // The two lost commands must not come back to life on the new link; only the one still parked
    // is sent.
    EXPECT_EQ(next->Sent(), (std::vector<std::string>{"CMD_SNAPSHOT req_r"}));
    // First sent at 0 s, resent at 20 s: the 15 s time-out counts from the resend.
    Advance(15s - 1ns);
    EXPECT_FALSE(resent->Done);
    Advance(1ns);
    EXPECT_EQ(ErrorOf(resent).Message, "The browser did not answer in time.");
}

TEST_F(CommandBookTest, LinkReportsActOnceAndAClosedLinkAdmitsNothing) {
    auto l1 = link(4);
    auto queued = Admit({.Command = pointer("req_q"), .Link = l1});
    // The link never became ready, so this action was never sent. It ends at once and is not
    // parked for a newer link.
    book->LinkClosed(Browser, l1);
    RunUntilIdle(io);
    const auto& error = ErrorOf(queued);
    // ActionDispatched is false and the advice is a plain retry, because an action that stayed in
    // the queue cannot have run.
    EXPECT_EQ(error, (Protocol::TovraError{.Code = ErrorCode::ConnectionLost,
                                           .Message = Closed,
                                           .Recoverable = true,
                                           .SuggestedAction = "retry",
                                           .ActionDispatched = false}));

    // A repeated close report must change nothing.
    book->LinkClosed(Browser, l1);
    book->LinkReady(Browser, l1); // a closed link never becomes ready again
    // Admission to a closed link ends in an ordinary outcome with an error, not in an exception.
    // The flag is absent this time because the command is a read.
    auto refused = Admit({.Command = snapshot("req_r"), .Link = l1});
    EXPECT_EQ(
        ErrorOf(refused),
        (Protocol::TovraError{
            .Code = ErrorCode::ConnectionLost, .Message = Closed, .Recoverable = true, .SuggestedAction = "retry"}));
    RunUntilIdle(io);
    EXPECT_TRUE(l1->Sent().empty());
    EXPECT_EQ(book->PendingCount(), 0u);

    // A second READY on a live link sends only what is then waiting.
    auto l2 = link(4);
    book->LinkReady(Browser, l2);
    auto once = Admit({.Command = snapshot("req_once"), .Link = l2});
    // The command is already out and waiting for its answer, so this second report must not send
    // it again.
    book->LinkReady(Browser, l2);
    RunUntilIdle(io);
    EXPECT_EQ(l2->Sent(), (std::vector<std::string>{"CMD_SNAPSHOT req_once"}));
}

TEST_F(CommandBookTest, BrokenCallingRulesThrowAndAdmitNothing) {
    auto l1 = link(4);
    auto first = Admit({.Command = snapshot("req_dup"), .Link = l1});
    // The exception is not thrown by the spawning call but kept as the task's Error, which is why
    // the test rethrows it.
    auto duplicate = Admit({.Command = snapshot("req_dup"), .Link = l1});
    ASSERT_TRUE(duplicate->Error);
    EXPECT_THROW(std::rethrow_exception(duplicate->Error), std::logic_error);
    // Checks the text as well, since std::invalid_argument derives from std::logic_error and would
    // pass the check above too.
    try {
        std::rethrow_exception(duplicate->Error);
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "requestId is already in the book");
    }

    // CmdCancel carries a request id but expects no answer, so the book cannot wait for it and
    // refuses it.
    auto notCommand = Admit({.Command = Protocol::CmdCancel{.RequestId = "req_c"}, .Link = l1});
    try {
        std::rethrow_exception(notCommand->Error);
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Tovra::Bridge::Protocol::CmdCancel is not a command");
    }
    auto noLink = Admit({.Command = snapshot("req_n"), .Link = nullptr});
    EXPECT_THROW(std::rethrow_exception(noLink->Error), std::invalid_argument);
    // Only the first req_dup is left. Refusing the duplicate must not remove the entry that
    // already holds the id.
    EXPECT_EQ(book->PendingCount(), 1u);
    EXPECT_EQ(CommandBook::ResultTypeOf("CMD_OPEN_PAGE"), "ACTION_RESULT");
    EXPECT_EQ(CommandBook::ResultTypeOf("CMD_WAIT_DOWNLOAD"), "DOWNLOAD_WAIT_RESULT");
}

// A queued command can simply be forgotten. For a sent one the extension has to be told, and the
// row on protocol 3 shows that older links get no such message.
TEST_F(CommandBookTest, CancellingSendsCmdCancelOnlyForASentCommandOnProtocolFourOrLater) {
    struct Case {
        const char* Name;
        std::int64_t Protocol;
        bool Ready;
        std::vector<std::string> Expected;
    };
    const Case cases[] = {
        {"sent on 4", 4, true, {"CMD_POINTER req_k", "CMD_CANCEL req_k"}},
        {"sent on 3", 3, true, {"CMD_POINTER req_k"}},
        {"queued", 4, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto l1 = link(c.Protocol, "E");
        if (c.Ready) {
            book->LinkReady(Browser, l1);
        }
        auto outcome = Admit({.Command = pointer("req_k"), .Link = l1});
        outcome->Cancel();
        RunUntilIdle(io);
        ASSERT_TRUE(outcome->Done);
        // A cancelled command ends with a cancellation exception and not with an outcome that
        // holds an error.
        EXPECT_TRUE(Async::IsCancelled(outcome->Error));
        EXPECT_EQ(l1->Sent(), c.Expected);
        // The entry is gone after the cancel, which also lets the next round use the same request
        // id.
        EXPECT_FALSE(book->TryComplete(Browser, actionResult("req_k")));
        book->LinkClosed(Browser, l1);
    }

    // A parked command is dropped without a word.
    auto parkedLink = link(4);
    book->LinkReady(Browser, parkedLink);
    auto parked = Admit({.Command = snapshot("req_parked"), .Link = parkedLink});
    book->LinkClosed(Browser, parkedLink);
    // The link that carried the command is closed, so there is nowhere to send a CMD_CANCEL; the
    // command only leaves the book.
    parked->Cancel();
    RunUntilIdle(io);
    EXPECT_TRUE(Async::IsCancelled(parked->Error));
    EXPECT_EQ(parkedLink->Sent(), (std::vector<std::string>{"CMD_SNAPSHOT req_parked"}));
    EXPECT_EQ(book->PendingCount(), 0u);
}

TEST_F(CommandBookTest, ARefusedMessageLeavesTheLinkGoingOn) {
    auto l1 = link(4);
    auto a = Admit({.Command = snapshot("req_a"), .Link = l1});
    auto b = Admit({.Command = snapshot("req_b"), .Link = l1});
    // Makes the fake link turn down one message. That is req_a, the first to go out when the link
    // becomes ready.
    l1->RefuseNext(1);
    book->LinkReady(Browser, l1);
    // Read without running the io_context, so the queue is sent within LinkReady itself. The
    // refusal of req_a must not hold back req_b.
    EXPECT_EQ(l1->Sent(), (std::vector<std::string>{"CMD_SNAPSHOT req_b"}));

    auto c = Admit({.Command = snapshot("req_c"), .Link = l1});
    EXPECT_EQ(l1->Sent(), (std::vector<std::string>{"CMD_SNAPSHOT req_b", "CMD_SNAPSHOT req_c"}));
    // The refused command is settled by its time-out, as if sent.
    Advance(15s);
    // All three were admitted at the same clock time, so 15 s ends them together. The refused one
    // gets the text for sent commands, not the one for a browser that never became ready.
    for (const auto& outcome : {a, b, c}) {
        EXPECT_EQ(ErrorOf(outcome).Message, "The browser did not answer in time.");
    }
}

TEST(CommandBookThreadsTest, ConcurrentAdmissionsAndAnswersSettleEveryCommandOnce) {
    boost::asio::io_context io;
    // Keeps io.run() from returning while there is no work yet, which would end the pool's threads
    // before the first command is spawned.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) {
        pool.emplace_back([&] { io.run(); });
    }
    // Never moved in this test, so no command can time out and each outcome has to come from an
    // answer.
    auto clock = std::make_shared<Platform::ManualClock>();
    auto book = std::make_shared<CommandBook>(clock);

    constexpr int Browsers = 4;
    constexpr int PerBrowser = 50;
    auto idOf = [](int b, int i) { return "req_" + std::to_string(b) + "_" + std::to_string(i); };
    std::vector<std::shared_ptr<Testing::FakeCommandLink>> links;
    for (int b = 0; b < Browsers; ++b) {
        links.push_back(link(4));
        book->LinkReady("b" + std::to_string(b), links.back());
    }
    std::vector<std::future<CommandOutcome>> outcomes;
    for (int b = 0; b < Browsers; ++b) {
        for (int i = 0; i < PerBrowser; ++i) {
            // The coroutine runs on the pool's threads, and use_future hands its result, or its
            // exception, to this thread.
            outcomes.push_back(
                boost::asio::co_spawn(io,
                                      book->RunAsync("b" + std::to_string(b), links[b], snapshot(idOf(b, i)),
                                                     idOf(b, i), false, 15s, clock->Now() + 45s, {}),
                                      boost::asio::use_future));
        }
    }
    // Answer from other threads while admissions and sends are still running; an answer that
    // comes before its command was admitted matches nothing and is given again.
    std::vector<std::thread> answerers;
    for (int b = 0; b < Browsers; ++b) {
        // The browser's number is captured by value because the loop changes it while the thread
        // runs. The rest is captured by reference and outlives the threads, which are joined
        // below.
        answerers.emplace_back([&, b] {
            for (int i = 0; i < PerBrowser; ++i) {
                // Repeats until the command is in the book. The loop ends at the first true, so
                // each answer is accepted exactly once.
                while (!book->TryComplete("b" + std::to_string(b), snapshotResult(idOf(b, i)))) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& thread : answerers) {
        thread.join();
    }
    for (int b = 0; b < Browsers; ++b) {
        for (int i = 0; i < PerBrowser; ++i) {
            // The futures lie browser by browser in one list: command 7 of browser 2 is at 2 * 50
            // + 7 = 107.
            const auto value = outcomes[b * PerBrowser + i].get();
            EXPECT_EQ(value.Result, snapshotResult(idOf(b, i)));
        }
    }
    EXPECT_EQ(book->PendingCount(), 0u);
    // Only after each result is in may the guard go. Without this step io.run() would not return,
    // and the joins below would wait for ever.
    work.reset();
    for (auto& thread : pool) {
        thread.join();
    }
}

} // namespace
} // namespace Tovra::Bridge::Commands
