/*
 * Tests the step before the book: CommandChannel finds the browser and page, checks whether the
 * command can be delivered, gives it a request id and a time-out, and passes it on. Connect sets
 * up what a delivery needs, which is an entry in the registry, a link in the hub under the same
 * connection id, and a ready report to the book. Refuse asks for the verdict alone, while
 * SendAsync goes all the way to the fake link. The tests change the clock, the quota targets and
 * the options through the fixture after the channel is built, and the channel works with the
 * changed values.
 */
#include "Commands/CommandChannel.hpp"

#include "support/FakeCommandLink.hpp"
#include "Platform/ManualClock.hpp"
#include "Protocol/GeneratedTables.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "support/AsyncTestSupport.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>

namespace Tovra::Bridge::Commands {
namespace {

using namespace std::chrono_literals;
using Protocol::ErrorCode;
using Testing::FakeCommandLink;
using Testing::FakeHub;
using Testing::RunUntilIdle;
using Testing::Spawn;

constexpr const char* ChannelBrowser = "chrome-abcdefgh";
// The only page that Connect registers, so any other page id is unknown to the channel.
constexpr const char* PageA = "page_aaaaaaaaaaaaaaaa";

Protocol::Page page(std::string id) {
    Protocol::Page p;
    p.PageId = std::move(id);
    return p;
}

class CommandChannelTest : public ::testing::Test {
protected:
    // Connects `browser` with one page over a new fake link that is ready.
    std::shared_ptr<Testing::FakeCommandLink>
    Connect(const std::string& browser, std::int64_t protocol,
            std::string extension = Testing::FakeCommandLink::LocalExtension) {
        // The registry and the hub must hold the same id: routing finds the connection in one, and
        // sending looks up its link in the other.
        const auto id = Registry::NewConnectionId();
        auto link = std::make_shared<Testing::FakeCommandLink>(protocol, std::nullopt, extension);
        registry->Register(id, browser, protocol, Protocol::BrowserMetadata{"Chrome", "1.0", std::nullopt},
                           {page(PageA)}, clock->UtcNow(), extension);
        hub->Add(id, link);
        // Without this report a command would stay queued in the book and never show up in the
        // link's list.
        book->LinkReady(browser, link);
        // Kept so that a test can later take the link out of the hub while the registry still
        // knows the browser.
        connections[browser] = id;
        return link;
    }

    // Takes the page id from the command itself, so the routed page and the command always agree
    // here. An empty result means that the command may be sent.
    std::optional<CommandOutcome> Refuse(const Protocol::IMessage& command, CallContext context = {},
                                         const std::string& browser = ChannelBrowser) {
        return channel->Refusal(context, browser, Protocol::Generated::CommandPageId(command), command);
    }

    boost::asio::io_context io;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    std::shared_ptr<Registry::BrowserRegistry> registry = std::make_shared<Registry::BrowserRegistry>();
    std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
    // Shared with the channel, so a test can change a setting after the channel has been built.
    std::shared_ptr<Config::BridgeOptions> options = std::make_shared<Config::BridgeOptions>();
    std::shared_ptr<CommandBook> book = std::make_shared<CommandBook>(clock);
    std::vector<Registry::RelayQuota::Target> targets;
    // The function reads the targets whenever it is called, so a test may fill the list after the
    // quota has been built. The list is declared above it for that reason too.
    std::shared_ptr<Registry::RelayQuota> quota =
        std::make_shared<Registry::RelayQuota>([this] { return targets; }, clock);
    // Must come after the members it is built from, since they are initialised in the order of
    // declaration.
    std::shared_ptr<CommandChannel> channel =
        std::make_shared<CommandChannel>(registry, hub, options, book, clock, quota);
    std::map<std::string, Registry::ConnectionId> connections;
};

const Protocol::TovraError BrowserNotFound{.Code = ErrorCode::BrowserNotFound,
                                           .Message = "No connected browser has this browserId.",
                                           .Recoverable = true,
                                           .SuggestedAction = "browser_list"};
const Protocol::TovraError PageNotFound{.Code = ErrorCode::PageNotFound,
                                        .Message = "This browser has no open page with this pageId.",
                                        .Recoverable = true,
                                        .SuggestedAction = "page_list"};
// The same error serves a kind that is too new and a known kind with a member that is too new.
const Protocol::TovraError TooOld{
    .Code = ErrorCode::UnsupportedCommand,
    .Message = "The Tovra extension in this browser is too old for this tool. Reload or update the extension.",
    .Recoverable = true,
    .SuggestedAction = "reload_extension"};

// Takes the error by value, so the shared constants above stay as they are.
Protocol::TovraError dispatched(Protocol::TovraError error, std::optional<bool> flag) {
    error.ActionDispatched = flag;
    return error;
}

TEST_F(CommandChannelTest, RefusesWhatCannotBeDeliveredWithTheFixedOutcomes) {
    // Three browsers for the table: a local one on protocol 4, one on 19 behind relay r2, and a
    // local one on 3.
    Connect(ChannelBrowser, 4);
    Connect("relay-abcdefgh", 19, "relay:r2");
    Connect("old-abcdefgh", 3);

    // The commands carry no request id, because a refusal is decided before one is given.
    const Protocol::IMessage snapshot = Protocol::CmdSnapshot{.PageId = PageA};
    const Protocol::IMessage pointer = Protocol::CmdPointer{.PageId = PageA};
    const Protocol::IMessage drag = Protocol::CmdDrag{.PageId = PageA};
    const Protocol::IMessage idle = Protocol::CmdWait{.PageId = PageA, .Kind = Protocol::WaitKind::NetworkIdle};
    const Protocol::IMessage text = Protocol::CmdWait{.PageId = PageA, .Kind = Protocol::WaitKind::Text};
    const Protocol::IMessage elementShot =
        Protocol::CmdScreenshot{.PageId = PageA, .SnapshotId = "snap_x", .Ref = "A1"};
    const Protocol::IMessage open = Protocol::CmdOpenPage{};

    struct Case {
        const char* Name;
        Protocol::IMessage Command;
        std::string BrowserId;
        CallContext Context;
        // Empty when the command may be sent.
        std::optional<Protocol::TovraError> Expected;
    };
    // The flag does not simply follow the list of actions. A wait for network idle is no action,
    // yet its refusal says ActionDispatched false, while a refused snapshot or element screenshot
    // leaves the flag unset. The page is checked before the version, so a drag to an unknown page
    // gives PageNotFound even on a link too old for it. A caller from another relay gets the same
    // BrowserNotFound as for a browser that does not exist.
    const Case cases[] = {
        {"unknown browser, version-2 kind", snapshot, "nobody-abcdefgh", {}, BrowserNotFound},
        {"unknown browser, action", pointer, "nobody-abcdefgh", {}, dispatched(BrowserNotFound, false)},
        {"unknown page beats too old",
         Protocol::CmdDrag{.PageId = "page_zzzzzzzzzzzzzzzz"},
         ChannelBrowser,
         {},
         dispatched(PageNotFound, false)},
        {"kind too new", drag, ChannelBrowser, {}, dispatched(TooOld, false)},
        {"member too new", elementShot, ChannelBrowser, {}, TooOld},
        {"network idle on 3", idle, "old-abcdefgh", {}, dispatched(TooOld, false)},
        {"network idle on 4", idle, ChannelBrowser, {}, std::nullopt},
        {"text wait on 3", text, "old-abcdefgh", {}, std::nullopt},
        {"open page, whole browser", open, ChannelBrowser, {}, std::nullopt},
        {"relay caller, other relay",
         snapshot,
         "relay-abcdefgh",
         {.Relay = Registry::RelayScope::ForRelay("r1")},
         BrowserNotFound},
        {"relay caller, its relay",
         snapshot,
         "relay-abcdefgh",
         {.Relay = Registry::RelayScope::ForRelay("r2")},
         std::nullopt},
        {"hide-all caller", snapshot, ChannelBrowser, {.Relay = Registry::RelayScope::HideAll()}, BrowserNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto refusal = Refuse(c.Command, c.Context, c.BrowserId);
        if (!c.Expected) {
            EXPECT_EQ(refusal, std::nullopt);
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->Error, c.Expected);
        // A refusal holds an error only, never a result next to it.
        EXPECT_EQ(refusal->Result, std::nullopt);
    }
}

TEST_F(CommandChannelTest, ABrowserMissingBehindABlockedRelayIsRefusedWithTheTimeLeft) {
    // Says that this browser is reached through relay r1, although it is not connected. That link
    // between the two is what turns "not found" into a quota error.
    targets = {{"r1", "gone-abcdefgh"}};
    quota->Block("r1", 30s);
    const Protocol::IMessage snapshot = Protocol::CmdSnapshot{.PageId = PageA};
    const auto refusal = Refuse(snapshot, {}, "gone-abcdefgh");
    ASSERT_TRUE(refusal && refusal->Error);
    EXPECT_EQ(refusal->Error->Code, ErrorCode::QuotaExceeded);
    // The clock has not moved since the block, so the full 30 s are still left.
    EXPECT_EQ(refusal->Error->Message,
              "This browser's relay quota is used up; the command was not sent. Retry in 30 s.");
    // Set even though a snapshot is a read; the BrowserNotFound refusal of the same command leaves
    // it unset.
    EXPECT_EQ(refusal->Error->ActionDispatched, false);

    // A connected browser is sent to whatever its relay's quota says.
    targets.push_back({"r1", ChannelBrowser});
    // Relay r1 is still blocked at this point, but the block only explains why a browser is
    // missing.
    Connect(ChannelBrowser, 19, "relay:r1");
    EXPECT_EQ(Refuse(snapshot), std::nullopt);

    // The block ends exactly at 30 s, after which the missing browser is an ordinary unknown one
    // again.
    clock->Advance(30s);
    EXPECT_EQ(Refuse(snapshot, {}, "gone-abcdefgh")->Error, BrowserNotFound);

    // Without a quota, no quota refusal is ever made.
    quota->Block("r1", 30s);
    // Built without the last argument. Relay r1 has just been blocked again, so only the absent
    // quota can explain the different answer.
    CommandChannel noQuota(registry, hub, options, book, clock);
    EXPECT_EQ(noQuota.Refusal({}, "gone-abcdefgh", PageA, snapshot)->Error, BrowserNotFound);
}

TEST_F(CommandChannelTest, SendsWithAFreshRequestIdAndReturnsTheAnswer) {
    auto link = Connect(ChannelBrowser, 19);
    std::set<std::string> ids;
    for (int round = 0; round < 3; ++round) {
        // Captured by reference in the build function, which is why the io_context is run within
        // the same round, while this string still exists.
        std::string given;
        auto outcome =
            Spawn(io, channel->SendAsync({}, ChannelBrowser, PageA,
                                         [&](const std::string& requestId) -> Protocol::IMessage {
                                             given = requestId;
                                             return Protocol::CmdSnapshot{.RequestId = requestId, .PageId = PageA};
                                         },
                                         clock->Now() + 45s));
        RunUntilIdle(io);
        // The prefix and 16 characters out of 32 possible ones, which is 16 * 5 = 80 bits.
        EXPECT_TRUE(std::regex_match(given, std::regex("req_[a-z2-7]{16}"))) << given;
        EXPECT_TRUE(ids.insert(given).second) << "a fresh id for every call";
        // The link collects the messages of all rounds, so only the last one belongs to this id.
        EXPECT_EQ(link->Sent().back(), "CMD_SNAPSHOT " + given);
        EXPECT_TRUE(book->TryComplete(ChannelBrowser, Protocol::SnapshotResult{.RequestId = given}));
        RunUntilIdle(io);
        ASSERT_TRUE(outcome->Value);
        EXPECT_EQ(outcome->Value->Result, (Protocol::IMessage{Protocol::SnapshotResult{.RequestId = given}}));
    }

    // A browser-wide command goes to the browser with no page id; an action that times out is unknown.
    auto open = Spawn(io, channel->SendAsync({}, ChannelBrowser, std::nullopt,
                                             [](const std::string& id) -> Protocol::IMessage {
                                                 return Protocol::CmdOpenPage{.RequestId = id};
                                             },
                                             clock->Now() + 45s));
    RunUntilIdle(io);
    // Exactly the answer time of CMD_OPEN_PAGE, and far less than the 45 s deadline.
    clock->Advance(15s);
    RunUntilIdle(io);
    ASSERT_TRUE(open->Value);
    // The command was sent and is an action, so its time-out leaves open whether the page was
    // opened.
    EXPECT_EQ(open->Value->Error->Code, ErrorCode::OutcomeUnknown);
}

TEST_F(CommandChannelTest, AConnectionGoneBetweenRoutingAndSendingIsAConnectionLoss) {
    Connect(ChannelBrowser, 19);
    // The registry still lists the browser, so routing succeeds and only the look-up of the link
    // fails.
    hub->Remove(connections[ChannelBrowser]);
    auto outcome = Spawn(io, channel->SendAsync({}, ChannelBrowser, PageA,
                                                [](const std::string& id) -> Protocol::IMessage {
                                                    return Protocol::CmdPointer{.RequestId = id, .PageId = PageA};
                                                },
                                                clock->Now() + 45s));
    RunUntilIdle(io);
    ASSERT_TRUE(outcome->Value);
    // The same error as for a queued action whose link closed: nothing was sent, so the flag is
    // false and a retry is right.
    EXPECT_EQ(outcome->Value->Error,
              (Protocol::TovraError{.Code = ErrorCode::ConnectionLost,
                                    .Message = "The browser connection closed before it answered.",
                                    .Recoverable = true,
                                    .SuggestedAction = "retry",
                                    .ActionDispatched = false}));
}

// The build function gets a request id and must return a command that carries it together with the
// page the call was routed to. Each row breaks one part of that agreement.
TEST_F(CommandChannelTest, BrokenBuildFunctionsAreArgumentErrorsAndNothingIsSent) {
    auto link = Connect(ChannelBrowser, 19);
    struct Case {
        const char* Name;
        // The page given to SendAsync, which may differ on purpose from the one in the built
        // command.
        std::optional<std::string> PageId;
        CommandChannel::Build Build;
        const char* Expected;
    };
    const Case cases[] = {
        {"open page with a page id", PageA,
         [](const std::string& id) -> Protocol::IMessage { return Protocol::CmdOpenPage{.RequestId = id}; },
         "the command must carry the given requestId and the routed pageId"},
        {"another request id", PageA,
         [](const std::string&) -> Protocol::IMessage {
             // A fixed id of the right form, so only the comparison with the given id can reject
             // it.
             return Protocol::CmdSnapshot{.RequestId = "req_aaaaaaaaaaaaaaaa", .PageId = PageA};
         },
         "the command must carry the given requestId and the routed pageId"},
        {"another page id", PageA,
         [](const std::string& id) -> Protocol::IMessage {
             return Protocol::CmdSnapshot{.RequestId = id, .PageId = "page_bbbbbbbbbbbbbbbb"};
         },
         "the command must carry the given requestId and the routed pageId"},
        {"page command without a page id", std::nullopt,
         [](const std::string& id) -> Protocol::IMessage {
             // The command names a page that exists, but the call was made for the whole browser,
             // and the two must agree.
             return Protocol::CmdSnapshot{.RequestId = id, .PageId = PageA};
         },
         "the command must carry the given requestId and the routed pageId"},
        {"cancel", std::nullopt,
         [](const std::string& id) -> Protocol::IMessage { return Protocol::CmdCancel{.RequestId = id}; },
         "CmdCancel is not a command"},
        {"an answer", PageA,
         [](const std::string& id) -> Protocol::IMessage { return Protocol::SnapshotResult{.RequestId = id}; },
         "SnapshotResult is not a command"},
        {"no build", PageA, nullptr, "build is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The exception comes out of the call itself, before a coroutine is started. That is why
        // nothing is spawned here and the returned object is dropped.
        try {
            (void)channel->SendAsync({}, ChannelBrowser, c.PageId, c.Build, clock->Now() + 45s);
            // Records the failure and goes on to the next row, where FAIL would leave the whole
            // test.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.Expected);
        }
    }
    EXPECT_TRUE(link->Sent().empty());
}

// Every record of the link group, default-built.
template <std::size_t... I>
std::vector<Protocol::IMessage> everyKind(std::index_sequence<I...>) {
    // Expands to one default-built message for each index, so the list follows the variant without
    // an edit.
    return {Protocol::IMessage(std::in_place_index<I>)...};
}

// Walks through the whole variant and not just the table, so a command kind added to the protocol
// fails here until it has a row.
TEST_F(CommandChannelTest, EveryCommandKindHasItsAnswerTimeAndActionFlag) {
    // kind -> (seconds with a timeoutMs of 0 and no urls, in ActionCommandTypes)
    const std::map<std::string_view, std::pair<int, bool>> expected = {
        {"CMD_SNAPSHOT", {15, false}},
        {"CMD_GET_TEXT", {15, false}},
        {"CMD_SCREENSHOT", {15, false}},
        {"CMD_POINTER", {15, true}},
        {"CMD_FILL", {15, true}},
        {"CMD_SELECT_OPTION", {15, true}},
        {"CMD_TYPE", {15, true}},
        {"CMD_PRESS_KEY", {15, true}},
        {"CMD_SCROLL", {15, true}},
        {"CMD_NAVIGATE", {32, true}},
        {"CMD_OPEN_PAGE", {15, true}},
        {"CMD_TAB", {15, true}},
        {"CMD_WAIT", {5, false}},
        {"CMD_HANDLE_DIALOG", {15, true}},
        {"CMD_DRAG", {15, true}},
        {"CMD_CONSOLE", {15, false}},
        {"CMD_NETWORK_RECORD", {15, false}},
        {"CMD_NETWORK_LIST", {15, false}},
        {"CMD_NETWORK_GET", {15, false}},
        {"CMD_EVALUATE", {15, true}},
        {"CMD_UPLOAD", {15, true}},
        {"CMD_RESIZE", {15, true}},
        {"CMD_FILL_FORM", {15, true}},
        {"CMD_WAIT_CONDITION", {5, true}},
        {"CMD_DOWNLOADS", {15, false}},
        {"CMD_WAIT_DOWNLOAD", {5, false}},
        {"CMD_EMULATE", {15, true}},
        {"CMD_NETWORK_RULES", {15, true}},
        {"CMD_OVERRIDES", {15, false}},
        {"CMD_REQUEST_HUMAN", {5, true}},
        {"CMD_SITE_TOOLS", {15, false}},
        {"CMD_CALL_SITE_TOOL", {5, true}},
        {"CMD_LOCATE", {15, false}},
    };
    std::set<std::string_view> commands;
    for (const auto& message :
         everyKind(std::make_index_sequence<std::variant_size_v<Protocol::IMessage::Variant>>())) {
        const auto kind = Protocol::TypeOf(message);
        // Only commands have a reply kind. Answers, other messages and CMD_CANCEL are passed over
        // here.
        if (!Protocol::ProtocolInfo::ReplyOf(kind)) {
            continue;
        }
        commands.insert(kind);
        const auto row = expected.find(kind);
        // Ends the test when a row is missing, because the next lines read from it.
        ASSERT_NE(row, expected.end()) << kind;
        EXPECT_EQ(channel->TimeoutFor(message), std::chrono::seconds(row->second.first)) << kind;
        EXPECT_EQ(Protocol::ProtocolInfo::ActionCommandTypes().contains(kind), row->second.second) << kind;
    }
    // The loop shows that each command has a row. This count, equal to the number of rows, shows
    // that no row is left without a command.
    EXPECT_EQ(commands.size(), 33u);
    EXPECT_FALSE(commands.contains("CMD_CANCEL"));

    // The caller's 10 s and the default slack of 5 s make 15 s.
    EXPECT_EQ(channel->TimeoutFor(Protocol::CmdWait{.TimeoutMs = 10000}), 15s);
    // A list of urls raises the time from 15 s to 42 s by being present, even when it is empty.
    EXPECT_EQ(channel->TimeoutFor(Protocol::CmdUpload{.Urls = std::vector<Protocol::UploadUrl>{}}), 42s);
    // Changed after the channel was built and still used by the next call: 500 ms and 2 s make
    // 2500 ms.
    options->WaitSlack = 2s;
    EXPECT_EQ(channel->TimeoutFor(Protocol::CmdCallSiteTool{.TimeoutMs = 500}), 2500ms);
    try {
        // This overload has only the kind's name to go by, so a waiting kind without its timeoutMs
        // is an error and gets no default.
        channel->TimeoutFor("CMD_WAIT", std::nullopt);
        FAIL() << "expected an argument error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "CMD_WAIT needs its timeoutMs");
    }
    // Adding the slack to a time this large cannot be represented, so the call throws and does not
    // wrap round to a small or negative wait.
    EXPECT_THROW(channel->TimeoutFor("CMD_WAIT_DOWNLOAD", std::numeric_limits<std::int64_t>::max()), std::out_of_range);
    // A kind with a fixed answer time needs no timeoutMs.
    EXPECT_EQ(channel->TimeoutFor("CMD_FILL", std::nullopt), 15s);
}

TEST_F(CommandChannelTest, TellsTheBrowserVersionAndWhetherTheCallGoesThroughARelay) {
    Connect(ChannelBrowser, 12);
    Connect("relay-abcdefgh", 19, "relay:r1");
    EXPECT_EQ(channel->BrowserVersion({}, ChannelBrowser), 12);
    // Zero stands for a browser the caller cannot reach, whether it is unknown or, as in the next
    // check, hidden by the caller's relay scope.
    EXPECT_EQ(channel->BrowserVersion({}, "nobody-abcdefgh"), 0);
    EXPECT_EQ(channel->BrowserVersion({.Relay = Registry::RelayScope::ForRelay("r1")}, ChannelBrowser), 0);

    EXPECT_FALSE(channel->ViaRelay({}, ChannelBrowser));
    EXPECT_TRUE(channel->ViaRelay({}, "relay-abcdefgh"));
    EXPECT_FALSE(channel->ViaRelay({}, "nobody-abcdefgh"));
    // A caller bound to a relay counts as going through one whatever the browser is, even for a
    // local browser it cannot see. Only for an unbound caller does the browser's own link decide.
    EXPECT_TRUE(channel->ViaRelay({.Relay = Registry::RelayScope::ForRelay("r9")}, ChannelBrowser));
    EXPECT_TRUE(channel->ViaRelay({.Relay = Registry::RelayScope::HideAll()}, "nobody-abcdefgh"));

    // The minimum version depends on the members as well as on the kind: the same CmdWait needs 4
    // for network idle but only 3 for an element.
    EXPECT_EQ(CommandChannel::MinVersionOf(Protocol::CmdWait{.Kind = Protocol::WaitKind::NetworkIdle}), 4);
    EXPECT_EQ(CommandChannel::MinVersionOf(Protocol::CmdWait{.Kind = Protocol::WaitKind::Element}), 3);
}

} // namespace
} // namespace Tovra::Bridge::Commands
