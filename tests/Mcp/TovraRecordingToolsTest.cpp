/*
 * Checks the recording tools at two levels. The fixture tests save a recording into the daemon's
 * folder, call a tool over HTTP, and let a scripted extension play the browser, so its prepared
 * answers decide how a replay ends. They compare the tool's answer and the commands the extension
 * received as exact JSON text, which makes key order part of the expectation. The remaining tests
 * call the tools' functions and their browser port directly, with fake links and no daemon. Time
 * comes from a manual clock throughout, so limits are reached by advancing it rather than by
 * waiting.
 */
#include "Mcp/TovraRecordingTools.hpp"

#include "Mcp/McpJson.hpp"
#include "Mcp/TokenStore.hpp"
#include "Platform/ManualClock.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Recordings/RecordingReplay.hpp"
#include "support/AsyncTestSupport.hpp"
#include "support/DaemonFixture.hpp"
#include "support/FakeCommandLink.hpp"
#include "support/McpToolCalls.hpp"
#include "support/RecordingSamples.hpp"
#include "support/ScriptedExtension.hpp"
#include "support/ToolStepsTable.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tovra::Bridge::Mcp {
namespace {

using namespace std::chrono_literals;
using Protocol::ErrorCode;
using Testing::McpCallAnswer;
using Testing::RecordingSamples;
using Testing::ScriptedExtension;

// These ids also stand written out in the expected commands below, so a change to Page or Snap
// must be made there too. Page has to keep the form page_ plus sixteen characters of a-z and 2-7,
// or the target check refuses it before the replay starts.
constexpr const char* Browser = "chrome-abcdefgh";
constexpr const char* Page = "page_aaaaaaaaaaaaaaaa";
constexpr const char* Snap = "snap_aaaaaaaaaaaaaaaa";
// The whole text of the refusal given to a relay-scoped caller, the same for both tools.
const std::string StayOnThisPc =
    R"({"code":"PERMISSION_DENIED","message":"recordings stay on this PC","recoverable":false})";

// Gives two JSON members without braces, so a caller can wrap them and append further members
// after a comma.
std::string ids() { return R"("browserId":")" + std::string(Browser) + R"(","pageId":")" + Page + "\""; }

// A daemon on a manual clock with one agent's token and one paired browser, played by the
// scripted extension with one page on the recording's start address, and the daemon's
// recordings folder.
class TovraRecordingToolsTest : public ::testing::Test {
protected:
    // The order matters: the pairing is seeded with the same credentials that the extension then
    // uses in its handshake. The answers set here let a replay of clicks and fills run to its end,
    // and a test replaces the one it wants to go differently. CMD_REQUEST_HUMAN has no answer
    // here, so a test that leads to it must supply one.
    TovraRecordingToolsTest() {
        auto created = daemon.Server().Services().Tokens->Create("alice", false, std::chrono::system_clock::now());
        token = std::move(created.Token);
        const auto credentials = ScriptedExtension::NewCredentials(Browser);
        daemon.SeedPairing(Browser, credentials.Secret, ScriptedExtension::DefaultExtensionId);
        ext = std::make_unique<ScriptedExtension>(daemon.WsPort());
        auto page = ScriptedExtension::MakePage(Page);
        // With the page already at the recording's start address, a replay has no need to
        // navigate, and the first command expected is the search for the element.
        page.Url = RecordingSamples::Start;
        ext->Handshake(credentials, 19, {page});
        for (const char* kind : {"CMD_POINTER", "CMD_FILL", "CMD_TYPE", "CMD_NAVIGATE"}) {
            ext->Answer(kind, ScriptedExtension::Reply::Result([](const std::string& id) {
                            return Protocol::ActionResult{.RequestId = id, .PageChanged = false};
                        }));
        }
        // One match is the case in which a replay goes on to act on the element; other counts are
        // set per test.
        ext->Answer("CMD_LOCATE", Located(1));
    }

    // Reads the token member at the time of the call, so a test changes who is calling by
    // assigning another token first.
    McpCallAnswer Call(const std::string& tool, const std::string& arguments) {
        return Testing::CallTool(daemon.HttpPort(), token, tool, arguments);
    }
    // The text in more goes in just before the closing brace, so it must be empty or begin with a
    // comma, as in ,"fromStep":1.
    McpCallAnswer Replay(const std::string& more = "") {
        return Call("recording_replay", "{" + ids() + R"(,"recordingId":")" + RecordingSamples::Id + "\"" + more + "}");
    }

    // The next `n` commands the browser received, as their kind and JSON less "type" and "requestId".
    std::vector<std::string> Received(std::size_t n) {
        // Commands are taken in the order they came, and those not taken stay for the next call. A
        // test that replays more than once has to take the first replay's commands before it
        // compares the second's. Leaving out the request id lets the rest be compared with fixed
        // text.
        std::vector<std::string> commands;
        while (commands.size() < n) {
            const auto command = ext->NextCommand();
            commands.push_back(std::string(Protocol::TypeOf(command)) + " " + McpJson::WriteReply(command));
        }
        return commands;
    }

    // Snapshot and reference are filled in for exactly one match; with zero or two there is no
    // single element to point at, and the count alone tells the replay why. The click or fill that
    // follows a match must carry these same two values.
    static Protocol::LocateResult locateResult(const std::string& id, std::int64_t matched) {
        Protocol::LocateResult result{.RequestId = id, .Url = RecordingSamples::Start, .Matched = matched};
        if (matched == 1) {
            result.SnapshotId = Snap;
            result.Ref = "A7";
        }
        return result;
    }
    // Captures the count by value, because the reply runs later, when the command arrives.
    static ScriptedExtension::Reply Located(std::int64_t matched) {
        return ScriptedExtension::Reply::Result([matched](const std::string& id) { return locateResult(id, matched); });
    }
    // Takes `time` on the daemon's clock before it answers, as a slow page would.
    ScriptedExtension::Reply LocatedAfter(Platform::Clock::Duration time, std::int64_t matched) {
        // The clock moves before the answer is returned, so the replay finds the time already
        // spent when it reads the result. The lambda keeps this, so the fixture must outlive the
        // reply.
        return ScriptedExtension::Reply{[this, time, matched](const Protocol::IMessage&, const std::string& id) {
            clock->Advance(time);
            return std::optional(Protocol::ProtocolJson::Serialize(Protocol::IMessage(locateResult(id, matched))));
        }};
    }

    // The declaration order is also the construction order: the daemon takes the clock, and the
    // store takes its path from the daemon. Destruction runs the other way, so the extension goes
    // away before the daemon it is connected to.
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    Testing::DaemonFixture daemon{Testing::DaemonFixture::MakeOptions(), clock};
    // What a test saves through this object is what the tools list and replay, with no tool call
    // needed to create it.
    Recordings::RecordingStore store{daemon.DataDir() / "recordings"};
    std::string token;
    // Held by pointer because it can be built only once the daemon has a port and the pairing has
    // been seeded.
    std::unique_ptr<ScriptedExtension> ext;
};

// The search describes the element by role, name and path, not by a reference, so it reads the
// same each time the step is tried.
const std::string LocateSend =
    R"(CMD_LOCATE {"pageId":"page_aaaaaaaaaaaaaaaa","role":"button","name":"Send","path":["form"]})";
// The snapshot and the reference come from locateResult, which shows that the click uses what the
// search just returned.
const std::string ClickSend =
    R"(CMD_POINTER {"pageId":"page_aaaaaaaaaaaaaaaa","action":"click","snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A7"})";

TEST_F(TovraRecordingToolsTest, ListsTheSavedRecordingsNewestFirstWithTheirInputNames) {
    EXPECT_EQ(Call("recording_list", "{}").Text(0), R"({"recordings":[]})");
    // Save returns an empty optional on success and an error otherwise, so nullopt is the good
    // outcome.
    ASSERT_EQ(
        store.Save(RecordingSamples::Of({RecordingSamples::Click("Send")}, RecordingSamples::IdNumber(1), 10, "Older")),
        std::nullopt);
    // The first step has its own address, and that one becomes startUrl. The two fields share the
    // name Email, so the second is listed as "Email (2)"; the click takes no value and adds no
    // input. Three steps therefore give two inputs.
    ASSERT_EQ(store.Save(RecordingSamples::Of({RecordingSamples::Fill("Email", std::nullopt, "https://shop.example/a"),
                                               RecordingSamples::Fill("Email"), RecordingSamples::Click("Send")},
                                              RecordingSamples::IdNumber(2), 20, "Newer")),
              std::nullopt);
    const auto answer = Call("recording_list", "{}");
    EXPECT_FALSE(answer.IsError());
    // The middle piece needs the j delimiter: its text contains a parenthesis followed by a quote,
    // in "Email (2)", which would end a plain raw string early.
    EXPECT_EQ(answer.Text(0),
              R"({"recordings":[{"recordingId":"0f8fad5b-d9cb-469f-a165-000000000002","name":"Newer","createdAt":20,)"
              R"j("steps":3,"startUrl":"https://shop.example/a","inputs":["Email","Email (2)"]},)j"
              R"({"recordingId":"0f8fad5b-d9cb-469f-a165-000000000001","name":"Older","createdAt":10,"steps":1,)"
              R"("startUrl":"https://shop.example/login","inputs":[]}]})");
}

TEST_F(TovraRecordingToolsTest, ReplaysTheOneElementFoundAndStopsAtTwo) {
    ASSERT_EQ(store.Save(RecordingSamples::Of({RecordingSamples::Click("Send"), RecordingSamples::Click("Send")})),
              std::nullopt);
    // When a replay is done, step equals the number of steps, here 2 of 2. When it stops, step is
    // the zero-based index of the step it could not finish.
    EXPECT_EQ(Replay().Text(0), R"({"status":"done","step":2,"steps":2})");
    EXPECT_EQ(Received(4), (std::vector<std::string>{LocateSend, ClickSend, LocateSend, ClickSend}))
        << "the page is at the start address: no navigation";

    // Replaces the single match from the constructor. Two matches stop the replay, because nothing
    // tells which of the two was recorded. Starting at step 1 also shows that the index reported
    // counts from the recording's beginning, not from where this call began.
    ext->Answer("CMD_LOCATE", Located(2));
    EXPECT_EQ(Replay(R"(,"fromStep":1)").Text(0), R"({"status":"stopped","step":1,"steps":2,"reason":"ambiguous"})");
    EXPECT_EQ(Received(1), std::vector<std::string>{LocateSend});
}

TEST_F(TovraRecordingToolsTest, AStaleElementIsSearchedForOnceMoreAndClickedAgain) {
    ASSERT_EQ(store.Save(RecordingSamples::Of({RecordingSamples::Click("Send")})), std::nullopt);
    // Shared ownership keeps one count however often the reply's callable is copied, and an atomic
    // could not be copied into it by value.
    auto clicks = std::make_shared<std::atomic<int>>(0);
    ext->Answer("CMD_POINTER", ScriptedExtension::Reply{[clicks](const Protocol::IMessage&, const std::string& id) {
                    // The first click fails as stale and the next succeeds. The replay searches
                    // again before it clicks again, since the old reference is no longer valid,
                    // which gives locate, click, locate, click.
                    const Protocol::IMessage reply =
                        ++*clicks == 1 ? Protocol::IMessage(Protocol::CommandError{
                                             id, Protocol::TovraError{ErrorCode::StaleReference, "stale", true}})
                                       : Protocol::IMessage(Protocol::ActionResult{.RequestId = id});
                    return std::optional(Protocol::ProtocolJson::Serialize(reply));
                }});
    EXPECT_EQ(Replay().Text(0), R"({"status":"done","step":1,"steps":1})");
    EXPECT_EQ(Received(4), (std::vector<std::string>{LocateSend, ClickSend, LocateSend, ClickSend}));

    // Now no click succeeds. After the second try the replay gives up and passes on the error's
    // code, with step 0 as the step left undone.
    ext->Answer("CMD_POINTER",
                ScriptedExtension::Reply::Error(Protocol::TovraError{ErrorCode::StaleReference, "stale", true}));
    EXPECT_EQ(Replay().Text(0),
              R"({"status":"stopped","step":0,"steps":1,"reason":"failed","code":"STALE_REFERENCE"})");
}

TEST_F(TovraRecordingToolsTest, AnElementThatNeverShowsUpIsNotFoundAfterTenSeconds) {
    ASSERT_EQ(store.Save(RecordingSamples::Of({RecordingSamples::Click("Send")})), std::nullopt);
    // The page takes the whole ten seconds to find nothing.
    ext->Answer("CMD_LOCATE", LocatedAfter(Recordings::RecordingReplay::SearchLimit, 0));
    // One answer uses up exactly SearchLimit on the manual clock, so the search ends with notFound
    // while the test itself does not wait ten seconds.
    EXPECT_EQ(Replay().Text(0), R"({"status":"stopped","step":0,"steps":1,"reason":"notFound"})");
    EXPECT_EQ(Received(1), std::vector<std::string>{LocateSend});
}

TEST_F(TovraRecordingToolsTest, AValueIsFilledWhenGivenAndElseTheUserIsAsked) {
    ASSERT_EQ(store.Save(RecordingSamples::Of({RecordingSamples::Fill("Email")})), std::nullopt);
    const std::string locate =
        R"(CMD_LOCATE {"pageId":"page_aaaaaaaaaaaaaaaa","role":"textbox","name":"Email","path":["form"]})";
    // The key is the input's name as recording_list shows it, and the value reaches the page in a
    // CMD_FILL right after the search.
    const auto filled = Replay(R"(,"inputs":{"Email":"me@shop.example"})");
    EXPECT_EQ(filled.Text(0), R"({"status":"done","step":1,"steps":1})");
    EXPECT_EQ(Received(2), (std::vector<std::string>{locate, R"(CMD_FILL {"pageId":"page_aaaaaaaaaaaaaaaa",)"
                                                             R"("snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A7",)"
                                                             R"("value":"me@shop.example"})"}));

    // The letters outside ASCII are written as UTF-8 bytes. A hex escape takes in all hex digits
    // that follow it, so a letter from a to f directly after one would need the literal to be
    // split there. The quoted part is the input's name.
    const std::string ask = "CMD_REQUEST_HUMAN {\"pageId\":\"page_aaaaaaaaaaaaaaaa\",\"reason\":\"H\xC3\xA3y "
                            "\xC4\x91i\xE1\xBB\x81n \\\"Email\\\" r\xE1\xBB\x93i b\xE1\xBA\xA5m Xong\","
                            "\"timeoutMs\":25000}";
    struct Case {
        Protocol::HumanAnswer Answer;
        const char* Expected;
    };
    // Done completes the step without a CMD_FILL, since the user has typed the value. Declined and
    // waiting both leave the replay at step 0, with different reasons so that the caller can tell
    // a refusal from an answer still to come.
    const Case cases[] = {
        {Protocol::HumanAnswer::Done, R"({"status":"done","step":1,"steps":1})"},
        {Protocol::HumanAnswer::Declined, R"({"status":"stopped","step":0,"steps":1,"reason":"inputDeclined"})"},
        {Protocol::HumanAnswer::Waiting, R"({"status":"stopped","step":0,"steps":1,"reason":"inputWaiting"})"},
    };
    // Received takes both commands of a case before the next case starts, so the comparisons do
    // not run into each other.
    for (const auto& c : cases) {
        ext->Answer("CMD_REQUEST_HUMAN", ScriptedExtension::Reply::Result([answer = c.Answer](const std::string& id) {
                        return Protocol::HumanResult{.RequestId = id, .Answer = answer};
                    }));
        EXPECT_EQ(Replay().Text(0), c.Expected);
        // The call starts at this step: the field is not focused first.
        EXPECT_EQ(Received(2), (std::vector<std::string>{locate, ask}));
    }
}

TEST_F(TovraRecordingToolsTest, ArgumentsAreCheckedInOrder) {
    ASSERT_EQ(store.Save(RecordingSamples::Of({RecordingSamples::Fill("Email"), RecordingSamples::Click("Send")})),
              std::nullopt);
    // The tool's own refusals in full are rows of ReplayArgumentsBecomeTheStartOrTheExactRefusalInOrder;
    // here the browserId first and a step that the stored recording does not have.
    struct Case {
        std::string Arguments;
        std::string Error;
    };
    // In the first row the pageId and the other values are wrong too, yet the browserId is the one
    // reported. In the second the ids are fine, but the recording has two steps, so 0 and 1 are
    // valid and 2 is just past the end.
    const Case cases[] = {
        {R"({"browserId":"Chrome","pageId":"nope","recordingId":"x","fromStep":9})",
         "browserId must be a browserId returned by browser_list"},
        {"{" + ids() + R"(,"recordingId":")" + RecordingSamples::Id + R"(","fromStep":2})",
         "fromStep must be a step of the recording: 0 to steps - 1"},
    };
    for (const auto& c : cases) {
        const auto answer = Call("recording_replay", c.Arguments);
        // Wrong arguments come back as a JSON-RPC error, -32602 for invalid params, not as a tool
        // result. The assertion stops the test before the code and message of an absent error are
        // read.
        ASSERT_NE(answer.Error, nullptr) << c.Arguments.substr(0, 200);
        EXPECT_EQ(answer.ErrorCode(), "-32602");
        EXPECT_EQ(answer.ErrorMessage(), c.Error);
    }
    // A well-formed id under which nothing was saved. This is a tool result marked as an error,
    // not a protocol error, and it suggests the tool that lists the valid ids.
    const auto unknown =
        Call("recording_replay", "{" + ids() + R"(,"recordingId":")" + RecordingSamples::IdNumber(5) + "\"}");
    EXPECT_TRUE(unknown.IsError());
    EXPECT_EQ(unknown.Text(0), R"({"code":"ELEMENT_NOT_FOUND","message":"No recording saved on this PC has this )"
                               R"(recordingId.","recoverable":false,"suggestedAction":"recording_list"})");

    // A value of exactly 10000 characters passes and is only ever sent to the page.
    const std::string value(10000, 'x');
    const auto passed = Replay(R"(,"inputs":{"Email":")" + value + "\"}");
    EXPECT_EQ(passed.Text(0), R"({"status":"done","step":2,"steps":2})");
    // Looks for ten characters of the value rather than all 10000, so a shortened echo would be
    // noticed as well.
    EXPECT_EQ(passed.Body.ToJson().find("xxxxxxxxxx"), std::string::npos) << "the value is never answered";
}

TEST_F(TovraRecordingToolsTest, ARelayScopedCallerIsRefusedBeforeItsArgumentsAreRead) {
    // A relay-scoped token, registered by its digest as the relay side does.
    auto made = daemon.Server().Services().Tokens->Create("tmp", false, std::chrono::system_clock::now());
    // Create is used to obtain a token text. Revoking its ordinary entry first means that the same
    // text is then accepted through the scoped entry, which is registered by the token's SHA-256
    // digest.
    ASSERT_TRUE(daemon.Server().Services().Tokens->Revoke("tmp"));
    daemon.Server().Services().Tokens->ReplaceScoped(
        "AAAAAAAAAAAAAAAAAAAAAA", Protocol::AuthCrypto::Sha256Hex(Protocol::AuthCrypto::AsBytes(made.Token)),
        std::chrono::system_clock::now());
    token = made.Token;
    const auto list = Call("recording_list", "{}");
    EXPECT_TRUE(list.IsError());
    EXPECT_EQ(list.Text(0), StayOnThisPc);
    // These arguments would fail the browserId check with -32602. Getting the permission refusal
    // instead shows that the caller is checked first.
    const auto replay = Call("recording_replay", R"({"browserId":"Chrome","pageId":"x","recordingId":"x"})");
    EXPECT_TRUE(replay.IsError());
    EXPECT_EQ(replay.Text(0), StayOnThisPc);
}

// ---- Without a daemon: the tools' own logic, from the arguments and the recordings to the answer
// or the exact argument error.

// The target check, then where the replay of `recording` would start, as "from <step>" and each
// input "<name>=<value>", or "error: <text>".
std::string replayStart(const std::string& arguments, const Protocol::Recording& recording) {
    // Goes through the two checks in the order under test: the target's ids first, then the start
    // within the recording. The first failure ends it, so a row with several mistakes shows which
    // one takes precedence.
    const Testing::BoundArgs bound(TovraRecordingTools::Declarations(), "recording_replay", arguments);
    if (auto target = TovraRecordingTools::CheckTarget(bound.Args()); !target) {
        return "error: " + target.error().Message;
    }
    const auto start = TovraRecordingTools::StartOf(bound.Args(), recording);
    if (!start) {
        return "error: " + start.error().Message;
    }
    auto shown = "from " + std::to_string(start->FromStep);
    // Inputs come out sorted by name, whatever their order in the arguments. Values are cut to 20
    // bytes to keep the expected text short; for two-byte characters that is ten of them.
    for (const auto& [name, value] : start->Inputs) {
        shown += " " + name + "=" + value.substr(0, 20);
    }
    return shown;
}

TEST(TovraRecordingToolsStepsTest, ReplayArgumentsBecomeTheStartOrTheExactRefusalInOrder) {
    // Four steps, so fromStep may be 0 to 3. The accepted input names are Email, Email (2) and
    // Code; the click offers none.
    const auto recording =
        RecordingSamples::Of({RecordingSamples::Fill("Email"), RecordingSamples::Fill("Email"),
                              RecordingSamples::Fill("Code", "Code"), RecordingSamples::Click("Send")});
    const std::string inputs =
        "error: inputs: at most 200, each a name from recording_list's inputs for this recording, each value at most "
        "10000 characters";
    const std::string fromStep = "error: fromStep must be a step of the recording: 0 to steps - 1";
    // Adds members to an otherwise valid call, under the same rule as Replay: empty, or starting
    // with a comma.
    const auto with = [](const std::string& more) {
        return "{" + ids() + R"(,"recordingId":")" + RecordingSamples::Id + "\"" + more + "}";
    };
    std::string twoByteValue;
    // Makes 10000 characters in 20000 bytes, which a limit counted in bytes would refuse.
    for (int i = 0; i < 10000; ++i) {
        twoByteValue += "\xC3\xA9";
    }
    std::string manyInputs;
    // Makes 201 members, one more than the 200 allowed, with a comma before all but the first.
    for (int i = 0; i < 201; ++i) {
        manyInputs += (i ? ",\"x" : "\"x") + std::to_string(i) + R"(":"v")";
    }
    struct Case {
        std::string Arguments;
        std::string Expected;
    };
    // Null counts as not given, and an empty value is allowed. Inputs belonging to steps before
    // fromStep are still accepted: Email is step 0 in the row that starts at 3. Names match by
    // case, so "email" is unknown, and a name given twice is refused rather than letting one value
    // win. The row with fromStep 4 and an unknown name reports fromStep, which fixes the order of
    // those two checks.
    const Case cases[] = {
        {with(""), "from 0"},
        {with(R"j(,"fromStep":3,"inputs":{"Email (2)":"b","Email":"a","Code":""})j"),
         "from 3 Code= Email=a Email (2)=b"},
        {with(R"(,"fromStep":null,"inputs":null)"), "from 0"},
        {with(R"(,"inputs":{"Email":")" + std::string(10000, 'x') + "\"}"), "from 0 Email=xxxxxxxxxxxxxxxxxxxx"},
        // The browserId, then the pageId, then fromStep, then the inputs.
        {R"({"browserId":"Chrome","pageId":"nope","recordingId":"x","fromStep":9})",
         "error: browserId must be a browserId returned by browser_list"},
        {R"({"browserId":"chrome-abcdefgh","pageId":"page_x","recordingId":"x","fromStep":9})",
         R"(error: pageId does not match ^page_[a-z2-7]{16}\z)"},
        {with(R"(,"fromStep":4,"inputs":{"email":"a"})"), fromStep},
        {with(R"(,"fromStep":-1)"), fromStep},
        {with(R"(,"inputs":{"email":"a"})"), inputs},
        {with(R"(,"inputs":{"Email":"a","Email":"b"})"), inputs},
        {with(R"(,"inputs":{"Email":")" + std::string(10001, 'x') + "\"}"), inputs},
        // Characters, not bytes: 10000 of two bytes each pass.
        {with(R"(,"inputs":{"Email":")" + twoByteValue + "\"}"), "from 0 Email=" + twoByteValue.substr(0, 20)},
        {with(R"(,"inputs":{"Email":1})"), inputs},
        {with(R"(,"inputs":{)" + manyInputs + "}"), inputs},
    };
    for (const auto& c : cases) {
        // Some arguments run to many thousands of characters, so a failure prints just their
        // beginning.
        EXPECT_EQ(replayStart(c.Arguments, recording), c.Expected) << c.Arguments.substr(0, 200);
    }
}

TEST(TovraRecordingToolsStepsTest, TheListSummarisesEachRecordingWithItsInputNames) {
    // Same recordings and same expected text as in the daemon test, but handed over directly and
    // already newest first.
    const std::vector<Protocol::Recording> recordings = {
        RecordingSamples::Of({RecordingSamples::Fill("Email", std::nullopt, "https://shop.example/a"),
                              RecordingSamples::Fill("Email"), RecordingSamples::Click("Send")},
                             RecordingSamples::IdNumber(2), 20, "Newer"),
        RecordingSamples::Of({RecordingSamples::Click("Send")}, RecordingSamples::IdNumber(1), 10, "Older"),
    };
    EXPECT_EQ(McpJson::Write(TovraRecordingTools::Listed({})), R"({"recordings":[]})");
    EXPECT_EQ(McpJson::Write(TovraRecordingTools::Listed(recordings)),
              R"({"recordings":[{"recordingId":"0f8fad5b-d9cb-469f-a165-000000000002","name":"Newer","createdAt":20,)"
              R"j("steps":3,"startUrl":"https://shop.example/a","inputs":["Email","Email (2)"]},)j"
              R"({"recordingId":"0f8fad5b-d9cb-469f-a165-000000000001","name":"Older","createdAt":10,"steps":1,)"
              R"("startUrl":"https://shop.example/login","inputs":[]}]})");
}

// ---- Without a daemon: the store's absence, and a browser reached through a relay.

TEST(TovraRecordingToolsRefusalTest, WithoutAStoreEveryCallerIsRefused) {
    auto clock = std::make_shared<Platform::ManualClock>();
    auto registry = std::make_shared<Registry::BrowserRegistry>();
    boost::asio::io_context io;
    auto book = std::make_shared<Commands::CommandBook>(clock);
    auto channel = std::make_shared<Commands::CommandChannel>(registry, std::make_shared<Testing::FakeHub>(),
                                                              std::make_shared<Config::BridgeOptions>(), book, clock);
    auto commands = std::make_shared<const PageCommands>(channel, std::make_shared<Commands::PageQueue>(clock), clock,
                                                         std::make_shared<PageOwners>(clock, 600s));
    Testing::TempFolder data;
    // A null store stands for a bridge that keeps no recordings. It refuses even a plain caller,
    // for whom the default context names no relay.
    const TovraRecordingTools hosted(nullptr, commands, registry, clock);
    const auto refused = hosted.Refusal(Commands::CallContext{});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->IsError);
    const TovraRecordingTools local(std::make_shared<Recordings::RecordingStore>(data.Path()), commands, registry,
                                    clock);
    // With a store, the plain caller passes and the refusal depends on the relay scope alone: one
    // that hides everything and one for a named relay are both refused.
    EXPECT_FALSE(local.Refusal(Commands::CallContext{}));
    EXPECT_TRUE(local.Refusal(Commands::CallContext{.Relay = Registry::RelayScope::HideAll()}));
    EXPECT_TRUE(local.Refusal(Commands::CallContext{.Relay = Registry::RelayScope::ForRelay("r1")}));
}

TEST(TovraRecordingToolsRefusalTest, TheReplayPortSendsNothingToABrowserReachedThroughARelay) {
    auto clock = std::make_shared<Platform::ManualClock>();
    auto registry = std::make_shared<Registry::BrowserRegistry>();
    auto hub = std::make_shared<Testing::FakeHub>();
    boost::asio::io_context io;
    auto book = std::make_shared<Commands::CommandBook>(clock);
    auto channel = std::make_shared<Commands::CommandChannel>(registry, hub, std::make_shared<Config::BridgeOptions>(),
                                                              book, clock);
    auto commands = std::make_shared<const PageCommands>(channel, std::make_shared<Commands::PageQueue>(clock), clock,
                                                         std::make_shared<PageOwners>(clock, 600s));
    const auto id = Registry::NewConnectionId();
    auto link = std::make_shared<Testing::FakeCommandLink>(19, std::nullopt, "relay:r1");
    Protocol::Page page;
    page.PageId = Page;
    page.Url = RecordingSamples::Start;
    // The browser is registered, its link is in the hub under the same connection id, and the link
    // is marked ready. A command would thus have a way out, so an empty list of sent commands
    // comes from the port's refusal and not from a missing connection.
    registry->Register(id, "relay-abcdefgh", 19, Protocol::BrowserMetadata{"Chrome", "1.0", std::nullopt}, {page},
                       clock->UtcNow(), "relay:r1");
    hub->Add(id, link);
    book->LinkReady("relay-abcdefgh", link);

    // The calling context is a plain local one, so what is refused here is the browser's route,
    // not the caller.
    const TovraRecordingTools::Port port(commands, registry, Commands::CallContext{}, "relay-abcdefgh", Page);
    // The address is still given, as it is known from the registration and needs no command to the
    // browser.
    EXPECT_EQ(port.PageUrl(), RecordingSamples::Start);
    const Protocol::IMessage locate =
        Protocol::CmdLocate{.RequestId = "req_aaaaaaaaaaaaaaaa", .PageId = Page, .Role = "button", .Name = "x"};
    // Both ways of sending are tried, because a check in just one of them would leave the other
    // open. The clock is never advanced, so the 45 second deadline cannot be what ends them.
    auto direct = Testing::Spawn(io, port.SendAsync(locate, clock->Now() + 45s));
    auto queued = Testing::Spawn(io, port.SendQueuedAsync(locate, clock->Now() + 45s));
    Testing::RunUntilIdle(io);
    // Done must hold before Value is read below, so this has to be an assertion that stops the
    // test.
    ASSERT_TRUE(direct->Done && queued->Done);
    const Protocol::TovraError refusal{ErrorCode::PermissionDenied, "recordings stay on this PC", false};
    EXPECT_EQ(direct->Value->Error, refusal);
    EXPECT_EQ(queued->Value->Error, refusal);
    EXPECT_TRUE(link->Sent().empty());
}

} // namespace
} // namespace Tovra::Bridge::Mcp
