/*
 * Drives PageCommands against a fake link and a manual clock, and checks what is refused, what
 * reaches the browser and when a page's turn is held. A test spawns a call as a coroutine, lets
 * the io_context run until nothing more can happen, then looks at the messages the link recorded.
 * A reply is played back through the command book, and the loop must run again before the waiting
 * call can finish. Refusals from the registry check, the owner check and the queue come back as
 * error values, while a cancellation ends the coroutine itself with an error.
 */
#include "Mcp/PageCommands.hpp"

#include "support/FakeCommandLink.hpp"
#include "Platform/ManualClock.hpp"
#include "Async/Cancelled.hpp"
#include "support/AsyncTestSupport.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace Tovra::Bridge::Mcp {
namespace {

using namespace std::chrono_literals;
using Commands::AgentIdentity;
using Commands::CallContext;
using Commands::CommandOutcome;
using Protocol::ErrorCode;
using Testing::FakeCommandLink;
using Testing::FakeHub;
using Testing::RunUntilIdle;
using Testing::Spawn;

constexpr const char* CommandsBrowser = "chrome-abcdefgh";
constexpr const char* CommandsPageA = "page_aaaaaaaaaaaaaaaa";
// Test commands are built with this id, and sending swaps in a fresh one, so a reply has to carry
// the id read back from the link and not this one.
const std::string Placeholder(PageCommands::PlaceholderRequestId);

// Sets up one browser with one page and no owner; a test that needs an owner claims the page
// itself.
class PageCommandsTest : public ::testing::Test {
protected:
    PageCommandsTest() {
        // The same id goes to the registry and to the hub, which ties the browser's entry to the
        // fake link. With two different ids the two would describe separate connections.
        const auto id = Registry::NewConnectionId();
        Protocol::Page page;
        page.PageId = CommandsPageA;
        // The 19 is the number the link is built with as well, so both sides describe the same
        // connection.
        registry->Register(id, CommandsBrowser, 19, Protocol::BrowserMetadata{"Chrome", "1.0", std::nullopt}, {page},
                           clock->UtcNow(), FakeCommandLink::LocalExtension);
        hub->Add(id, link);
        book->LinkReady(CommandsBrowser, link);
    }

    // The agent is what the owner check looks at. A plain CallContext{} carries none and skips
    // that check.
    CallContext as(const AgentIdentity& agent) { return CallContext{agent, {}}; }

    // The request id the browser saw in the n-th message sent.
    std::string sentId(std::size_t index) {
        // An index past the messages sent so far makes at() throw, which fails the test instead of
        // reading a wrong message.
        const auto sent = link->Sent();
        const auto text = sent.at(index);
        // Keeps what follows the first space: "x req_1" gives "req_1". Without a space, npos + 1
        // wraps to 0 and the whole text comes back.
        return text.substr(text.find(' ') + 1);
    }

    // Answers the n-th command sent with an action result, so that no coroutine outlives the test.
    void answerAction(std::size_t index) {
        // A failed ASSERT leaves only this helper, not the test that called it. The loop has to
        // run after TryComplete, because the waiting coroutine resumes there.
        ASSERT_TRUE(book->TryComplete(CommandsBrowser, Protocol::ActionResult{.RequestId = sentId(index)}));
        RunUntilIdle(io);
    }

    // Commands move forward only while a test runs this loop. Members are destroyed in reverse
    // order, so the loop goes last, after the queue and the commands that pending coroutines use.
    boost::asio::io_context io;
    // Book, channel, queue, owners and commands share this clock, so one Advance moves deadlines
    // and idle times together.
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    std::shared_ptr<Registry::BrowserRegistry> registry = std::make_shared<Registry::BrowserRegistry>();
    std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
    std::shared_ptr<FakeCommandLink> link = std::make_shared<FakeCommandLink>(19);
    std::shared_ptr<Commands::CommandBook> book = std::make_shared<Commands::CommandBook>(clock);
    std::shared_ptr<Commands::CommandChannel> channel = std::make_shared<Commands::CommandChannel>(
        registry, hub, std::make_shared<Config::BridgeOptions>(), book, clock);
    std::shared_ptr<Commands::PageQueue> queue = std::make_shared<Commands::PageQueue>(clock);
    std::shared_ptr<PageOwners> owners = std::make_shared<PageOwners>(clock, 600s);
    // Takes the same queue and owners the tests hold, which lets a test claim a page beforehand
    // and read BusyPages afterwards.
    PageCommands commands{channel, queue, clock, owners};
    AgentIdentity alice = AgentIdentity::Named("alice");
    AgentIdentity bob = AgentIdentity::Named("bob");
};

// Builds the complete error, so a comparison also pins the wording and the suggested action. Only
// the dispatched flag differs: false for an action, empty for a read.
Protocol::TovraError denial(std::optional<bool> dispatched) {
    return Protocol::TovraError{.Code = ErrorCode::PermissionDenied,
                                .Message = "This page belongs to another agent; open your own with page_open.",
                                .Recoverable = true,
                                .SuggestedAction = "page_open",
                                .ActionDispatched = dispatched};
}

TEST_F(PageCommandsTest, AnotherAgentsPageIsDeniedBeforeAnythingIsSentOrQueued) {
    owners->Claim(CommandsBrowser, CommandsPageA, alice);
    const Protocol::IMessage pointer = Protocol::CmdPointer{.RequestId = Placeholder, .PageId = CommandsPageA};
    const Protocol::IMessage snapshot = Protocol::CmdSnapshot{.RequestId = Placeholder, .PageId = CommandsPageA};
    const Protocol::IMessage text = Protocol::CmdGetText{.RequestId = Placeholder, .PageId = CommandsPageA, .MaxChars = 10};

    // All three are started before the loop runs. If a refused command took the page's turn, the
    // first would hold it and the second would still be waiting at the check below.
    auto queued = Spawn(io, commands.SendQueuedAsync(as(bob), CommandsBrowser, CommandsPageA, pointer));
    auto read = Spawn(io, commands.SendQueuedAsync(as(bob), CommandsBrowser, CommandsPageA, snapshot));
    auto direct = Spawn(io, commands.SendAsync(as(bob), CommandsBrowser, CommandsPageA, text));
    RunUntilIdle(io);
    // Stops the test here, since the lines below dereference Value.
    ASSERT_TRUE(queued->Done && read->Done && direct->Done);
    EXPECT_EQ(queued->Value->Error, denial(false)) << "an action of version 3 or more says nothing was dispatched";
    EXPECT_EQ(read->Value->Error, denial(std::nullopt)) << "a version-2 read leaves actionDispatched out";
    EXPECT_EQ(direct->Value->Error, denial(std::nullopt)) << "an unqueued read is refused too";
    EXPECT_TRUE(link->Sent().empty());
    EXPECT_EQ(queue->BusyPages(), 0u);
}

TEST_F(PageCommandsTest, TheGatesRefusalComesFirstAndLeavesOwnershipAlone) {
    owners->Claim(CommandsBrowser, CommandsPageA, alice);
    // Exactly the idle limit, so Alice's claim has just run out. From now on an accepted command
    // from Bob on this page would end her right to take it back.
    clock->Advance(600s);
    const Protocol::IMessage pointer =
        Protocol::CmdPointer{.RequestId = Placeholder, .PageId = "page_zzzzzzzzzzzzzzzz"};
    // The browser is known but the page is not. The next call names a browser nobody registered,
    // and that is reported before the page is considered.
    auto missing = Spawn(io, commands.SendQueuedAsync(as(bob), CommandsBrowser, "page_zzzzzzzzzzzzzzzz", pointer));
    auto gone = Spawn(io, commands.SendAsync(as(bob), "nobody-abcdefgh", std::string(CommandsPageA),
                                             Protocol::CmdGetText{.RequestId = Placeholder, .PageId = CommandsPageA}));
    RunUntilIdle(io);
    EXPECT_EQ(missing->Value->Error->Code, ErrorCode::PageNotFound);
    EXPECT_EQ(missing->Value->Error->SuggestedAction, "page_list");
    EXPECT_EQ(gone->Value->Error->Code, ErrorCode::BrowserNotFound);
    // Bob's refused commands did not free the expired page: Alice may still take it back.
    EXPECT_TRUE(owners->Verdict(CommandsBrowser, CommandsPageA, alice));
    // This line tells the two outcomes apart. Verdict also lets Alice through on a page that was
    // freed, but then she would not own it and Bob would see None.
    EXPECT_EQ(owners->View(CommandsBrowser, CommandsPageA, bob), PageOwners::Ownership::Other);
}

TEST_F(PageCommandsTest, SendsWithAFreshRequestIdAndAnswersWithTheReply) {
    owners->Claim(CommandsBrowser, CommandsPageA, alice);
    const Protocol::IMessage snapshot = Protocol::CmdSnapshot{.RequestId = Placeholder, .PageId = CommandsPageA};
    auto sent = Spawn(io, commands.SendQueuedAsync(as(alice), CommandsBrowser, CommandsPageA, snapshot));
    RunUntilIdle(io);
    ASSERT_EQ(link->Sent().size(), 1u);
    // The id exists only once the command is out, so the reply can't be built any earlier.
    const auto id = sentId(0);
    EXPECT_NE(id, Placeholder);
    EXPECT_EQ(queue->BusyPages(), 1u) << "the turn is held while the command is out";
    const Protocol::IMessage reply = Protocol::SnapshotResult{.RequestId = id, .SnapshotId = "s"};
    // The book finds the waiting command by browser and request id; true means one was waiting for
    // this reply.
    ASSERT_TRUE(book->TryComplete(CommandsBrowser, reply));
    RunUntilIdle(io);
    ASSERT_TRUE(sent->Done);
    EXPECT_EQ(sent->Value->Result, reply);
    EXPECT_EQ(queue->BusyPages(), 0u) << "the turn is given back";
}

TEST_F(PageCommandsTest, WithoutACallerThereIsNoOwnershipCheck) {
    owners->Claim(CommandsBrowser, CommandsPageA, alice);
    // Alice's claim is live, so with Bob as the caller this same read would be denied.
    auto sent = Spawn(io, commands.SendAsync(CallContext{}, CommandsBrowser, std::string(CommandsPageA),
                                             Protocol::CmdGetText{.RequestId = Placeholder, .PageId = CommandsPageA}));
    RunUntilIdle(io);
    EXPECT_EQ(link->Sent().size(), 1u);
    EXPECT_FALSE(sent->Done);
    ASSERT_TRUE(book->TryComplete(CommandsBrowser, Protocol::TextResult{.RequestId = sentId(0)}));
    RunUntilIdle(io);
    EXPECT_TRUE(sent->Done);
}

TEST_F(PageCommandsTest, ATurnThatCannotComeInTimeIsRefusedAsBusy) {
    const Protocol::IMessage pointer = Protocol::CmdPointer{.RequestId = Placeholder, .PageId = CommandsPageA};
    // The first command holds the page; the second could not finish its 15 s before its deadline.
    auto first = Spawn(io, commands.SendQueuedAsync(as(alice), CommandsBrowser, CommandsPageA, pointer));
    RunUntilIdle(io);
    // The latest start is the deadline less the command's own time: 14 s - 15 s is already 1 s in
    // the past. The refusal therefore comes without the clock moving.
    auto second = Spawn(io, commands.SendQueuedAsync(as(alice), CommandsBrowser, CommandsPageA, pointer, clock->Now() + 14s));
    RunUntilIdle(io);
    ASSERT_TRUE(second->Done);
    // The flag is false because the command never left the queue, which makes a retry harmless to
    // the page.
    EXPECT_EQ(
        second->Value->Error,
        (Protocol::TovraError{.Code = ErrorCode::CommandTimeout,
                              .Message = "Other commands kept this page busy for too long; this one was not sent.",
                              .Recoverable = true,
                              .SuggestedAction = "retry",
                              .ActionDispatched = false}));
    EXPECT_EQ(link->Sent().size(), 1u);
    EXPECT_FALSE(first->Done);
    answerAction(0);
    EXPECT_TRUE(first->Done);
}

TEST_F(PageCommandsTest, AQueuedNavigationGivesUpOnceItsOwnTimeOutNoLongerFitsBeforeTheDefaultDeadline) {
    const Protocol::IMessage pointer = Protocol::CmdPointer{.RequestId = Placeholder, .PageId = CommandsPageA};
    const Protocol::IMessage reload =
        Protocol::CmdNavigate{.RequestId = Placeholder, .PageId = CommandsPageA, .Action = Protocol::NavigateAction::Reload};
    auto first = Spawn(io, commands.SendQueuedAsync(as(alice), CommandsBrowser, CommandsPageA, pointer));
    RunUntilIdle(io);
    // 45 s from the hand-over, less the navigation's own 32 s: its turn must come within 13 s.
    auto navigation = Spawn(io, commands.SendQueuedAsync(as(alice), CommandsBrowser, CommandsPageA, reload));
    // The navigation has to be waiting before the clock moves, or its 45 s would start from a
    // later time.
    RunUntilIdle(io);
    // One second of the 13 s is left, so the navigation must still be waiting.
    clock->Advance(12s);
    RunUntilIdle(io);
    EXPECT_FALSE(navigation->Done);
    // Now at 13 s, where the wait ends. The pointer command's own 15 s have not run out, so it
    // still holds the page and the navigation can't get its turn instead.
    clock->Advance(1s);
    RunUntilIdle(io);
    ASSERT_TRUE(navigation->Done);
    // A spawned call that ended by an exception has no Value, so both are checked before the error
    // is read.
    ASSERT_TRUE(navigation->Value && navigation->Value->Error);
    EXPECT_EQ(navigation->Value->Error->Code, ErrorCode::CommandTimeout);
    EXPECT_EQ(navigation->Value->Error->Message,
              "Other commands kept this page busy for too long; this one was not sent.");
    EXPECT_EQ(link->Sent().size(), 1u);
    answerAction(0);
    EXPECT_TRUE(first->Done);
}

TEST_F(PageCommandsTest, CancellingAWaitForTheTurnEndsWithTheCancellation) {
    const Protocol::IMessage pointer = Protocol::CmdPointer{.RequestId = Placeholder, .PageId = CommandsPageA};
    auto first = Spawn(io, commands.SendQueuedAsync(as(alice), CommandsBrowser, CommandsPageA, pointer));
    RunUntilIdle(io);
    auto second = Spawn(io, commands.SendQueuedAsync(as(alice), CommandsBrowser, CommandsPageA, pointer));
    RunUntilIdle(io);
    EXPECT_FALSE(second->Done);
    // Only asks for the end; the coroutine notices when the loop runs next.
    second->Cancel();
    RunUntilIdle(io);
    ASSERT_TRUE(second->Done);
    // This is the error of the coroutine, not the Error inside a command outcome: a cancelled wait
    // gives no outcome at all.
    EXPECT_TRUE(Async::IsCancelled(second->Error));
    EXPECT_EQ(link->Sent().size(), 1u);
    // The cancelled waiter must not disturb the command holding the page, which still takes its
    // reply and finishes.
    answerAction(0);
    EXPECT_TRUE(first->Done);
}

TEST_F(PageCommandsTest, WithRequestIdKnowsOnlyCommands) {
    // The result is compared as a whole, so PageId and MaxChars must survive the change of id.
    const auto copy = PageCommands::WithRequestId(
        Protocol::CmdGetText{.RequestId = Placeholder, .PageId = CommandsPageA, .MaxChars = 5}, "req_cccccccccccccccc");
    EXPECT_EQ(copy, (Protocol::IMessage{
                        Protocol::CmdGetText{.RequestId = "req_cccccccccccccccc", .PageId = CommandsPageA, .MaxChars = 5}}));
    try {
        (void)PageCommands::WithRequestId(Protocol::TextResult{}, "req_cccccccccccccccc");
        // Reached only if nothing was thrown. The try block is used because the message is checked
        // too, not just the type.
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "TextResult is not a command");
    }
    // CmdCancel is refused like a result, although its name starts like those of the commands.
    EXPECT_THROW((void)PageCommands::WithRequestId(Protocol::CmdCancel{}, "req_cccccccccccccccc"),
                 std::invalid_argument);
}

} // namespace
} // namespace Tovra::Bridge::Mcp
