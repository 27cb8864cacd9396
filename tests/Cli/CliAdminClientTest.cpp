// The daemon-facing verbs against a scripted admin port, for the answers a real daemon does not
// easily give: every status class, odd bodies, relay states, the pairing outcomes.

#include "Cli/TovraCli.hpp"
#include "Cli/CliTestRun.hpp"
#include "Protocol/ConnectionCode.hpp"
#include "support/DaemonFixture.hpp"
#include "support/ScriptedAdminPeer.hpp"
#include "support/SquattingListener.hpp"
#include "support/TempFolder.hpp"
#include "support/UnansweringPort.hpp"
#include "support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace Tovra::Bridge::Cli {
namespace {

using namespace std::chrono_literals;
using Bridge::Testing::ScriptedAdminPeer;
using Bridge::Testing::UnansweringPort;
using Testing::CliRun;

// Code and message go into the JSON unescaped, so a caller must not pass quotes, backslashes or
// control characters.
std::string errorBody(std::string_view code, std::string_view message) {
    return R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) + R"(","recoverable":false})";
}

// Constants like these are initialised from top to bottom within a source file, so RelayId has to
// stand before the codes built from it. It has the 22 characters that `relay remove` asks for.
const std::string RelayId = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string Code = "tovra-relay://relay.example.test/" + RelayId + "#ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The web form of the code above: same relay host, relay id and part after `#`, with `/c/` before
// the id. `connect` takes both forms.
const std::string WebCode = "https://relay.example.test/c/" + RelayId + "#ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Printed before the daemon's answer is known, so the `pair` and `connect` rows expect it on
// standard output even when the verb then fails.
const std::string Waiting =
    "Waiting for the browser (keep the code on the Tovra settings page valid; up to 5 minutes)\u2026\n";
const std::string PairHint =
    "\"Pair thu cong\" under \"Nang cao\" on the Tovra settings page (click the Tovra icon, then add ?debug=true to "
    "the page's address).\n";

// One verb against one scripted answer, and what it must print.
struct Row {
    TovraCli::Args Args;
    // Method and path in one string, as in `GET /admin/status`. The verb has to send exactly this
    // to meet the scripted answer.
    std::string Route;
    unsigned Status;
    std::string Body;
    // Exit code of the command, as opposed to Status, the HTTP status the stub sends.
    int Code;
    std::string Out;
    std::string Err;
};

class CliAgainstStub : public ::testing::Test {
protected:
    // Without a token file the command would stop with exit 2 before any request, so one is
    // written before the first run.
    CliAgainstStub() { Testing::WriteAdminToken(data_.Path()); }

    CliRun Run(TovraCli::Args args, const std::function<void(Config::CliEnvironment&)>& adjust = {}) {
        return Testing::RunCliIn(data_.Path(), std::move(args), [&](Config::CliEnvironment& env) {
            env.HttpPort = peer_.Port();
            env.CurrentDirectory = data_.Path();
            // Comes last, so a test can still override the stub's port or the current directory.
            if (adjust) adjust(env);
        });
    }

    Bridge::Testing::TempFolder data_;
    ScriptedAdminPeer peer_;
};

TEST_F(CliAgainstStub, StatusesMapToExitCodesWithOneErrorLine) {
    const std::string status = R"({"protocolVersion":19,"wsPort":47821,"httpPort":47822})";
    // The exit code follows the HTTP status: 404 gives 3, 408 gives 4, and the 400, 401, 409, 500
    // and 502 rows give 1. The token name with a space, a slash and a u-umlaut travels as
    // `a%20b%2F%C3%BC`: the slash is encoded so that the name stays one path segment, and the
    // umlaut is two UTF-8 bytes.
    const Row rows[] = {
        {{"status"},
         "GET /admin/status",
         200,
         status,
         0,
         "Daemon running: protocol v19, extensions port 47821, MCP/admin port 47822.\n",
         ""},
        // A success without a body still prints the fixed parts.
        {{"status"},
         "GET /admin/status",
         200,
         "",
         0,
         "Daemon running: protocol v, extensions port , MCP/admin port .\n",
         ""},
        {{"token", "revoke", "a b/\xC3\xBC"},
         "DELETE /admin/tokens/a%20b%2F%C3%BC",
         404,
         errorBody("NOT_FOUND", "no token with that name"),
         3,
         "",
         "error: no token with that name (NOT_FOUND)\n"},
        {{"token", "revoke", "ci"}, "DELETE /admin/tokens/ci", 200, "{}", 0, "Revoked token 'ci'.\n", ""},
        // 408 is the verbs' own by default: no line.
        {{"browsers"}, "GET /admin/browsers", 408, errorBody("COMMAND_TIMEOUT", "late"), 4, "", ""},
        {{"unpair", "b1"}, "POST /admin/unpair", 409, errorBody("CONFLICT", "busy"), 1, "", "error: busy (CONFLICT)\n"},
        {{"unpair", "b1"},
         "POST /admin/unpair",
         400,
         errorBody("INVALID_REQUEST", "bad id"),
         1,
         "",
         "error: bad id (INVALID_REQUEST)\n"},
        {{"unpair", "b1"}, "POST /admin/unpair", 200, "", 0, "Unpaired b1. The extension must pair again.\n", ""},
        {{"stop"},
         "POST /admin/stop",
         500,
         errorBody("INTERNAL_ERROR", "disk"),
         1,
         "",
         "error: disk (INTERNAL_ERROR)\n"},
        {{"stop"},
         "POST /admin/stop",
         401,
         errorBody("AUTH_FAILED", "no"),
         1,
         "",
         "error: the daemon rejected the admin token (is it running with a different data dir?)\n"},
        // An error answer that is no TovraError leaves message and code empty.
        {{"stop"}, "POST /admin/stop", 502, "<html>", 1, "", "error:  ()\n"},
        {{"stop"}, "POST /admin/stop", 200, "{}", 0, "Daemon stopping.\n", ""},
        {{"upload-dir"},
         "GET /admin/upload-dir",
         200,
         R"({"path":"/home/u/up"})",
         0,
         "Upload folder: /home/u/up\n",
         ""},
        {{"upload-dir"},
         "GET /admin/upload-dir",
         200,
         R"({"path":null})",
         0,
         "No upload folder set; file upload is off. Set one with `tovra-browser upload-dir set <path>`.\n",
         ""},
        {{"upload-dir", "clear"},
         "DELETE /admin/upload-dir",
         204,
         "",
         0,
         "Upload folder cleared; file upload is off.\n",
         ""},
        {{"browsers"}, "GET /admin/browsers", 200, R"({"browsers":[]})", 0, "No browsers connected.\n", ""},
        {{"browsers"},
         "GET /admin/browsers",
         200,
         R"({"browsers":[{"browserId":"chrome-abcdefgh","name":"chrome","profileName":"Work\u001b[31m","extensionVersion":"1.2.0","connectedAt":"2026-01-02T03:04:05Z"},)"
         R"({"browserId":"edge-0123456789abcdef0123","name":"edge-insider-x","profileName":"","extensionVersion":"1.3","connectedAt":"t"}]})",
         0,
         "chrome-abcdefgh          chrome     Work?[31m        v1.2.0  since 2026-01-02T03:04:05Z\n"
         "edge-0123456789abcdef0123 edge-insider-x                  v1.3  since t\n",
         ""},
        {{"token", "list"}, "GET /admin/tokens", 200, R"({"tokens":[]})", 0, "No tokens.\n", ""},
        {{"token", "list"},
         "GET /admin/tokens",
         200,
         R"({"tokens":[{"name":"ci","createdAt":"2026-01-02T03:04:05Z"},{"name":"claude-code","createdAt":"x"}]})",
         0,
         "ci                       created 2026-01-02T03:04:05Z\nclaude-code              created x\n",
         ""},
        {{"relay", "list"},
         "GET /admin/relay/targets",
         200,
         R"({"targets":[]})",
         0,
         "No relay targets. Pair a browser through a relay with `tovra-browser connect <connection code>`.\n",
         ""},
        {{"relay", "list"},
         "GET /admin/relay/targets",
         200,
         R"({"targets":[)"
         R"({"relayId":"r1","relayUrl":"wss://relay.example.test","browserId":"chrome-a","state":"pending","connected":false},)"
         R"({"relayId":"r2","relayUrl":"wss://relay.example.test","browserId":"chrome-b","state":"rejected","connected":false},)"
         R"({"relayId":"r3","relayUrl":"wss://relay.example.test","browserId":"chrome-c","state":"active","connected":true},)"
         R"({"relayId":"r4","relayUrl":"wss://relay.example.test","browserId":null,"state":"active","connected":false,"blockedUntil":"2026-01-02T00:00:00Z"}]})",
         0,
         "r1  wss://relay.example.test         chrome-a                 connecting\n"
         "r2  wss://relay.example.test         chrome-b                 rejected: run `tovra-browser connect` again\n"
         "r3  wss://relay.example.test         chrome-c                 connected\n"
         "r4  wss://relay.example.test         -                        not connected  (relay quota used up until "
         "2026-01-02T00:00:00Z)\n",
         ""},
    };
    for (const auto& row : rows) {
        // Rows that share a route, such as the two for `GET /admin/status`, need different answers
        // from it, so each answer is set right before its own run and not for the whole table up
        // front.
        peer_.Set(row.Route, {row.Status, row.Body});
        const auto run = Run(row.Args);
        EXPECT_EQ(run.Code, row.Code) << row.Route;
        // The tables pad their cells but do not cut them. In `browsers` the id column is 24 wide
        // plus a space: `chrome-abcdefgh` has 15 characters and gets nine more, while the
        // 25-character edge id pushes the rest of its line to the right. The escape character in
        // the profile name is printed as `?`.
        EXPECT_EQ(run.Out, row.Out) << row.Route;
        EXPECT_EQ(run.Err, row.Err) << row.Route;
    }
    // Every request carried the admin token; the unpair body is the id as typed.
    for (const auto& request : peer_.Requests()) EXPECT_EQ(request.AdminToken, Testing::AdminTokenText);
    const auto requests = peer_.Requests();
    // The projection compares the Target of the requests. Three rows unpair `b1`, and the first of
    // their requests is the one examined.
    const auto unpair = std::ranges::find(requests, std::string("/admin/unpair"), &ScriptedAdminPeer::Request::Target);
    ASSERT_NE(unpair, requests.end());
    EXPECT_EQ(unpair->Body, R"({"browserId":"b1"})");
    EXPECT_EQ(unpair->ContentType, "application/json");
}

TEST_F(CliAgainstStub, PairAndConnectWordTheirOutcomes) {
    const std::string paired =
        R"({"browserId":"chrome-abcdefgh","fingerprint":"AB12-CD34","relayId":")" + RelayId + "\"}";
    // The same status can mean different things here. `pair` reports a 400 as a general error with
    // exit 1, while `connect` blames the code and exits with 5. A 409 on `connect` is split by the
    // code in the body: PERMISSION_DENIED gives exit 6 and the advice to unpair first, CONFLICT
    // gives exit 1 and the advice to get a new code.
    const Row rows[] = {
        {{"pair", "ABCD-EFGH"},
         "POST /admin/pair",
         200,
         paired,
         0,
         Waiting + "Paired chrome-abcdefgh. Bridge fingerprint: AB12-CD34 \u2014 check that it shows the same under "
                   "\"Nang cao\" on the Tovra settings page (click the Tovra icon, then add ?debug=true to the page's "
                   "address).\n",
         ""},
        {{"pair", "ABCD-EFGH"},
         "POST /admin/pair",
         200,
         "",
         0,
         Waiting + "Paired . Bridge fingerprint:  \u2014 check that it shows the same under \"Nang cao\" on the Tovra "
                   "settings page (click the Tovra icon, then add ?debug=true to the page's address).\n",
         ""},
        {{"pair", "ABCD-EFGH"},
         "POST /admin/pair",
         408,
         errorBody("COMMAND_TIMEOUT", "x"),
         4,
         Waiting,
         "The code expired or was replaced by a newer `pair` command. For a new code click " + PairHint},
        {{"pair", "ABCD-EFGH"},
         "POST /admin/pair",
         409,
         errorBody("CONFLICT", "x"),
         1,
         Waiting,
         "The browser did not confirm this code; it was discarded. For a new code click " + PairHint},
        {{"pair", "ABCD-EFGH"},
         "POST /admin/pair",
         400,
         errorBody("INVALID_REQUEST", "not a pair code"),
         1,
         Waiting,
         "error: not a pair code (INVALID_REQUEST)\n"},
        {{"connect", WebCode},
         "POST /admin/relay/connect",
         200,
         paired,
         0,
         Waiting + "Connected chrome-abcdefgh through relay " + RelayId +
             ". Bridge fingerprint: AB12-CD34 \u2014 check that the Tovra settings page shows the same.\n",
         ""},
        {{"connect", Code},
         "POST /admin/relay/connect",
         400,
         errorBody("INVALID_REQUEST", "x"),
         5,
         Waiting,
         "error: the daemon refused the connection code. Copy it again from the Tovra settings page (click the Tovra "
         "icon), relay part.\n"},
        {{"connect", Code},
         "POST /admin/relay/connect",
         408,
         errorBody("COMMAND_TIMEOUT", "x"),
         4,
         Waiting,
         "The code expired, was replaced by a newer `connect`, or its relay was removed. Get a new code from the Tovra "
         "settings page (click the Tovra icon), relay part.\n"},
        {{"connect", Code},
         "POST /admin/relay/connect",
         409,
         errorBody("PERMISSION_DENIED", "x"),
         6,
         Waiting,
         "This browser is already paired with this daemon on this computer. Run `tovra-browser unpair <browserId>` "
         "first to pair it through the relay instead.\n"},
        {{"connect", Code},
         "POST /admin/relay/connect",
         409,
         errorBody("CONFLICT", "x"),
         1,
         Waiting,
         "The browser did not confirm this code; it was discarded. Get a new code from the Tovra settings page (click "
         "the Tovra icon), relay part.\n"},
        {{"connect", Code},
         "POST /admin/relay/connect",
         500,
         errorBody("INTERNAL_ERROR", "disk"),
         1,
         Waiting,
         "error: disk (INTERNAL_ERROR)\n"},
        {{"connect", Code},
         "POST /admin/relay/connect",
         404,
         errorBody("NOT_FOUND", "gone"),
         3,
         Waiting,
         "error: gone (NOT_FOUND)\n"},
    };
    for (const auto& row : rows) {
        peer_.Set(row.Route, {row.Status, row.Body});
        const auto run = Run(row.Args);
        EXPECT_EQ(run.Code, row.Code) << row.Route << " " << row.Status;
        EXPECT_EQ(run.Out, row.Out) << row.Route << " " << row.Status;
        EXPECT_EQ(run.Err, row.Err) << row.Route << " " << row.Status;
    }
    const auto requests = peer_.Requests();
    ASSERT_FALSE(requests.empty());
    // The first row sent a pair code and the last one a connection code. The latter goes out
    // whole, with its scheme and the part after `#`; the command line does not take it apart for
    // the daemon.
    EXPECT_EQ(requests.front().Body, R"({"code":"ABCD-EFGH"})");
    EXPECT_EQ(requests.back().Body, R"({"code":")" + Code + "\"}");
}

TEST_F(CliAgainstStub, LocalChecksFailBeforeAnyRequest) {
    // Hides the outer Row: these cases end before a request, so there is no route or answer to
    // script.
    struct Row {
        TovraCli::Args Args;
        int Code;
        std::string Err;
    };
    // The link lacks `/c/` and the part after `#`; the relay ids are one character short and one
    // too long, 21 and 23; the client name differs from `claude-code` in case alone; and the
    // folder is a space and a tab, which counts as no path.
    const Row rows[] = {
        {{"connect", "https://relay.example.test/" + RelayId},
         5,
         "error: that is not a Tovra connection code. Copy it again from the Tovra settings page (click the Tovra "
         "icon), relay part.\n"},
        {{"relay", "remove", RelayId.substr(1)},
         1,
         "error: that is not a relayId (22 characters). `tovra-browser relay list` shows them.\n"},
        {{"relay", "remove", RelayId + "A"},
         1,
         "error: that is not a relayId (22 characters). `tovra-browser relay list` shows them.\n"},
        {{"mcp-config", "--client", "Claude-Code"},
         1,
         "error: unsupported client 'Claude-Code'. Supported: claude-code. Other clients: `tovra-browser token create "
         "<name>` and an HTTP MCP config with an Authorization header.\n"},
        {{"upload-dir", "set", " \t"}, 1, "error: give the folder's path.\n"},
    };
    for (const auto& row : rows) {
        const auto run = Run(row.Args);
        EXPECT_EQ(run.Code, row.Code) << row.Args[0];
        EXPECT_EQ(run.Out, "") << row.Args[0];
        EXPECT_EQ(run.Err, row.Err) << row.Args[0];
    }
    // The stub was there to be reached in each run, so an empty list shows that the refusals came
    // from the command line itself.
    EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(CliAgainstStub, TokenRelayAndUploadVerbsSendTheirBodies) {
    // This answer serves both creations, with and without `--rotate`; the difference between them
    // shows in the request bodies compared at the end.
    peer_.Set("POST /admin/tokens", {201, R"({"name":"ci","token":"c2VjcmV0"})"});
    auto run = Run({"token", "create", "ci"});
    EXPECT_EQ(run.Code, 0);
    EXPECT_EQ(run.Out, "Token 'ci' (shown once; store it now):\nc2VjcmV0\n");
    run = Run({"token", "create", "ci", "--rotate"});
    EXPECT_EQ(run.Code, 0);

    peer_.Set("DELETE /admin/relay/targets/" + RelayId, {200, "{}"});
    run = Run({"relay", "remove", RelayId});
    EXPECT_EQ(run.Code, 0);
    EXPECT_EQ(run.Out, "Removed relay " + RelayId + ". Its browser must `connect` again to use this daemon.\n");

    peer_.Set("PUT /admin/upload-dir", {200, R"({"path":"/srv/up"})"});
    // The path is made absolute against the current directory and tidied before it is sent:
    // `sub/../up/.` becomes `up` in the data folder, and the `.` further down becomes the data
    // folder itself. What gets printed is the path the daemon answers with, here `/srv/up`.
    run = Run({"upload-dir", "set", "sub/../up/."});
    EXPECT_EQ(run.Code, 0);
    EXPECT_EQ(run.Out, "Upload folder: /srv/up. Agents may upload files from it (on sites you allowed).\n");
    // The handled list is empty: even 408 prints the daemon's line.
    peer_.Set("PUT /admin/upload-dir", {408, errorBody("COMMAND_TIMEOUT", "the folder check took too long")});
    run = Run({"upload-dir", "set", "."});
    EXPECT_EQ(run.Code, 4);
    EXPECT_EQ(run.Err, "error: the folder check took too long (COMMAND_TIMEOUT)\n");

    // One refusal, two wordings: `mcp-config` explains that the token exists and points to
    // `--rotate`, while `token create` prints the daemon's own message.
    peer_.Set("POST /admin/tokens", {409, errorBody("PERMISSION_DENIED", "exists")});
    run = Run({"mcp-config", "--client", "claude-code"});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "A token named 'claude-code' already exists. Replacing it stops every config that uses the old "
                       "token. Run again with --rotate to replace it.\n");
    run = Run({"token", "create", "ci"});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "error: exists (PERMISSION_DENIED)\n");

    const auto requests = peer_.Requests();
    // Ends the test if the count is off, since the indexes below could then read past the end. In
    // order: two token creations, the relay removal, two folder settings, the `mcp-config` token
    // and the refused creation.
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[0].Body, R"({"name":"ci","rotate":false})");
    EXPECT_EQ(requests[1].Body, R"({"name":"ci","rotate":true})");
    EXPECT_EQ(requests[3].Body, R"({"path":")" + (data_.Path() / "up").string() + "\"}");
    EXPECT_EQ(requests[4].Body, R"({"path":")" + data_.Path().string() + "\"}");
    EXPECT_EQ(requests[5].Body, R"({"name":"claude-code","rotate":false})");
}

TEST(CliAdminClient, NoTokenFileOrNothingListeningMeansNotRunning) {
    Bridge::Testing::TempFolder data;
    // The folder holds no token file yet, and that alone decides the answer: exit 2, with wording
    // that differs from the case where nothing listens.
    auto run = Testing::RunCliIn(data.Path(), {"status"});
    EXPECT_EQ(run.Code, 2);
    EXPECT_EQ(run.Err, "error: the daemon is not running (no admin token yet). Start it with `tovra-browser start`.\n");

    Testing::WriteAdminToken(data.Path());
    std::uint16_t closed = 0;
    {
        boost::asio::io_context io;
        // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of
        // the block, so the number is known while nobody listens on it any more.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
        closed = probe.local_endpoint().port();
    }
    run =
        Testing::RunCliIn(data.Path(), {"browsers"}, [closed](Config::CliEnvironment& env) { env.HttpPort = closed; });
    EXPECT_EQ(run.Code, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "error: the daemon is not running (nothing answered on 127.0.0.1:" + std::to_string(closed) +
                           "). Start it with `tovra-browser start`.\n");
}

TEST(CliAdminClient, AMalformedTokenIsSentAsWrittenAndTheDaemonsRefusalSaysSo) {
    Bridge::Testing::TempFolder data;
    ScriptedAdminPeer peer;
    // The stub refuses each status request, whatever token it carries. The exit code is therefore
    // the same for all three files, and the recorded header shows what the file's text was turned
    // into.
    peer.Set("GET /admin/status", {401, errorBody("AUTH_FAILED", "admin token required")});
    const auto toPeer = [&](Config::CliEnvironment& env) { env.HttpPort = peer.Port(); };
    struct Case {
        std::string File;
        std::string Sent;
    };
    // The file's whole text, a byte-order mark dropped and trimmed, whatever its shape.
    for (const auto& c : {Case{"not-a-token", "not-a-token"}, Case{"\xEF\xBB\xBF  short \r\n", "short"},
                          Case{"\n\t \n", ""}}) {
        SCOPED_TRACE(c.Sent);
        Testing::WriteAdminToken(data.Path(), c.File);
        // The stub keeps its requests from case to case, so each one checks that the list grew by
        // exactly one. A file of nothing but whitespace still leads to a request, with an empty
        // token.
        const auto before = peer.Requests().size();
        const auto run = Testing::RunCliIn(data.Path(), {"status"}, toPeer);
        EXPECT_EQ(run.Code, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, "error: the daemon rejected the admin token (is it running with a different data dir?)\n");
        const auto requests = peer.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().AdminToken, c.Sent);
    }

    // Nothing listening: not running, as with a well-formed token.
    Testing::WriteAdminToken(data.Path(), "not-a-token");
    std::uint16_t closed = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
        closed = probe.local_endpoint().port();
    }
    auto run = Testing::RunCliIn(data.Path(), {"status"}, [&](Config::CliEnvironment& env) { env.HttpPort = closed; });
    EXPECT_EQ(run.Code, 2);
    EXPECT_EQ(run.Err, "error: the daemon is not running (nothing answered on 127.0.0.1:" + std::to_string(closed) +
                           "). Start it with `tovra-browser start`.\n");

    // Text that cannot travel in a header is never sent.
    const auto before = peer.Requests().size();
    // A line break inside the text, another control character, and 5000 characters. The first
    // differs from the trimmed case above, where the line break stood at the end and was dropped.
    for (const std::string& file : {std::string("abc\ndef"), std::string("abc\x01"), std::string(5000, 'a')}) {
        Testing::WriteAdminToken(data.Path(), file);
        run = Testing::RunCliIn(data.Path(), {"status"}, toPeer);
        EXPECT_EQ(run.Code, 1);
        EXPECT_EQ(run.Err, "error: the admin token file holds a line break or another control character, or is too "
                           "large; it was not sent. Delete it and start the daemon again.\n");
    }
    EXPECT_EQ(peer.Requests().size(), before);
}

TEST(CliAdminClient, NoAnswerInTimeIsExitFourAndCtrlCIsExitOne) {
    Bridge::Testing::TempFolder data;
    Testing::WriteAdminToken(data.Path());
    UnansweringPort silent(UnansweringPort::Way::KeepsSilent);
    auto run = Testing::RunCliIn(data.Path(), {"status"}, [&](Config::CliEnvironment& env) {
        env.HttpPort = silent.Port();
        // No answer will come, so the run lasts as long as this limit; 300ms keeps it short.
        env.RequestTimeout = 300ms;
    });
    EXPECT_EQ(run.Code, 4);
    EXPECT_EQ(run.Err, "error: the daemon did not answer in time; the outcome is unknown.\n");

    // Ctrl+C once `pair` waits: exit 1, nothing printed after the waiting line.
    Async::AsyncSignal cancel;
    Testing::WatchedOutput output;
    Bridge::Testing::CapturedCli cli(data.Path());
    cli.Env.HttpPort = silent.Port();
    // The checks below read what the command prints from `output`, which lets this thread wait for
    // a line while the command is still running.
    output.Attach(cli.Env);
    // The command runs on the pool's thread, which leaves this one free to watch the output and
    // fire the signal. The pool is declared after `cancel`, `output` and `cli`, so it is destroyed
    // first and its thread is joined while the things the coroutine uses still exist.
    boost::asio::thread_pool pool(1);
    auto pairing =
        boost::asio::co_spawn(pool, TovraCli::RunAsync({"pair", "ABCD-EFGH"}, cli.Env, cancel), boost::asio::use_future);
    // A signal fired earlier could end the command before it had printed anything. Waiting for the
    // exact text puts the cancellation in the middle of the wait for the browser.
    output.WaitFor([](const std::string& out, const std::string&) { return out == Waiting; }, "the waiting line");
    cancel.Fire();
    EXPECT_EQ(Bridge::Testing::waitFor(pairing), 1);
    EXPECT_EQ(output.Out(), Waiting);
    EXPECT_EQ(output.Err(), "");
}

// This line goes with exit 4, the next one with exit 1: time ran out, or the connection ended
// without an answer. Either way the daemon may have acted on the request, so both call the outcome
// unknown.
const std::string NoAnswerLine = "error: the daemon did not answer in time; the outcome is unknown.\n";
const std::string BrokeLine = "error: the connection to the daemon broke; the outcome is unknown (check with "
                          "`tovra-browser status`, `token list` or `browsers` before retrying).\n";

// The listener is this user's own: whatever it does with the connection, the command line says
// that, and never that the port belongs to another user.
TEST(CliAdminClient, ThisUsersListenerThatDoesNotAnswerIsNeverCalledAnotherUsers) {
    Bridge::Testing::TempFolder data;
    Testing::WriteAdminToken(data.Path());
    const struct {
        UnansweringPort::Way Way;
        int Code;
        // A reference is enough, because the lines are namespace constants and outlive the table.
        const std::string& Err;
    } cases[] = {
        {UnansweringPort::Way::ClosesAtOnce, 1, BrokeLine},
        {UnansweringPort::Way::Resets, 1, BrokeLine},
        // Never taken out of the queue of a listener of this user: a busy daemon, waited for until
        // the request's time limit.
        {UnansweringPort::Way::NeverTakes, 4, NoAnswerLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Way));
        UnansweringPort port(c.Way);
        const auto run = Testing::RunCliIn(data.Path(), {"status"}, [&](Config::CliEnvironment& env) {
            env.HttpPort = port.Port();
            // Only the listener that does not take the connection uses up this limit; the other
            // two cases end when the connection breaks.
            env.RequestTimeout = 2200ms;
        });
        EXPECT_EQ(run.Code, c.Code);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, c.Err);
    }
}

// Every connection slot of the real daemon's admin port held by idle connections: the daemon
// still takes the command line's connection, which is answered as its own user's.
TEST(CliAdminClient, ADaemonWithEveryConnectionInUseStillAnswersItsOwnUser) {
    Bridge::Testing::DaemonFixture daemon;
    boost::asio::io_context io;
    // Declared after `io`, so the sockets are closed before their context goes. They stay open to
    // the end of the test and nothing is written to them, so all 300 connections are idle while
    // the verbs run.
    std::vector<boost::asio::ip::tcp::socket> held;
    for (int i = 0; i < 300; ++i) {
        held.emplace_back(io);
        held.back().connect({boost::asio::ip::address_v4::loopback(), daemon.HttpPort()});
    }
    const struct {
        TovraCli::Args Args;
        std::string Out;
    } verbs[] = {
        {{"status"}, "Daemon running: protocol v19, extensions port " + std::to_string(daemon.WsPort()) +
                         ", MCP/admin port " + std::to_string(daemon.HttpPort()) + ".\n"},
        {{"token", "list"}, "No tokens.\n"},
    };
    for (const auto& verb : verbs) {
        const auto run = Testing::RunCliIn(daemon.DataDir(), verb.Args, [&](Config::CliEnvironment& env) {
            env.HttpPort = daemon.HttpPort();
            env.WsPort = daemon.WsPort();
        });
        EXPECT_EQ(run.Code, 0) << verb.Args[0];
        EXPECT_EQ(run.Out, verb.Out);
        EXPECT_EQ(run.Err, "");
    }
}

TEST(CliAdminClient, AnotherUsersListenerNeverReceivesTheToken) {
    // The listener has to run under another identity, which takes root; for an ordinary user the
    // test is skipped and not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    Bridge::Testing::TempFolder data;
    Testing::WriteAdminToken(data.Path());
    for (const auto kind : {Bridge::Testing::SquattingListener::Kind::OtherUid,
                            Bridge::Testing::SquattingListener::Kind::OtherUserNamespace}) {
        Bridge::Testing::SquattingListener squatter(kind);
        const auto run = Testing::RunCliIn(data.Path(), {"token", "list"},
                                           [&](Config::CliEnvironment& env) { env.HttpPort = squatter.Port(); });
        EXPECT_EQ(run.Code, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, "error: port " + std::to_string(squatter.Port()) +
                               " is held by a process of another user (or of another user namespace); the admin token "
                               "was not sent to it.\n");
        // The error text alone would not prove the claim. The listener's own count shows that its
        // connection carried no byte at all, so neither the token nor any other part of a request
        // got there.
        EXPECT_EQ(squatter.NextConnectionBytes(), 0u);
    }
}

} // namespace
} // namespace Tovra::Bridge::Cli
