// The built tovra-browser as a browser starts it: the origin as its argument, one frame on a pipe
// in, exactly one frame on a pipe out, nothing on standard error.

#include "Native/LinuxListenerOwner.hpp"
#include "Native/NativeFraming.hpp"
#include "Native/PosixDaemonLauncher.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/ProgramRun.hpp"
#include "support/ScriptedAdminPeer.hpp"
#include "support/SquattingListener.hpp"
#include "support/TempFolder.hpp"
#include "support/WaitUntil.hpp"

#include <boost/asio/connect.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>

namespace Tovra::Bridge::Native {
namespace {

using Testing::NetworkNamespace;
using Testing::ScriptedAdminPeer;

const std::string Program = std::string(TOVRA_BINARY_DIR) + "/tovra-browser";
// The part between the scheme and the last slash comes back as extensionId in the pairing request.
const std::string Origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
// WriteToken stores this in the data folder, and the pairing test expects the host to present it
// to the admin port.
constexpr std::string_view ProgramToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Gives the whole expected frame, so replies are compared byte for byte, key order included. The
// arguments go into the JSON unescaped and must hold no quotes or backslashes.
std::string error(std::string_view code, std::string_view message, bool recoverable, std::string_view reason) {
    return NativeFraming::Frame(R"({"error":{"code":")" + std::string(code) + R"(","message":")" +
                                std::string(message) + R"(","recoverable":)" + (recoverable ? "true" : "false") +
                                R"(},"reason":")" + std::string(reason) + R"(","type":"NATIVE_ERROR"})");
}

// The instance id given here is what the admin port must receive as browserId.
std::string setup(std::string_view cause) {
    return NativeFraming::Frame(R"({"protocolVersion":19,"browserInstanceId":"chrome-abcdefgh","cause":")" +
                                std::string(cause) + R"(","type":"NATIVE_SETUP"})");
}

const std::string Start = NativeFraming::Frame(R"({"protocolVersion":19,"type":"NATIVE_START"})");

// Each test has its own data folder, so no token or daemon state passes from one test to the next.
class NativeHostProgram : public ::testing::Test {
protected:
    // The temporary folder serves as both data folder and home, which is where WriteToken puts the
    // token.
    Testing::ProgramRun Host(const std::string& input, const std::string& origin = Origin) {
        return Testing::RunProgram(
            {Program, origin}, input,
            {"TOVRA_DATA_DIR=" + data_.Path().string(), "HOME=" + data_.Path().string(), "PATH=/usr/bin:/bin"});
    }
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // host is started.
    void WriteToken() { std::ofstream(data_ / "admin.token") << ProgramToken; }

    Testing::TempFolder data_;
};

TEST_F(NativeHostProgram, AnswersWhatItCannotServeWithOneFrame) {
    // One reply covers an input without a frame, a version just above the range and a well-framed
    // text that is no message.
    const auto expected =
        error("PROTOCOL_MISMATCH", "expected NATIVE_SETUP or NATIVE_START, protocol version 1..19", false, "protocol");
    // The first case sends a valid request, so only the origin can cause its refusal. The last two
    // differ by one in the length: 65536 is 00 00 01 00 and 65537 is 01 00 01 00, the latter sent
    // without a body.
    const struct {
        std::string origin;
        std::string input;
        std::string reply;
    } cases[] = {
        {"chrome-extension://abc/", Start,
         error("PROTOCOL_MISMATCH", "the caller is not a Chrome extension", false, "protocol")},
        {Origin, "", expected},
        {Origin, NativeFraming::Frame(R"({"protocolVersion":20,"type":"NATIVE_START"})"), expected},
        // 64 KiB is still a frame (of no message); one byte more is not.
        {Origin, std::string("\x00\x00\x01\x00", 4) + std::string(65536, ' '), expected},
        {Origin, std::string("\x01\x00\x01\x00", 4),
         error("PROTOCOL_MISMATCH", "malformed request frame", false, "protocol")},
    };
    for (const auto& c : cases) {
        const auto run = Host(c.input, c.origin);
        // A refusal still exits with 0; the caller learns of it from the frame alone.
        EXPECT_EQ(run.ExitCode, 0);
        EXPECT_EQ(run.Out, c.reply);
        EXPECT_EQ(run.Err, "");
    }
}

class NativeHostInNamespace : public NativeHostProgram {
protected:
    // A skip here also keeps the test body from running, so the tests may use net_ without
    // checking it.
    void SetUp() override {
        net_ = NetworkNamespace::TryCreate();
        if (!net_) GTEST_SKIP() << "no network namespaces here";
    }
    // The host must be started inside the namespace, or its loopback ports would not be the ones
    // the test's listeners hold.
    Testing::ProgramRun HostInside(const std::string& input) {
        return net_->Run([&] { return Host(input); });
    }
    std::unique_ptr<NetworkNamespace> net_;
};

// The daemon's own default ports, free inside a namespace of the test's own.
TEST_F(NativeHostInNamespace, PairsThroughTheAdminPortOnTheDefaultPorts) {
    WriteToken();
    // A socket belongs to the namespace it was created in, so the peer is built inside Run and can
    // be used outside it afterwards.
    auto peer = net_->Run([] { return std::make_unique<ScriptedAdminPeer>(47822); });
    // The same peer holds both ports, which is why "badProof" below ends in a pairing. With a
    // different process on 47821 it is answered as a fake bridge.
    net_->Run([&] { peer->ListenExtensionPort(47821); });
    peer->Set("GET /admin/status", {200, R"({"protocolVersion":19,"wsPort":47821,"httpPort":47822})"});
    const std::string secret = "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2U";
    const std::string token = "dG9rZW50b2tlbnRva2VudG9rZW50b2tlbnRva2VudG8";
    peer->Set("POST /admin/pair-native",
              {200, R"({"pairingSecret":")" + secret +
                        R"(","bridgeId":"bridge-abcdefghijklmnop","fingerprint":"0A1B-2C3D","mcpToken":")" + token +
                        R"("})"});

    auto run = HostInside(Start);
    EXPECT_EQ(run.Out, NativeFraming::Frame(R"({"type":"NATIVE_STARTED"})"));
    EXPECT_EQ(run.Err, "");
    // Not a copy of the admin reply: the fingerprint is left out, and mcpUrl, which the reply
    // lacks, is added.
    const auto paired = NativeFraming::Frame(
        R"({"pairingSecret":")" + secret +
        R"(","bridgeId":"bridge-abcdefghijklmnop","mcpUrl":"http://127.0.0.1:47822/mcp","mcpToken":")" + token +
        R"(","type":"NATIVE_PAIRED"})");
    for (const char* cause : {"unpaired", "badProof"}) {
        run = HostInside(setup(cause));
        EXPECT_EQ(run.ExitCode, 0);
        EXPECT_EQ(run.Out, paired) << cause;
        EXPECT_EQ(run.Err, "");
    }
    const auto requests = peer->Requests();
    // One request for the start, then a status and a pairing for each of the two setups: 1 + 2 *
    // 2. Index 2 is therefore the first pairing. The assertion also guards the indexing below.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[2].Target, "/admin/pair-native");
    EXPECT_EQ(requests[2].AdminToken, ProgramToken);
    EXPECT_EQ(requests[2].Body, R"({"browserId":"chrome-abcdefgh","extensionId":"abcdefghijklmnopabcdefghijklmnop"})");
}

TEST_F(NativeHostInNamespace, AnotherUsersListenerOnTheAdminPortGetsNothing) {
    // Only root can give the listener another user id.
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    WriteToken();
    auto squatter = net_->Run(
        [] { return std::make_unique<Testing::SquattingListener>(Testing::SquattingListener::Kind::OtherUid, 47822); });
    const auto run = HostInside(setup("unpaired"));
    EXPECT_EQ(run.Out, error("AUTH_FAILED", "port in use by another Windows account or an elevated process", false,
                             "daemonOtherUser"));
    // The owner of the port has to be judged before anything is sent: not even a request line may
    // reach this listener, let alone the admin token.
    EXPECT_EQ(squatter->NextConnectionBytes(), 0u);
}

TEST_F(NativeHostInNamespace, AForeignProcessOnTheExtensionPortIsAFakeBridge) {
    WriteToken();
    auto peer = net_->Run([] { return std::make_unique<ScriptedAdminPeer>(47822); });
    peer->Set("GET /admin/status", {200, "{}"});
    // This listener runs as the same user, so a check of the user id alone would not tell it from
    // the daemon.
    auto foreign = net_->Run(
        [] { return std::make_unique<Testing::SquattingListener>(Testing::SquattingListener::Kind::SameUser, 47821); });
    const auto run = HostInside(setup("badProof"));
    EXPECT_EQ(run.Out, error("AUTH_FAILED", "a foreign process holds the extension port", false, "fakeBridge"));
    // Only the status was asked for; the host stopped before requesting a pairing secret.
    EXPECT_EQ(peer->Requests().size(), 1u);
}

// Every socket and file the daemon holds is close-on-exec: a program it started would inherit
// nothing. Checked on the built daemon, with a connection open on each of its ports.
TEST_F(NativeHostInNamespace, TheDaemonsDescriptorsAreCloseOnExec) {
    const int daemon = net_->Run([&] {
        // env sets the variables and then replaces itself with the daemon, keeping the process id.
        // The id returned is therefore the daemon's, and is used below for /proc and waitpid.
        PosixDaemonLauncher launcher("/usr/bin/env", {"TOVRA_DATA_DIR=" + data_.Path().string(),
                                                      "HOME=" + data_.Path().string(), Program, "start"});
        return launcher.LaunchProcess();
    });
    LinuxListenerOwner owner;
    boost::asio::io_context io;
    // Declared outside the block so that the connections are still open when the descriptors are
    // listed.
    std::vector<boost::asio::ip::tcp::socket> clients;
    net_->Run([&] {
        // Both listeners must exist before the loop connects, or a connection could be refused.
        Testing::waitUntil([&] { return owner.FindListenerPid(47822) && owner.FindListenerPid(47821); },
                           "the daemon's listeners");
        for (const std::uint16_t port : {47821, 47822}) {
            auto& socket = clients.emplace_back(io);
            socket.connect({boost::asio::ip::address_v4::loopback(), port});
            // The kernel completes a connect before the program accepts it. Without this wait the
            // accepted socket might be missing from the daemon's descriptors.
            Testing::waitUntil([&] { return owner.FindServerPid(socket.local_endpoint(), port).has_value(); },
                               "the daemon's accept");
        }
    });
    const auto fdFolder = "/proc/" + std::to_string(daemon) + "/fd";
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fdFolder)) {
        const int fd = std::stoi(entry.path().filename().string());
        std::ifstream info("/proc/" + std::to_string(daemon) + "/fdinfo/" + std::to_string(fd));
        std::string key;
        std::string flags;
        // Reads pairs of key and value and stops at "flags:", with its value left in `flags`.
        while (info >> key >> flags && key != "flags:") {}
        // The standard streams are meant to be inherited, so they are checked for their target
        // instead of the flag.
        if (fd <= 2) {
            EXPECT_EQ(std::filesystem::read_symlink(entry.path()), "/dev/null");
            continue;
        }
        ++checked;
        // The kernel prints the flags in octal, hence base 8. On x86, 02000002 has the O_CLOEXEC
        // bit 02000000 set and passes, while 02 does not.
        EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u)
            << "descriptor " << fd << " -> " << std::filesystem::read_symlink(entry.path());
    }
    // Keeps the test from passing when the loop has found next to nothing to check.
    EXPECT_GE(checked, 4); // two listeners and two accepted connections at least
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
}

// The whole road with the built programs: the host finds no daemon, starts the real one detached,
// waits for it and pairs through its admin API; a second host finds it running.
TEST_F(NativeHostInNamespace, StartsTheDaemonAndPairsWithIt) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1); // the daemon outlives the host; this process reaps it
    // WriteToken is not called: the data folder holds no token when this first host starts.
    auto run = HostInside(setup("unpaired"));
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Err, "");
    LinuxListenerOwner owner;
    // Looked up inside the namespace, because the kernel's socket tables are listed per network
    // namespace.
    const auto daemon = net_->Run([&] { return owner.FindListenerPid(47822); });
    ASSERT_TRUE(daemon.has_value()) << run.Out;
    // Drops the four length bytes. Output shorter than that becomes an empty text, which fails at
    // the parse below with a message, where substr would throw.
    const std::string text = run.Out.size() > 4 ? run.Out.substr(4) : std::string();
    const auto parsed = Protocol::ProtocolJson::ParseNative(text);
    const auto* ok = parsed.AsOk();
    ASSERT_NE(ok, nullptr) << text;
    // Null when the host answered with some other message, such as an error; the assertion then
    // prints the text.
    const auto* paired = std::get_if<Protocol::NativePaired>(&ok->Message);
    ASSERT_NE(paired, nullptr) << text;
    EXPECT_EQ(paired->McpUrl, "http://127.0.0.1:47822/mcp");
    // The secrets are not known in advance, so the output is compared with its own text framed
    // again. That still proves a correct length and no bytes after the single frame.
    EXPECT_EQ(run.Out, NativeFraming::Frame(text));

    run = HostInside(Start);
    EXPECT_EQ(run.Out, NativeFraming::Frame(R"({"type":"NATIVE_STARTED"})"));
    // The daemon alone holds its extension port, so a wrong proof leads to a fresh pairing.
    run = HostInside(setup("badProof"));
    // A search is enough here, as the new secret cannot be predicted.
    EXPECT_NE(run.Out.find(R"("type":"NATIVE_PAIRED")"), std::string::npos) << run.Out;
    // The same process id after three hosts shows that the later two started no second daemon.
    EXPECT_EQ(net_->Run([&] { return owner.FindListenerPid(47822); }), daemon);

    // Detached: a session of its own, working folder /, nothing of the host's on 0 to 2.
    const std::string proc = "/proc/" + std::to_string(*daemon);
    std::ifstream statFile(proc + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    // The program name stands in parentheses and may itself hold spaces or parentheses, so
    // splitting starts two characters after the last one. From "70 (name) S 1 70 70" the four
    // fields read are S, 1, 70 and 70.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, parent, group, session;
    fields >> state >> parent >> group >> session;
    // A session id equal to the process id marks the leader of its own session, cut off from the
    // host's.
    EXPECT_EQ(std::stoi(session), *daemon);
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
    for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + fd), "/dev/null");
    ::kill(*daemon, SIGTERM);
    ::waitpid(*daemon, nullptr, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
} // namespace Tovra::Bridge::Native
