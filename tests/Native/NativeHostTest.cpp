/*
 * Runs the native messaging host against a scripted daemon and launcher, and compares its whole
 * reply with the expected bytes. In most tests a Fixture's fakes are set first, run() passes
 * framed request bytes to RunAsync through one pipe and collects the reply from another, and the
 * fakes' counters then show which steps the host took on the way. Requests and expected replies
 * are built by the same framing helper. The polling test leaves the pipes out and drives
 * WaitForDaemonAsync on a manual clock.
 */
#include "Native/NativeHost.hpp"

#include "Native/NativeFraming.hpp"
#include "Platform/ManualClock.hpp"
#include "support/AsyncTestSupport.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <deque>

namespace Tovra::Bridge::Native {
namespace {

namespace asio = boost::asio;
using Testing::RunToEnd;

// The accepted form: the scheme, an id of 32 letters and a closing slash. The refusal test
// shortens the id, drops the slash, or ends the id in q, and each of these is turned away.
constexpr std::string_view HostOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
// 43 characters long, like McpToken, and passed on unchanged by the host; a pairing answer with
// "short" in this place is refused. The two values differ, so a reply that swapped them would not
// match.
const std::string Secret = "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2U";
const std::string McpToken = "dG9rZW50b2tlbnRva2VudG9rZW50b2tlbnRva2VudG8";

// The daemon as the host sees it: probe results in turn (the last one repeats), one pairing
// answer, and whether the extension port has the admin listener's owner.
class FakeDaemon final : public INativeDaemon {
public:
    // Must hold at least one entry, since ProbeAsync reads the front without looking at the size.
    std::deque<DaemonProbe> Probes{DaemonProbe::Running};
    PairNativeResult Pair{PairNativeResult::Paired{Secret, "bridge-abcdefghijklmnop", McpToken}};
    bool SameOwner = true;
    bool Hang = false;
    int ProbeCount = 0;
    int PairCount = 0;
    int OwnerChecks = 0;
    std::string PairedBrowser;
    std::string PairedExtension;
    // When set, every probe throws it, after being counted and without using up an entry of
    // Probes.
    std::optional<NativeDaemonException> Failure;

    asio::awaitable<DaemonProbe> ProbeAsync() override {
        ++ProbeCount;
        if (Hang) {
            // With Hang set, the probe stays here for an hour, far past the 50 ms deadline of the
            // timeout test. If the wait is cancelled it throws, so the lines below do not run and
            // no probe result is given.
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await never.async_wait(asio::use_awaitable);
        }
        if (Failure) throw *Failure;
        const auto probe = Probes.front();
        // The last entry stays in place: {NotRunning, NotRunning, Running} answers Running from
        // the third probe on, however often the host asks again.
        if (Probes.size() > 1) Probes.pop_front();
        co_return probe;
    }
    asio::awaitable<PairNativeResult> PairNativeAsync(std::string browserId, std::string extensionId) override {
        ++PairCount;
        PairedBrowser = browserId;
        PairedExtension = extensionId;
        co_return Pair;
    }
    asio::awaitable<bool> ExtensionPortHasSameOwnerAsync() override {
        ++OwnerChecks;
        co_return SameOwner;
    }
};

// Starts nothing. What a launch leads to is scripted in FakeDaemon::Probes, whose later entries
// stand for the daemon coming up.
class FakeLauncher final : public IDaemonLauncher {
public:
    int Launches = 0;
    bool Fails = false;
    void Launch() override {
        // Counted before the throw, so a failed launch still shows as one attempt.
        ++Launches;
        if (Fails) throw std::system_error(ENOENT, std::system_category(), "posix_spawn");
    }
};

// Both directions use the production framing, so the tests pin down the JSON inside a frame; only
// the malformed frames are spelled out byte by byte.
std::string frame(std::string_view text) { return NativeFraming::Frame(text); }

// Runs the host on `input` and gives back everything it wrote.
std::string run(NativeHost& host, std::string input, std::string_view origin = HostOrigin) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Nothing reads the pipe yet, so the input has to fit into the pipe's buffer or this write
    // would block. Closing the write end afterwards lets the host see the end of input, at once
    // when the input is empty.
    if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("write failed");
    ::close(in[1]);
    // The lambda captures nothing and takes all it needs as parameters: those are kept in the
    // coroutine frame across suspensions, while captures would live in the lambda object. The host
    // is passed by reference and must outlive the run.
    const int code = RunToEnd([](NativeHost& host, std::string origin, int in, int out) -> asio::awaitable<int> {
        const auto executor = co_await asio::this_coro::executor;
        asio::posix::stream_descriptor input(executor, in);
        // The descriptor owns the write end and closes it when the coroutine is destroyed. The
        // read loop below depends on that: with a write end still open it would wait for more
        // instead of reaching the end.
        asio::posix::stream_descriptor output(executor, out);
        co_return co_await host.RunAsync(std::move(origin), input, output);
    }(host, std::string(origin), in[0], out[1]));
    // Refusals and failures also end with code 0; the caller learns of them from the reply, not
    // from the exit code.
    EXPECT_EQ(code, 0);
    std::string written;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        written.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    return written;
}

// 19 is the highest version the host accepts, so the default is the upper edge and 20 is the first
// one refused.
std::string hostSetup(std::string_view cause, int version = 19) {
    return frame(R"({"protocolVersion":)" + std::to_string(version) +
                 R"(,"browserInstanceId":"chrome-abcdefgh","cause":")" + std::string(cause) +
                 R"(","type":"NATIVE_SETUP"})");
}

std::string start(int version = 19) {
    return frame(R"({"protocolVersion":)" + std::to_string(version) + R"(,"type":"NATIVE_START"})");
}

// The reply is compared as text, so the order of the keys is part of the expectation. The
// arguments are pasted in without escaping and must not contain quotes or backslashes.
std::string hostError(std::string_view code, std::string_view message, bool recoverable, std::string_view reason) {
    return frame(R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
                 R"(","recoverable":)" + (recoverable ? "true" : "false") + R"(},"reason":")" + std::string(reason) +
                 R"(","type":"NATIVE_ERROR"})");
}

const std::string Started = frame(R"({"type":"NATIVE_STARTED"})");
// Uses Secret and McpToken while it is being initialized, so it must stay below them: globals of
// one source file are initialized in the order of their definitions.
const std::string Paired = frame(R"({"pairingSecret":")" + Secret +
                                 R"(","bridgeId":"bridge-abcdefghijklmnop","mcpUrl":"http://127.0.0.1:47822/mcp",)"
                                 R"("mcpToken":")" +
                                 McpToken + R"(","type":"NATIVE_PAIRED"})");
// The answer to a readable frame that holds no supported request, and also to input that ends
// before any frame begins.
const std::string Expected =
    hostError("PROTOCOL_MISMATCH", "expected NATIVE_SETUP or NATIVE_START, protocol version 1..19", false, "protocol");

// The fakes are shared with the host, so a test can still change them after the host is built and
// read their counters after the run.
struct Fixture {
    std::shared_ptr<FakeDaemon> Daemon = std::make_shared<FakeDaemon>();
    std::shared_ptr<FakeLauncher> Launcher = std::make_shared<FakeLauncher>();
    // The 20 s deadline lies far above the 200 ms spent waiting for a started daemon, so a daemon
    // that never comes up is reported as daemonStartFailed and not as a timeout. Probing every 5
    // ms gives 200 / 5 = 40 pauses.
    NativeHostOptions Options{std::chrono::seconds(20), std::chrono::milliseconds(200), std::chrono::milliseconds(5)};
    NativeHost Host() { return NativeHost(Daemon, Launcher, Options); }
};

// Only the first argument counts, and its case matters. The bare scheme is enough here; the id is
// judged later, in RunAsync.
TEST(NativeHost, IsHostInvocationByThePrefixAlone) {
    EXPECT_TRUE(NativeHost::IsHostInvocation({"chrome-extension://abc/"}));
    EXPECT_TRUE(NativeHost::IsHostInvocation({"chrome-extension://", "x"}));
    EXPECT_FALSE(NativeHost::IsHostInvocation({}));
    EXPECT_FALSE(NativeHost::IsHostInvocation({"Chrome-extension://abc/"}));
    EXPECT_FALSE(NativeHost::IsHostInvocation({"start", "chrome-extension://abc/"}));
}

TEST(NativeHost, RefusesWhatIsNotOneSupportedRequestFromAnExtension) {
    // Frames start with a four-byte length. Two bytes end inside it, and 01 00 01 00 announces
    // 65537 bytes (little-endian) with none following; both strings need an explicit size because
    // of their zero bytes. The lone FF byte is not UTF-8 and counts as a malformed frame, while
    // "not json" is a good frame with a bad request.
    const struct {
        std::string origin;
        std::string input;
        std::string reply;
    } cases[] = {
        {"chrome-extension://abc/", start(),
         hostError("PROTOCOL_MISMATCH", "the caller is not a Chrome extension", false, "protocol")},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", start(),
         hostError("PROTOCOL_MISMATCH", "the caller is not a Chrome extension", false, "protocol")},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnoq/", start(),
         hostError("PROTOCOL_MISMATCH", "the caller is not a Chrome extension", false, "protocol")},
        {std::string(HostOrigin), "", Expected},
        {std::string(HostOrigin), start(20), Expected},
        {std::string(HostOrigin), start(0), Expected},
        {std::string(HostOrigin), hostSetup("unpaired", 20), Expected},
        {std::string(HostOrigin), hostSetup("sideways"), Expected},
        {std::string(HostOrigin), frame(R"({"type":"NATIVE_STARTED"})"), Expected},
        {std::string(HostOrigin), frame(R"({"type":"HELLO"})"), Expected},
        {std::string(HostOrigin), frame("not json"), Expected},
        {std::string(HostOrigin), std::string("\x05\x00", 2),
         hostError("PROTOCOL_MISMATCH", "malformed request frame", false, "protocol")},
        {std::string(HostOrigin), std::string("\x01\x00\x01\x00", 4),
         hostError("PROTOCOL_MISMATCH", "malformed request frame", false, "protocol")},
        {std::string(HostOrigin), frame("\xFF"), hostError("PROTOCOL_MISMATCH", "malformed request frame", false, "protocol")},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto host = f.Host();
        EXPECT_EQ(run(host, c.input, c.origin), c.reply) << c.origin << " " << c.input;
        // The refusal comes before any contact with the daemon.
        EXPECT_EQ(f.Daemon->ProbeCount, 0);
    }
}

// A running daemon is used as it is, NotRunning leads to one launch and more probing, and a
// foreign daemon ends the run with an error. A start request never pairs. After a launch
// "unpaired" goes on to pair, while "badProof" stops at NATIVE_STARTED.
TEST(NativeHost, DecidesFromTheProbe) {
    using P = DaemonProbe;
    using R = PairNativeResult;
    // Reached in two ways: from a probe, or from a pairing answer of OtherUser. In the same way
    // otherDataDir also stands for a pairing answer of Unauthorized.
    const auto otherUser =
        hostError("AUTH_FAILED", "port in use by another Windows account or an elevated process", false, "daemonOtherUser");
    const auto otherDataDir =
        hostError("AUTH_FAILED", "another Tovra daemon (different data folder) is running", false, "daemonOtherDataDir");
    const auto startFailed =
        hostError("CONNECTION_LOST", "the Tovra daemon could not be started", true, "daemonStartFailed");
    const auto fake = hostError("AUTH_FAILED", "a foreign process holds the extension port", false, "fakeBridge");
    const Protocol::TovraError refusal{Protocol::ErrorCode::PermissionDenied, "a hosted bridge has no native pairing",
                                       false};
    // Rows with an empty pair expect no pairing call, so that value is not used. "badProof, not
    // running" sets sameOwner to false and still expects Started, because the port's owner is not
    // asked about after a launch.
    const struct {
        const char* what;
        std::string input;
        std::deque<P> probes;
        R pair;
        bool sameOwner;
        bool launchFails;
        std::string reply;
        int launches;
        int pairs;
    } cases[] = {
        {"start, running", start(), {P::Running}, {}, true, false, Started, 0, 0},
        {"start, not running", start(), {P::NotRunning, P::NotRunning, P::Running}, {}, true, false, Started, 1, 0},
        {"start, other user", start(), {P::OtherUser}, {}, true, false, otherUser, 0, 0},
        {"start, other folder", start(), {P::OtherDataDir}, {}, true, false, otherDataDir, 0, 0},
        {"unpaired, running",
         hostSetup("unpaired"),
         {P::Running},
         R{R::Paired{Secret, "bridge-abcdefghijklmnop", McpToken}},
         true,
         false,
         Paired,
         0,
         1},
        {"unpaired, not running",
         hostSetup("unpaired"),
         {P::NotRunning, P::Running},
         R{R::Paired{Secret, "bridge-abcdefghijklmnop", McpToken}},
         true,
         false,
         Paired,
         1,
         1},
        {"badProof, not running", hostSetup("badProof"), {P::NotRunning, P::Running}, {}, false, false, Started, 1, 0},
        {"badProof, running, foreign extension port", hostSetup("badProof"), {P::Running}, {}, false, false, fake, 0, 0},
        {"badProof, running, own extension port",
         hostSetup("badProof"),
         {P::Running},
         R{R::Paired{Secret, "bridge-abcdefghijklmnop", McpToken}},
         true,
         false,
         Paired,
         0,
         1},
        {"never up", hostSetup("unpaired"), {P::NotRunning}, {}, true, false, startFailed, 1, 0},
        {"launch fails", start(), {P::NotRunning}, {}, true, true, startFailed, 1, 0},
        {"up as other folder", hostSetup("user"), {P::NotRunning, P::OtherDataDir}, {}, true, false, otherDataDir, 1, 0},
        {"up as other user", hostSetup("rejected"), {P::NotRunning, P::OtherUser}, {}, true, false, otherUser, 1, 0},
        {"pair unauthorized", hostSetup("unpaired"), {P::Running}, R{R::Unauthorized{}}, true, false, otherDataDir, 0, 1},
        {"pair other user", hostSetup("unpaired"), {P::Running}, R{R::OtherUser{}}, true, false, otherUser, 0, 1},
        {"pair refused",
         hostSetup("unpaired"),
         {P::Running},
         R{R::Failed{refusal}},
         true,
         false,
         hostError("PERMISSION_DENIED", "a hosted bridge has no native pairing", false, "protocol"),
         0,
         1},
        {"pair answer invalid",
         hostSetup("unpaired"),
         {P::Running},
         R{R::Paired{"short", "bridge-abcdefghijklmnop", McpToken}},
         true,
         false,
         hostError("PROTOCOL_MISMATCH", "the Tovra daemon sent an invalid reply", false, "protocol"),
         0,
         1},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.Daemon->Probes = c.probes;
        f.Daemon->Pair = c.pair;
        f.Daemon->SameOwner = c.sameOwner;
        f.Launcher->Fails = c.launchFails;
        auto host = f.Host();
        EXPECT_EQ(run(host, c.input), c.reply) << c.what;
        EXPECT_EQ(f.Launcher->Launches, c.launches) << c.what;
        EXPECT_EQ(f.Daemon->PairCount, c.pairs) << c.what;
        // The ids are recorded only by a pairing call. The browser comes from the request's
        // browserInstanceId, the extension from the origin without its scheme and closing slash.
        if (c.pairs) {
            EXPECT_EQ(f.Daemon->PairedBrowser, "chrome-abcdefgh");
            EXPECT_EQ(f.Daemon->PairedExtension, "abcdefghijklmnopabcdefghijklmnop");
        }
    }
}

TEST(NativeHost, ChecksTheExtensionPortOnlyForAWrongProofWithoutALaunch) {
    // Only the first row has both conditions, a badProof cause and a daemon already running; each
    // other row changes one of them and expects no check.
    for (const auto& [input, probes, checks] :
         {std::tuple{hostSetup("badProof"), std::deque{DaemonProbe::Running}, 1},
          std::tuple{hostSetup("unpaired"), std::deque{DaemonProbe::Running}, 0},
          std::tuple{hostSetup("badProof"), std::deque{DaemonProbe::NotRunning, DaemonProbe::Running}, 0}}) {
        Fixture f;
        f.Daemon->Probes = probes;
        auto host = f.Host();
        run(host, input);
        EXPECT_EQ(f.Daemon->OwnerChecks, checks);
    }
}

// Code, message and the recoverable flag are taken from the exception; the host adds only the
// reason "protocol".
TEST(NativeHost, AFailureCarryingAnErrorIsForwarded) {
    Fixture f;
    f.Daemon->Failure.emplace(
        Protocol::TovraError{Protocol::ErrorCode::ConnectionLost, "daemon connection failed (ConnectionReset)", true});
    auto host = f.Host();
    EXPECT_EQ(run(host, start()),
              hostError("CONNECTION_LOST", "daemon connection failed (ConnectionReset)", true, "protocol"));
}

TEST(NativeHost, AnswersInTimeWhenTheDaemonDoesNot) {
    Fixture f;
    f.Daemon->Hang = true;
    // Set before Host() is called, because the options are handed over there.
    f.Options.Deadline = std::chrono::milliseconds(50);
    auto host = f.Host();
    EXPECT_EQ(run(host, start()), hostError("COMMAND_TIMEOUT", "the Tovra daemon did not answer in time", true, "timeout"));
}

TEST(NativeHost, WaitsForAStartedDaemonByProbing) {
    // On the manual clock: each pause between probes ends only when the test moves time on, so a
    // loaded machine cannot make SpawnWait pass early.
    Fixture f;
    auto clock = std::make_shared<Platform::ManualClock>();
    // Built directly, since Fixture::Host() passes no clock.
    NativeHost host(f.Daemon, f.Launcher, f.Options, clock);
    asio::io_context io;
    const auto waitFor = [&](std::size_t pauses) {
        auto outcome = Testing::Spawn(io, host.WaitForDaemonAsync());
        for (std::size_t i = 0; i < pauses; ++i) {
            // The wait must have reached its pause before time moves on; an advance made earlier
            // would not count towards a pause that has not begun.
            Testing::RunUntilIdle(io);
            EXPECT_FALSE(outcome->Done) << "ended after " << i << " pauses";
            clock->Advance(f.Options.PollInterval);
        }
        Testing::RunUntilIdle(io);
        EXPECT_TRUE(outcome->Done);
        // The fallback differs from both expected answers, so a wait that ended without a value
        // fails the comparison.
        return outcome->Value.value_or(DaemonProbe::NotRunning);
    };
    // OtherDataDir does not end the wait: the host keeps probing, here three probes with two
    // pauses between them, until Running comes.
    f.Daemon->Probes = {DaemonProbe::OtherDataDir, DaemonProbe::OtherDataDir, DaemonProbe::Running};
    EXPECT_EQ(waitFor(2), DaemonProbe::Running);
    EXPECT_EQ(f.Daemon->ProbeCount, 3);
    // Until SpawnWait has passed (40 pauses of 5 ms make 200 ms); then the last answer counts.
    f.Daemon->Probes = {DaemonProbe::OtherDataDir};
    EXPECT_EQ(waitFor(40), DaemonProbe::OtherDataDir);
    // The count goes on from the first wait. 40 pauses take 41 probes, one before each pause and
    // one after the last, which makes 44 in all.
    EXPECT_EQ(f.Daemon->ProbeCount, 3 + 41);
}

} // namespace
} // namespace Tovra::Bridge::Native
