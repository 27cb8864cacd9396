/*
 * Exercises the client of a daemon's local admin port: reading the admin token, probing the
 * daemon, pairing a browser and comparing who holds the extension port. A test writes admin.token
 * into a temporary folder, points a LocalNativeDaemon at a scripted peer or another listener, runs
 * its asynchronous calls to the end and checks the value or the exception. A probe has to come
 * before the extension port check, because it remembers the process id of the listener it reached.
 * The tests at the end check the parsing of the kernel's socket table and the judging of processes
 * directly.
 */
#include "Native/LocalNativeDaemon.hpp"

#include "Native/LinuxListenerOwner.hpp"
#include "Storage/SecureFile.hpp"
#include "support/AsyncTestSupport.hpp"
#include "support/ScriptedAdminPeer.hpp"
#include "support/SquattingListener.hpp"
#include "support/TempFolder.hpp"
#include "support/UnansweringPort.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace Tovra::Bridge::Native {
namespace {

using Testing::RunToEnd;
using Testing::ScriptedAdminPeer;
using Testing::SquattingListener;

// 43 characters of unpadded base64url hold exactly 32 bytes: 43 * 6 = 258 bits, of which the last
// 2 are spare.
constexpr std::string_view Token = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view ExtensionId = "abcdefghijklmnopabcdefghijklmnop";

class LocalNativeDaemonTest : public ::testing::Test {
protected:
    // The stream is a temporary, so the file is written and closed at the end of the statement,
    // before a daemon reads it. An earlier token is overwritten.
    void WriteToken(std::string_view text) { std::ofstream(data_ / "admin.token", std::ios::binary) << text; }

    // The extension port matters to ExtensionPortHasSameOwnerAsync, so other tests leave it at 1.
    // Building a daemon does not fix the token: some tests change the file between calls on one
    // object.
    LocalNativeDaemon Daemon(std::uint16_t httpPort, std::uint16_t wsPort = 1) {
        Config::CliEnvironment env;
        env.DataDir = data_.Path();
        env.HttpPort = httpPort;
        env.WsPort = wsPort;
        return LocalNativeDaemon(env, std::make_shared<LinuxListenerOwner>());
    }

    // Catches one exception type alone: another, such as the system_error of a time limit, escapes
    // and fails the test. When nothing is thrown, the failure is recorded and an empty error lets
    // the caller go on to its own checks.
    static Protocol::TovraError ErrorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const NativeDaemonException& e) {
            return e.Error();
        }
        ADD_FAILURE() << "no NativeDaemonException";
        return {};
    }

    // A port that nothing listens on.
    static std::uint16_t FreePort() {
        // Port 0 lets the system choose. The acceptor has closed by the time the caller has the
        // number, so a connection to it is refused.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
        return probe.local_endpoint().port();
    }

    Testing::TempFolder data_;
};

// Surrounding space, a line end and a UTF-8 byte order mark are tolerated, while the encoding is
// strict. The row marked not canonical differs from Token in its final character, which carries 4
// bits of data and 2 spare ones: 9 in place of 8 sets a spare bit, so the same bytes would have
// two spellings.
TEST_F(LocalNativeDaemonTest, ReadsTheAdminTokenAsTheDaemonWritesIt) {
    const struct {
        std::string content;
        std::optional<std::string> token;
    } cases[] = {
        {std::string(Token), std::string(Token)},
        {std::string(Token) + "\n", std::string(Token)},
        {"\xEF\xBB\xBF  " + std::string(Token) + "\r\n", std::string(Token)},
        {std::string(Token.substr(0, 42)), std::nullopt},              // 31 bytes
        {std::string(Token) + "=", std::nullopt},                      // padded
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9", std::nullopt}, // not canonical
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        WriteToken(c.content);
        EXPECT_EQ(Daemon(1).ReadAdminToken(), c.token) << c.content;
    }
    std::filesystem::remove(data_ / "admin.token");
    EXPECT_EQ(Daemon(1).ReadAdminToken(), std::nullopt);
    // A folder where the file should be cannot be read as one.
    std::filesystem::create_directory(data_ / "admin.token");
    EXPECT_EQ(Daemon(1).ReadAdminToken(), std::nullopt);
}

TEST_F(LocalNativeDaemonTest, AnAdminTokenThatCannotBeReadIsAnInternalError) {
    // A file name that is too long cannot be opened for a reason other than its absence.
    Config::CliEnvironment env;
    // Linux limits a file name to 255 bytes, so with 300 the open fails with an error other than
    // not found. That must surface as an exception and not pass for a missing token.
    env.DataDir = data_.Path() / std::string(300, 'x');
    LocalNativeDaemon daemon(env, std::make_shared<LinuxListenerOwner>());
    const auto error = ErrorOf([&] { daemon.ReadAdminToken(); });
    EXPECT_EQ(error.Code, Protocol::ErrorCode::InternalError);
    EXPECT_EQ(error.Message, "the admin token could not be read");
    EXPECT_TRUE(error.Recoverable);
}

// The status code decides, since the body is the same in each row: 200 means the token fits, 401
// that a daemon of another folder holds the port, and the other two become a recoverable error
// naming the status.
TEST_F(LocalNativeDaemonTest, ProbeAsksTheStatusRouteWithTheToken) {
    ScriptedAdminPeer peer;
    WriteToken(std::string(Token) + "\n");
    const struct {
        unsigned status;
        std::optional<DaemonProbe> probe;
        std::string failure;
    } cases[] = {
        {200, DaemonProbe::Running, ""},
        {401, DaemonProbe::OtherDataDir, ""},
        {404, std::nullopt, "unexpected answer HTTP 404 from the daemon port"},
        {500, std::nullopt, "unexpected answer HTTP 500 from the daemon port"},
    };
    for (const auto& c : cases) {
        peer.Set("GET /admin/status", {c.status, R"({"protocolVersion":19,"wsPort":1,"httpPort":2})"});
        auto daemon = Daemon(peer.Port());
        if (c.probe) {
            EXPECT_EQ(RunToEnd(daemon.ProbeAsync()), *c.probe);
        } else {
            const auto error = ErrorOf([&] { RunToEnd(daemon.ProbeAsync()); });
            EXPECT_EQ(error.Code, Protocol::ErrorCode::ConnectionLost);
            EXPECT_EQ(error.Message, c.failure);
            EXPECT_TRUE(error.Recoverable);
        }
    }
    // Four rows, four requests: a probe asks once and does not retry, not even after a 500. The
    // token sent lacks the line end that the file has.
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Target, "/admin/status");
    EXPECT_EQ(requests[0].AdminToken, Token);
}

// A malformed token counts as none. The probe can then tell just whether something of this user
// listens: a refused connection is NotRunning, an accepted one OtherDataDir, and the peer sees no
// request.
TEST_F(LocalNativeDaemonTest, ProbeWithoutATokenOnlyConnects) {
    auto nothing = Daemon(FreePort());
    EXPECT_EQ(RunToEnd(nothing.ProbeAsync()), DaemonProbe::NotRunning);
    WriteToken(Token);
    EXPECT_EQ(RunToEnd(nothing.ProbeAsync()), DaemonProbe::NotRunning);

    WriteToken("not a token");
    ScriptedAdminPeer peer;
    auto daemon = Daemon(peer.Port());
    EXPECT_EQ(RunToEnd(daemon.ProbeAsync()), DaemonProbe::OtherDataDir);
    EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(LocalNativeDaemonTest, AFailedExchangeIsAConnectionFailureWithAShortName) {
    ScriptedAdminPeer peer;
    WriteToken(Token);
    // The status alone would mean Running, but the 70000 bytes of the body exceed the size limit
    // and the exchange fails first.
    peer.Set("GET /admin/status", {200, std::string(70000, ' ')});
    auto daemon = Daemon(peer.Port());
    const auto error = ErrorOf([&] { RunToEnd(daemon.ProbeAsync()); });
    EXPECT_EQ(error.Code, Protocol::ErrorCode::ConnectionLost);
    EXPECT_EQ(error.Message, "daemon connection failed (ResponseTooLarge)");
}

// A well-formed error body is passed on with its own code and message, whether the status is 409
// or 400. An empty body, an unknown code or a message of 1025 characters is not relayed; the
// result then names just the status. 401 is Unauthorized by its status, and the fingerprint of a
// successful reply is not part of the result.
TEST_F(LocalNativeDaemonTest, PairNativeSendsTheIdsAndReadsTheAnswer) {
    ScriptedAdminPeer peer;
    WriteToken(Token);
    const std::string secret = "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2U";
    const std::string conflict =
        R"({"code":"AUTH_FAILED","message":"extensionId must be 32 letters a-p","recoverable":false})";
    using R = PairNativeResult;
    Protocol::TovraError refused{Protocol::ErrorCode::AuthFailed, "extensionId must be 32 letters a-p", false};
    Protocol::TovraError answered500{Protocol::ErrorCode::InternalError, "the daemon answered HTTP 500", true};
    Protocol::TovraError answered409{Protocol::ErrorCode::InternalError, "the daemon answered HTTP 409", true};
    const struct {
        ScriptedAdminPeer::Answer answer;
        R result;
    } cases[] = {
        {{200, R"({"pairingSecret":")" + secret +
                   R"(","bridgeId":"bridge-abcdefghijklmnop","fingerprint":"0A1B-2C3D","mcpToken":"tok"})"},
         R{R::Paired{secret, "bridge-abcdefghijklmnop", "tok"}}},
        {{401, R"({"code":"AUTH_FAILED","message":"admin token required","recoverable":false})"}, R{R::Unauthorized{}}},
        {{409, conflict}, R{R::Failed{refused}}},
        {{400, conflict}, R{R::Failed{refused}}},
        {{500, ""}, R{R::Failed{answered500}}},
        {{409, R"({"code":"NOT_A_CODE","message":"x","recoverable":false})"}, R{R::Failed{answered409}}},
        {{409, R"({"code":"AUTH_FAILED","message":")" + std::string(1025, 'm') + R"(","recoverable":false})"},
         R{R::Failed{answered409}}},
    };
    for (const auto& c : cases) {
        peer.Set("POST /admin/pair-native", c.answer);
        auto daemon = Daemon(peer.Port());
        EXPECT_EQ(RunToEnd(daemon.PairNativeAsync("chrome-abcdefgh", std::string(ExtensionId))), c.result)
            << c.answer.Status << " " << c.answer.Body;
    }
    const auto request = peer.Requests().front();
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.Target, "/admin/pair-native");
    EXPECT_EQ(request.AdminToken, Token);
    EXPECT_EQ(request.ContentType, "application/json");
    EXPECT_EQ(request.Body, R"({"browserId":"chrome-abcdefgh","extensionId":"abcdefghijklmnopabcdefghijklmnop"})");
}

// A 200 whose body cannot be used is an exception, not a Failed result, and unlike a lost
// connection it is not recoverable. The bodies are a number as mcpToken, an array, cut-off JSON
// and an object without mcpToken.
TEST_F(LocalNativeDaemonTest, AMalformedPairAnswerIsAProtocolMismatch) {
    ScriptedAdminPeer peer;
    WriteToken(Token);
    for (const std::string& body : std::vector<std::string>{R"({"pairingSecret":"s","bridgeId":"b","mcpToken":3})", "[]",
                                                           "{", R"({"pairingSecret":"s","bridgeId":"b"})"}) {
        peer.Set("POST /admin/pair-native", {200, body});
        auto daemon = Daemon(peer.Port());
        const auto error = ErrorOf([&] { RunToEnd(daemon.PairNativeAsync("chrome-abcdefgh", "x")); });
        EXPECT_EQ(error.Code, Protocol::ErrorCode::ProtocolMismatch) << body;
        EXPECT_EQ(error.Message, "malformed pair-native reply");
        EXPECT_FALSE(error.Recoverable);
    }
}

// One daemon object serves both halves, so the token file is read again for each call. Without a
// token the call ends as Unauthorized although nothing listens; with one, the refused connection
// is an exception, where a probe would return NotRunning.
TEST_F(LocalNativeDaemonTest, PairNativeWithoutATokenIsUnauthorizedAndARefusedConnectionAFailure) {
    auto daemon = Daemon(FreePort());
    EXPECT_EQ(RunToEnd(daemon.PairNativeAsync("chrome-abcdefgh", "x")),
              PairNativeResult{PairNativeResult::Unauthorized{}});
    WriteToken(Token);
    const auto error = ErrorOf([&] { RunToEnd(daemon.PairNativeAsync("chrome-abcdefgh", "x")); });
    EXPECT_EQ(error.Code, Protocol::ErrorCode::ConnectionLost);
    EXPECT_EQ(error.Message, "daemon connection failed (ConnectionRefused)");
}

// A foreign listener never receives the admin token: the check runs before the request is sent.
TEST_F(LocalNativeDaemonTest, AListenerOfAnotherUidOrUserNamespaceIsNotTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    WriteToken(Token);
    for (const auto kind : {SquattingListener::Kind::OtherUid, SquattingListener::Kind::OtherUserNamespace}) {
        SquattingListener squatter(kind);
        auto daemon = Daemon(squatter.Port());
        EXPECT_EQ(RunToEnd(daemon.ProbeAsync()), DaemonProbe::OtherUser);
        // The value is optional, so equality with 0 needs a connection and no byte on it: the
        // owner is judged after connecting and before sending.
        EXPECT_EQ(squatter.NextConnectionBytes(), 0u);
        EXPECT_EQ(RunToEnd(daemon.PairNativeAsync("chrome-abcdefgh", std::string(ExtensionId))),
                  PairNativeResult{PairNativeResult::OtherUser{}});
        EXPECT_EQ(squatter.NextConnectionBytes(), 0u);
        EXPECT_EQ(daemon.AdminListenerPid(), 0);
    }
    // Without a token the probe still tells a foreign listener from a daemon of another folder.
    std::filesystem::remove(data_ / "admin.token");
    SquattingListener squatter(SquattingListener::Kind::OtherUid);
    auto daemon = Daemon(squatter.Port());
    EXPECT_EQ(RunToEnd(daemon.ProbeAsync()), DaemonProbe::OtherUser);
}

TEST_F(LocalNativeDaemonTest, AListenerOfThisUserIsTrusted) {
    WriteToken(Token);
    SquattingListener sameUser(SquattingListener::Kind::SameUser);
    Config::CliEnvironment env;
    env.DataDir = data_.Path();
    env.HttpPort = sameUser.Port();
    LocalNativeDaemon daemon(env, std::make_shared<LinuxListenerOwner>(), std::chrono::milliseconds(200));
    // It takes the request and never answers: past the time limit the request ends as cancelled.
    try {
        // The time limit surfaces as a Boost system_error, not as a NativeDaemonException, so
        // ErrorOf cannot be used here.
        RunToEnd(daemon.ProbeAsync());
        ADD_FAILURE() << "the probe ended";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    // The process id is kept once the listener is accepted, before an answer arrives, so it is
    // there although the request was cancelled.
    EXPECT_EQ(daemon.AdminListenerPid(), sameUser.Pid());
    EXPECT_GT(sameUser.NextConnectionBytes().value_or(0), 0u);
}

// A listener of this user is this user's, whatever it does with the connection: one that closes
// or resets it at once fails the request by name, one that never takes it is waited for until the
// time limit; none of them is another user's.
TEST_F(LocalNativeDaemonTest, ThisUsersListenerThatDoesNotAnswerIsNotAnotherUsers) {
    using Way = Testing::UnansweringPort::Way;
    const struct {
        Way way;
        std::string failure; // empty: the time limit ends the request
    } cases[] = {
        {Way::ClosesAtOnce, "daemon connection failed (ConnectionClosed)"},
        {Way::Resets, "daemon connection failed (ConnectionReset)"},
        {Way::NeverTakes, ""},
    };
    for (const bool withToken : {true, false}) {
        if (withToken)
            WriteToken(Token);
        else
            std::filesystem::remove(data_ / "admin.token");
        for (const auto& c : cases) {
            // Without a token the probe takes the same connect step, whose waiting is seen once.
            if (!withToken && c.failure.empty()) continue;
            SCOPED_TRACE(std::to_string(static_cast<int>(c.way)) + (withToken ? " with token" : " without"));
            Testing::UnansweringPort port(c.way);
            Config::CliEnvironment env;
            env.DataDir = data_.Path();
            env.HttpPort = port.Port();
            // The close and the reset have to be reported before this limit; otherwise those rows
            // would end as cancelled, which ErrorOf does not catch.
            LocalNativeDaemon daemon(env, std::make_shared<LinuxListenerOwner>(), std::chrono::milliseconds(2200));
            if (c.failure.empty()) {
                try {
                    RunToEnd(daemon.ProbeAsync());
                    ADD_FAILURE() << "the probe ended";
                } catch (const boost::system::system_error& e) {
                    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
                }
            } else {
                const auto error = ErrorOf([&] { RunToEnd(daemon.ProbeAsync()); });
                EXPECT_EQ(error.Code, Protocol::ErrorCode::ConnectionLost);
                EXPECT_EQ(error.Message, c.failure);
            }
            EXPECT_EQ(daemon.AdminListenerPid(), 0);
        }
    }
}

// Being the same user is not enough here: the process that answered the probe must itself hold the
// extension port, on the loopback address and with no second holder.
TEST_F(LocalNativeDaemonTest, TheExtensionPortMustBeHeldByTheAdminListenerAlone) {
    WriteToken(Token);
    ScriptedAdminPeer peer;
    peer.Set("GET /admin/status", {200, "{}"});
    const auto ours = peer.ListenExtensionPort();
    {
        auto daemon = Daemon(peer.Port(), ours);
        EXPECT_FALSE(RunToEnd(daemon.ExtensionPortHasSameOwnerAsync())); // nothing checked yet
        EXPECT_EQ(RunToEnd(daemon.ProbeAsync()), DaemonProbe::Running);
        EXPECT_EQ(daemon.AdminListenerPid(), ::getpid());
        EXPECT_TRUE(RunToEnd(daemon.ExtensionPortHasSameOwnerAsync()));
    }
    // Probes first, so that the admin listener's process id is known and a false result comes from
    // the extension port, not from a probe not yet made.
    const auto expectForeign = [&](std::uint16_t wsPort, const char* what) {
        auto daemon = Daemon(peer.Port(), wsPort);
        EXPECT_EQ(RunToEnd(daemon.ProbeAsync()), DaemonProbe::Running);
        EXPECT_FALSE(RunToEnd(daemon.ExtensionPortHasSameOwnerAsync())) << what;
    };
    expectForeign(FreePort(), "nobody listens");
    SquattingListener other(SquattingListener::Kind::SameUser);
    expectForeign(other.Port(), "another process listens");
    // Two processes on the same port.
    boost::asio::io_context io;
    // Opened without an address, because SO_REUSEPORT has to be set before bind, and both sockets
    // sharing the port need it.
    boost::asio::ip::tcp::acceptor shared(io);
    shared.open(boost::asio::ip::tcp::v4());
    shared.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    shared.bind({boost::asio::ip::address_v4::loopback(), 0});
    shared.listen();
    SquattingListener second(SquattingListener::Kind::SameUser, shared.local_endpoint().port(), true);
    // This process, which also holds the admin port, is one of the two, and the answer is still
    // false: a connection could land at the other one.
    expectForeign(shared.local_endpoint().port(), "two processes listen");
    // A listener on every address is not the loopback listener.
    boost::asio::ip::tcp::acceptor any(io, {boost::asio::ip::address_v4::any(), 0});
    expectForeign(any.local_endpoint().port(), "a listener on 0.0.0.0");
}

TEST(LinuxListenerOwner, ParsesTheKernelTable) {
    const auto rows = LinuxListenerOwner::ParseTable(
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:BAAE 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 123456 1 0 100 0 0 10 0\n"
        "   1: 0200007F:BAAE 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 0 1 0 20 4 30 10 -1\n"
        "garbage\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (LinuxListenerOwner::Row{0x0A, 0x0100007F, 47790, 0, 0, 1000, 123456}));
    EXPECT_EQ(rows[1], (LinuxListenerOwner::Row{0x01, 0x0200007F, 47790, 0x0100007F, 54321, 0, 0}));
}

TEST(LinuxListenerOwner, TrustsOnlyProcessesOfThisUserInThisUserNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    LinuxListenerOwner owner;
    EXPECT_TRUE(owner.IsTrusted(::getpid()));
    // AdminListenerPid gives 0 when there is no accepted listener, so 0 must be refused here and
    // not taken for a process.
    EXPECT_FALSE(owner.IsTrusted(0));
    EXPECT_FALSE(owner.IsTrusted(-1));
    SquattingListener otherUid(SquattingListener::Kind::OtherUid);
    SquattingListener otherNamespace(SquattingListener::Kind::OtherUserNamespace);
    EXPECT_FALSE(owner.IsTrusted(otherUid.Pid()));
    EXPECT_FALSE(owner.IsTrusted(otherNamespace.Pid()));
    // Finding and judging are separate steps: the lookup names the holder of the port even when
    // IsTrusted refuses it.
    EXPECT_EQ(owner.FindListenerPid(otherUid.Port()), otherUid.Pid());
}

} // namespace
} // namespace Tovra::Bridge::Native
