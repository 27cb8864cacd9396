// The extension session against the neighbours it reaches through seams (pairing coordinator,
// page owners, recordings store, upload folder): a bare HTTP server on loopback runs the extension
// endpoint with services the test controls, and the scripted extension drives it over real sockets.

#include "Async/TaskGroup.hpp"
#include "Extension/ExtensionEndpoint.hpp"
#include "Extension/ExtensionSocket.hpp"
#include "Extension/WebSocketSessionSocket.hpp"
#include "Logging/Logging.hpp"
#include "Net/HttpServer.hpp"
#include "Platform/ManualClock.hpp"
#include "Platform/SystemClock.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "support/CapturedLog.hpp"
#include "support/ScriptedExtension.hpp"
#include "support/SocketBuffers.hpp"
#include "support/TempFolder.hpp"
#include "support/WaitUntil.hpp"
#include "support/WebSocketTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace Tovra::Bridge::Testing {
namespace {

using namespace std::chrono_literals;
using Extension::ExtensionServices;
using Extension::ExtensionSocket;
using Code = std::optional<std::uint16_t>;
using Protocol::AuthCrypto;

const std::string SocketBrowserId = "chromium-abcdefgh";
const std::string SocketPageA = "page_aaaaaaaaaaaaaaaa";
const std::string SocketPageB = "page_bbbbbbbbbbbbbbbb";
const std::string PageC = "page_cccccccccccccccc";
const std::string PairCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

Protocol::Recording recording() {
    Protocol::RecordingStep step;
    step.Kind = Protocol::RecordingStepKind::Click;
    step.Url = "https://example.com/";
    step.Role = "button";
    step.Name = "Go";
    step.Path = std::vector<std::string>{"main"};
    return Protocol::Recording{"0f8fad5b-d9cb-469f-a165-70867728950e", "Login", 0, {step}, std::nullopt};
}

// A coordinator that offers one code to whoever joins, as the real one would.
class FakeCoordinator final : public Pairing::IPairingCoordinator {
public:
    explicit FakeCoordinator(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    bool Join = true;                              // TryJoin's answer
    int Waits = 0;                                 // PAIR_WAITs written on joining, before the proof
    std::optional<Pairing::ConfirmResult> Confirm; // OnConfirm's answer; none: check the proof
    bool Mismatch = true;                          // OnMismatch's answer
    std::atomic<int> Left{0};

    bool TryJoin(std::shared_ptr<Pairing::IPairPeer> session, std::string, Nonce extNonce) override {
        if (!Join) {
            return false;
        }
        std::lock_guard lock(mutex_);
        peer_ = session;
        extNonce_ = extNonce;
        for (int i = 0; i < Waits; ++i) {
            Write(Protocol::PairWait{});
        }
        bridgeNonce_ = *AuthCrypto::TryDecodeBase64Url(ScriptedExtension::NewNonce(), 16);
        Write(Protocol::PairProof{AuthCrypto::EncodeBase64Url(bridgeNonce_),
                                  AuthCrypto::PairBridgeProof(PairCode, extNonce_, bridgeNonce_)});
        return true;
    }

    Pairing::ConfirmResult OnConfirm(const Pairing::IPairPeer&, std::string_view proof) override {
        if (Confirm) {
            return *Confirm;
        }
        std::lock_guard lock(mutex_);
        if (!AuthCrypto::Verify(AuthCrypto::PairExtProof(PairCode, extNonce_, bridgeNonce_), proof)) {
            return Pairing::ConfirmResult::Answered;
        }
        Write(Protocol::PairDone{AuthCrypto::EncodeBase64Url(std::vector<std::uint8_t>(32, 7)),
                                 "bridge-aaaaaaaaaaaaaaaa"});
        return Pairing::ConfirmResult::Stored;
    }

    bool OnMismatch(const Pairing::IPairPeer&) override { return Mismatch; }
    void Leave(const Pairing::IPairPeer&) override {
        ++Left;
        std::lock_guard lock(mutex_);
        peer_.reset(); // as the real one forgets its waiter
    }

private:
    void Write(const Protocol::IMessage& message) { [[maybe_unused]] const auto queued = peer_->Send(message); }

    boost::asio::any_io_executor executor_;
    std::mutex mutex_;
    std::shared_ptr<Pairing::IPairPeer> peer_;
    Nonce extNonce_{};
    AuthCrypto::Bytes bridgeNonce_;
};

class FakePageOwners final : public Registry::IPageOwnerEvents {
public:
    void Retain(std::string_view browserId, const std::set<std::string, std::less<>>& pageIds) override {
        std::string text = "retain " + std::string(browserId);
        for (const auto& id : pageIds) {
            text += " " + id;
        }
        Record(std::move(text));
    }
    void Opened(std::string_view browserId, std::string_view pageId, std::string_view openerPageId) override {
        Record("opened " + std::string(browserId) + " " + std::string(pageId) + " from " + std::string(openerPageId));
    }
    void Forget(std::string_view browserId, std::string_view pageId) override {
        Record("forget " + std::string(browserId) + " " + std::string(pageId));
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void Record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeSaver final : public Extension::IRecordingSaver {
public:
    std::optional<Protocol::TovraError> Answer;
    std::atomic<int> Saved{0};
    std::optional<Protocol::TovraError> Save(const Protocol::Recording&) override {
        ++Saved;
        return Answer;
    }
};

// The daemon's settings, less the pause before a failed authentication is closed, which would
// only cost the tests time.
Config::BridgeOptions harnessOptions() {
    Config::BridgeOptions options;
    options.AuthFailureDelay = 5ms;
    return options;
}

// The extension endpoint on a bare HTTP server, with services the test controls.
class SessionHarness {
public:
    explicit SessionHarness(std::shared_ptr<const Platform::Clock> clock = Platform::SystemClock::Instance(),
                            Config::BridgeOptions options = harnessOptions()) {
        Services.Options = std::make_shared<const Config::BridgeOptions>(std::move(options));
        Services.Clock = std::move(clock);
        Services.Pairings = Pairings;
        Services.Nonces = std::make_shared<Extension::NonceCache>(600s, 1000);
        Services.Hub = std::make_shared<Extension::ConnectionHub>(Services.Options);
        Services.Browsers = std::make_shared<Registry::BrowserRegistry>();
        Services.Book = std::make_shared<Commands::CommandBook>(Services.Clock);
        Pairings->TryAdd(
            SocketBrowserId, Credentials.Secret, ScriptedExtension::DefaultExtensionId, std::chrono::system_clock::now(),
            [](auto) { return true; }, false);
    }
    ~SessionHarness() {
        if (server_) {
            auto stop = server_->StopAsync();
            boost::asio::co_spawn(pool_, std::move(stop), boost::asio::use_future).get();
        }
    }

    // Starts serving with Services as they are now. `receiveBuffer`: see ScriptedExtension.
    std::unique_ptr<ScriptedExtension> Connect(int receiveBuffer = 0) {
        if (!server_) {
            server_ = std::make_unique<Net::HttpServer>(pool_.get_executor());
            listener_ = server_->AddListener(0);
            server_->Map("GET", "/", [this](Net::HttpContext& context) {
                return Extension::ExtensionEndpoint::HandleAsync(context, listener_, Services);
            });
            server_->OnStopping([hub = Services.Hub] {
                for (const auto& session : hub->Snapshot()) {
                    session->Close(1001);
                }
            });
            server_->Start();
        }
        return std::make_unique<ScriptedExtension>(
            server_->Port(listener_), ScriptedExtension::OriginOf(ScriptedExtension::DefaultExtensionId),
            ScriptedExtension::DefaultTimeout, receiveBuffer);
    }

    boost::asio::any_io_executor Executor() { return pool_.get_executor(); }

    void WaitForSessions(std::size_t count) {
        waitUntil([&] { return Services.Hub->Snapshot().size() == count; }, "the sessions");
    }

    TempFolder Data;
    std::shared_ptr<Pairing::PairingStore> Pairings{Pairing::PairingStore::Load(Data.Path())};
    ScriptedExtension::Credentials Credentials = ScriptedExtension::NewCredentials(SocketBrowserId);
    ExtensionServices Services;

private:
    boost::asio::thread_pool pool_{1}; // the daemon's model: one event-loop thread
    std::unique_ptr<Net::HttpServer> server_;
    Net::ListenerId listener_{};
};

// What one PONG costs a session that holds it for the extension.
const std::size_t SocketPongCost =
    Protocol::ProtocolJson::Serialize(Protocol::Pong{}).size() + Extension::ISessionSocket::QueuedMessageOverhead;

// `count` PING frames in one piece of bytes, as an extension that floods would write them.
std::string socketPingFlood(std::size_t count) {
    const auto frame = ScriptedExtension::MaskedFrame(0x1, Protocol::ProtocolJson::Serialize(Protocol::Ping{}));
    std::string flood;
    flood.reserve(frame.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        flood += frame;
    }
    return flood;
}

// The daemon's log lines of the session's category, captured while this lives.
class SocketLogCapture {
public:
    SocketLogCapture() {
        Logging::LoggingOptions options;
        options.Provider = Logging::LogProvider{"Captured", sink_};
        Logging::Configure(std::move(options));
    }
    ~SocketLogCapture() { Logging::Configure({}); }
    SocketLogCapture(const SocketLogCapture&) = delete;
    SocketLogCapture& operator=(const SocketLogCapture&) = delete;

    std::vector<std::string> Lines() { return sink_->Lines("Tovra.Bridge.Hosting.ExtensionSocket"); }

private:
    std::shared_ptr<Testing::CapturedLog> sink_ = std::make_shared<Testing::CapturedLog>();
};

TEST(ExtensionSocketTest, PairsThroughTheCoordinatorAndThenTakesOnlyPing) {
    SessionHarness harness;
    auto coordinator = std::make_shared<FakeCoordinator>(harness.Executor());
    harness.Services.Coordinator = coordinator;
    auto ext = harness.Connect();

    const auto done = ext->Pair(PairCode, "newbrowser-abcdefgh");
    EXPECT_EQ(done.BridgeId, "bridge-aaaaaaaaaaaaaaaa");
    // PAIR_DONE may overtake the end of the confirmation's handling; a PING is handled after it.
    ext->Send(Protocol::Ping{});
    ext->Expect<Protocol::Pong>();
    EXPECT_EQ(harness.Services.Nonces->Count(), 1U);       // the pairing's nonce is used up
    EXPECT_EQ(harness.Services.Hub->HandshakesTaken(), 0); // PAIR_HELLO gave the slot back
    const auto session = harness.Services.Hub->Snapshot().at(0);
    EXPECT_EQ(session->State(), Extension::SessionState::Paired);
    EXPECT_EQ(session->Protocol(), 0);
    // Authentication with the new secret takes a new connection.
    ext->Send(Protocol::Hello{19, "newbrowser-abcdefgh", "1", ScriptedExtension::NewNonce()});
    EXPECT_EQ(ext->WaitClosed(), Code(4004));
    harness.WaitForSessions(0);
    EXPECT_EQ(coordinator->Left, 1);
}

TEST(ExtensionSocketTest, ThePairingRoadClosesOnWhatTheCoordinatorRefuses) {
    struct Case {
        const char* Name;
        std::function<void(FakeCoordinator&)> Configure;
        std::function<void(ScriptedExtension&)> Script;
        Code Expected;
    };
    const std::string someProof(64, 'a');
    const Case cases[] = {
        {"no coordinator at all", nullptr, [](ScriptedExtension&) {}, 1013},
        {"waiter list full", [](FakeCoordinator& c) { c.Join = false; }, [](ScriptedExtension&) {}, 1013},
        {"PAIR_CONFIRM without an outstanding proof",
         [](FakeCoordinator& c) { c.Confirm = Pairing::ConfirmResult::NoProof; },
         [&](ScriptedExtension& ext) { ext.Send(Protocol::PairConfirm{someProof}); }, 4004},
        {"PAIR_MISMATCH without an outstanding proof", [](FakeCoordinator& c) { c.Mismatch = false; },
         [](ScriptedExtension& ext) { ext.Send(Protocol::PairMismatch{}); }, 4004},
        {"a wrong PAIR_CONFIRM leaves the session pairing", nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SessionHarness harness;
        auto coordinator = std::make_shared<FakeCoordinator>(harness.Executor());
        if (c.Configure || !c.Script) {
            if (c.Configure) {
                c.Configure(*coordinator);
            }
            harness.Services.Coordinator = coordinator;
        }
        auto ext = harness.Connect();
        ext->Send(Protocol::PairHello{19, "newbrowser-abcdefgh", ScriptedExtension::NewNonce()});
        if (!c.Script) {
            ext->Expect<Protocol::PairProof>();
            ext->Send(Protocol::PairConfirm{someProof});
            ext->Send(Protocol::Ping{});
            ext->Expect<Protocol::Pong>();
            EXPECT_EQ(harness.Services.Hub->Snapshot().at(0)->State(), Extension::SessionState::Pairing);
            continue;
        }
        if (c.Configure && coordinator->Join) {
            ext->Expect<Protocol::PairProof>();
        }
        c.Script(*ext);
        EXPECT_EQ(ext->WaitClosed(), c.Expected);
    }
}

// Pairing time-outs on a manual clock: silence past IdleTimeout (although PairingTimeout is
// longer), and PairingTimeout itself for an extension that keeps pinging.
TEST(ExtensionSocketTest, APairingSessionHasItsOwnTimeOutsAndStillMustSpeak) {
    auto options = harnessOptions();
    options.PairingTimeout = 60s; // longer than IdleTimeout (45 s)
    for (const bool pinging : {false, true}) {
        SCOPED_TRACE(pinging ? "pinging" : "silent");
        auto clock = std::make_shared<Platform::ManualClock>();
        SessionHarness harness(clock, options);
        harness.Services.Coordinator = std::make_shared<FakeCoordinator>(harness.Executor());
        auto ext = harness.Connect();
        ext->Send(Protocol::PairHello{19, "newbrowser-abcdefgh", ScriptedExtension::NewNonce()});
        ext->Expect<Protocol::PairProof>();
        if (pinging) {
            clock->Advance(40s);
            ext->Send(Protocol::Ping{});
            ext->Expect<Protocol::Pong>();
            clock->Advance(20s);
            EXPECT_EQ(ext->WaitClosed(), Code(4003));
        } else {
            clock->Advance(45s);
            EXPECT_EQ(ext->WaitClosed(), Code(4006));
        }
    }
}

TEST(ExtensionSocketTest, TellsPageOwnersWhatTheBrowserHas) {
    SessionHarness harness;
    auto owners = std::make_shared<FakePageOwners>();
    harness.Services.PageOwners = owners;
    auto ext = harness.Connect();
    ext->Handshake(harness.Credentials, 19,
                   {ScriptedExtension::MakePage(SocketPageA), ScriptedExtension::MakePage(SocketPageB, 2)});
    ext->Send(Protocol::PageUpsert{ScriptedExtension::MakePage(PageC, 1, 1, SocketPageA)}); // new, opened from A
    ext->Send(Protocol::PageUpsert{ScriptedExtension::MakePage(PageC, 1, 2, SocketPageA)}); // known already
    ext->Send(Protocol::PageRemoved{SocketPageB});
    ext->Send(Protocol::PageRemoved{SocketPageB}); // gone already
    ext->Send(Protocol::Ping{});
    ext->Expect<Protocol::Pong>();
    EXPECT_EQ(owners->Calls(), (std::vector<std::string>{
                                   "retain " + SocketBrowserId + " " + SocketPageA + " " + SocketPageB,
                                   "opened " + SocketBrowserId + " " + PageC + " from " + SocketPageA,
                                   "forget " + SocketBrowserId + " " + SocketPageB,
                               }));
}

TEST(ExtensionSocketTest, HandsSavedRecordingsToTheStore) {
    SessionHarness harness;
    auto saver = std::make_shared<FakeSaver>();
    harness.Services.Recordings = saver;
    auto ext = harness.Connect();
    ext->Handshake(harness.Credentials, 19);

    ext->Send(Protocol::RecSave{recording()});
    EXPECT_EQ(ext->Expect<Protocol::RecSaved>(),
              (Protocol::RecSaved{"0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt}));

    saver->Answer = Protocol::TovraError{Protocol::ErrorCode::InternalError, "the recording is not valid", false};
    ext->Send(Protocol::RecSave{recording()});
    EXPECT_EQ(ext->Expect<Protocol::RecSaved>().Error, saver->Answer);
    EXPECT_EQ(saver->Saved, 2);
}

TEST(ExtensionSocketTest, PongCarriesTheUploadFolderToReadyLocalSessionsFromProtocol13) {
    for (const std::int64_t protocol : {12, 13}) {
        SCOPED_TRACE(protocol);
        SessionHarness harness;
        harness.Services.ReadUploadDir = [] { return std::optional<std::string>("/home/user/uploads"); };
        auto ext = harness.Connect();
        ext->Send(Protocol::Ping{});
        EXPECT_EQ(ext->Expect<Protocol::Pong>().UploadDir, std::nullopt); // not ready yet
        ext->Handshake(harness.Credentials, protocol);
        ext->Send(Protocol::Ping{});
        EXPECT_EQ(ext->Expect<Protocol::Pong>().UploadDir,
                  protocol >= 13 ? std::optional<std::string>("/home/user/uploads") : std::nullopt);
    }
}

// A session holds only so much for an extension: one that stops reading is dropped (the
// connection torn down, no close code) once what waits for it passes the limit, counting frames
// queued behind a write the socket does not take and the part of a frame written in place that the
// socket kept. One that reads is sent everything, however much that adds up to.
TEST(ExtensionSocketTest, APeerThatStopsReadingIsDroppedOnceTooMuchWaitsForIt) {
    constexpr std::size_t limit = 64 * 1024;
    const auto command = [](std::size_t bytes, int index) -> Protocol::IMessage {
        const std::string requestId = "req_" + std::string(15, 'a') + static_cast<char>('a' + index % 26);
        if (bytes <= 10000) {
            return Protocol::CmdType{requestId, SocketPageA, std::string(bytes, 'x'), 0, std::nullopt, std::nullopt};
        }
        Protocol::NetworkRule rule;
        rule.UrlPattern = "*://example.com/*";
        rule.Action = Protocol::RuleAction::Mock;
        rule.Status = 200;
        rule.Body = std::string(bytes, 'x');
        return Protocol::CmdNetworkRules{requestId, SocketPageA, {rule}, std::nullopt};
    };
    struct Case {
        const char* Name;
        bool Reading;
        std::size_t Bytes; // of each command's text
        int Count;
        bool Dropped;
    };
    const Case cases[] = {
        {"frames queued behind a write the socket does not take", false, 8000, 200, true},
        {"the part of one frame that the socket kept", false, 900000, 1, true},
        {"a peer that reads", true, 8000, 100, false}, // 800 kB in all, far past the limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SessionHarness harness;
        harness.Services.MaxHeldBytes = limit;
        auto owners = std::make_shared<FakePageOwners>();
        harness.Services.PageOwners = owners;
        auto ext = harness.Connect(SmallSocketBuffer);
        ext->Handshake(harness.Credentials, 19, {ScriptedExtension::MakePage(SocketPageA)});
        ext->CapDaemonSendBuffer(SmallSocketBuffer);
        const auto session = harness.Services.Hub->Snapshot().at(0);
        if (!c.Reading) {
            ext->PauseReading();
        }
        // A frame heard from the extension (that asks for no answer) lets the next frame go out in place.
        ext->Send(Protocol::PageUpsert{ScriptedExtension::MakePage(SocketPageB, 1, 1, SocketPageA)});
        waitUntil([&] { return owners->Calls().size() == 2; }, "the new page");
        for (int i = 0; i < c.Count; ++i) {
            ASSERT_TRUE(session->Send(command(c.Bytes, i)));
            if (c.Reading) {
                EXPECT_EQ(std::get<Protocol::CmdType>(ext->NextCommand()).Text.size(), c.Bytes);
            }
        }
        if (!c.Dropped) {
            ext->Send(Protocol::Ping{});
            ext->Expect<Protocol::Pong>();
            EXPECT_FALSE(ext->HasEnded());
            continue;
        }
        ext->ResumeReading(); // what reached the socket is read, then the end
        EXPECT_EQ(ext->WaitClosed(), std::nullopt);
        harness.WaitForSessions(0);
        EXPECT_EQ(session->CloseCodeSent(), std::nullopt);
    }
}

// An extension that floods and does not read what it is answered is read no further once what
// waits for it passes the pause mark (half of what the session holds at most): the rest of its
// flood waits in its own socket, and the session holds no more than the mark and one answer,
// counted as memory, far below the limit at which it would be dropped. Nothing it sends counts as
// received meanwhile, so the idle time-out closes it with 4006, and since that close frame cannot
// go out either, the connection is torn down once the close has waited its time.
TEST(ExtensionSocketTest, APeerThatFloodsAndReadsNothingIsReadNoFurtherAndThenClosedAsIdle) {
    constexpr std::size_t limit = 64 * 1024;
    auto clock = std::make_shared<Platform::ManualClock>();
    SessionHarness harness(clock);
    harness.Services.MaxHeldBytes = limit;
    auto ext = harness.Connect(SmallSocketBuffer);
    ext->Handshake(harness.Credentials, 19);
    ext->CapDaemonSendBuffer(SmallSocketBuffer);
    ext->CapSendBuffer(SmallSocketBuffer);
    ext->PauseReading();
    const auto session = harness.Services.Hub->Snapshot().at(0);

    auto flood = ext->StartSendingRaw(socketPingFlood(400000)); // 8 MB, far more than the sockets hold
    waitUntil([&] { return readOn(session->Executor(), [session] { return session->ReadingPaused(); }); },
              "the session to stop reading");
    EXPECT_LE(readOn(session->Executor(), [session] { return session->HeldBytes(); }), limit / 2 + SocketPongCost);
    EXPECT_EQ(flood.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(session->CloseCodeSent(), std::nullopt);

    clock->Advance(harness.Services.Options->IdleTimeout);
    waitUntil([&] { return session->CloseCodeSent() == Code(4006); }, "the idle close");
    clock->Advance(ExtensionSocket::CloseAbortDelay);
    harness.WaitForSessions(0);
}

// A pause in reading holds a well-behaved extension up only until it reads: then everything it
// sent meanwhile is read and answered, in order, and the session goes on.
TEST(ExtensionSocketTest, APausedSessionReadsOnOnceTheExtensionTakesWhatWaitsForIt) {
    constexpr std::size_t limit = 64 * 1024;
    constexpr std::size_t pings = 20000; // 400 kB of answers, far more than the sockets hold
    SessionHarness harness;
    harness.Services.MaxHeldBytes = limit;
    auto ext = harness.Connect(SmallSocketBuffer);
    ext->Handshake(harness.Credentials, 19, {ScriptedExtension::MakePage(SocketPageA)});
    ext->CapDaemonSendBuffer(SmallSocketBuffer);
    ext->CapSendBuffer(SmallSocketBuffer);
    ext->PauseReading();
    const auto session = harness.Services.Hub->Snapshot().at(0);

    auto flood = ext->StartSendingRaw(socketPingFlood(pings));
    waitUntil([&] { return readOn(session->Executor(), [session] { return session->ReadingPaused(); }); },
              "the session to stop reading");
    // A command queued meanwhile goes out behind the answers before it.
    ASSERT_TRUE(
        session->Send(Protocol::CmdGetText{"req_aaaaaaaaaaaaaaaa", SocketPageA, 1000, std::nullopt, std::nullopt}));
    ext->ResumeReading();
    for (std::size_t i = 0; i < pings; ++i) {
        ext->Expect<Protocol::Pong>();
    }
    EXPECT_EQ(std::get<Protocol::CmdGetText>(ext->NextCommand()).RequestId, "req_aaaaaaaaaaaaaaaa");
    waitFor(flood);
    ext->Send(Protocol::Ping{});
    ext->Expect<Protocol::Pong>();
    EXPECT_FALSE(ext->HasEnded());
    EXPECT_EQ(session->CloseCodeSent(), std::nullopt);
}

// Before a session is ready, the browser id it has is only what the peer claimed (a stranger may
// claim a paired browser's id in HELLO or in PAIR_HELLO): every line about it names "-".
TEST(ExtensionSocketTest, LinesAboutASessionNameItsBrowserOnlyOnceItIsReady) {
    struct Case {
        const char* Name;
        std::function<void(ScriptedExtension&, SessionHarness&)> Script;
        std::vector<std::string> Lines; // each line begins so, in order
    };
    const Case cases[] = {
        {"HELLO for a paired browser, then the extension leaves",
         [](ScriptedExtension& ext, SessionHarness&) {
             ext.Send(Protocol::Hello{19, SocketBrowserId, "1.2.3", ScriptedExtension::NewNonce()});
             ext.Expect<Protocol::Challenge>();
             ext.Close(1001);
         },
         {"extension - closed (sent none, received 1001)"}},
        {"a wrong AUTH",
         [](ScriptedExtension& ext, SessionHarness&) {
             ext.Send(Protocol::Hello{19, SocketBrowserId, "1.2.3", ScriptedExtension::NewNonce()});
             ext.Expect<Protocol::Challenge>();
             ext.Send(Protocol::Auth{std::string(64, 'a')});
         },
         {"extension - closed (sent 4001, received 4001)"}},
        {"authenticated, then the connection drops before REGISTER_BROWSER",
         [](ScriptedExtension& ext, SessionHarness& harness) {
             ext.Authenticate(harness.Credentials);
             ext.Drop();
         },
         {"extension - closed (sent none, received none)"}},
        {"PAIR_HELLO with a paired browser's id, then more waits for it than a handshake may hold",
         [](ScriptedExtension& ext, SessionHarness&) {
             ext.Send(Protocol::PairHello{19, SocketBrowserId, ScriptedExtension::NewNonce()});
         },
         {"extension - dropped: ", "extension - closed (sent none, received none)"}},
        {"ready: the browser is the session's own",
         [](ScriptedExtension& ext, SessionHarness& harness) {
             ext.Handshake(harness.Credentials);
             ext.Close(1001);
         },
         {"extension " + SocketBrowserId + " ready (protocol 19, local)",
          "extension " + SocketBrowserId + " closed (sent none, received 1001)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SocketLogCapture log;
        SessionHarness harness;
        auto coordinator = std::make_shared<FakeCoordinator>(harness.Executor());
        coordinator->Waits = 1000; // 20 kB of text, several times that as memory
        harness.Services.Coordinator = coordinator;
        auto ext = harness.Connect();
        c.Script(*ext, harness);
        ext->WaitClosed();
        harness.WaitForSessions(0);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), c.Lines.size()) << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with(c.Lines[i])) << lines[i];
        }
    }
}

// A socket whose upkeep the test watches: the real keep-alive of the WebSocket underneath, or a
// failure in its place. It notes when the upkeep has ended.
class UpkeepProbeSocket final : public Extension::ISessionSocket {
public:
    UpkeepProbeSocket(Net::WebSocket socket, bool fail) : inner_(std::move(socket)), fail_(fail) {}

    boost::asio::awaitable<Net::WebSocketReadResult> ReadMessageAsync(std::size_t limit) override {
        return inner_.ReadMessageAsync(limit);
    }
    boost::asio::awaitable<boost::system::error_code> WriteTextAsync(std::string text) override {
        return inner_.WriteTextAsync(std::move(text));
    }
    boost::asio::awaitable<boost::system::error_code> CloseOutputAsync(std::uint16_t code) override {
        return inner_.CloseOutputAsync(code);
    }
    void Abort() override { inner_.Abort(); }
    Net::WebSocketState State() const override { return inner_.State(); }
    boost::asio::any_io_executor GetExecutor() const override { return inner_.GetExecutor(); }
    boost::asio::awaitable<void> RunAsync() override {
        if (fail_) {
            throw std::runtime_error("the keep-alive broke");
        }
        co_await inner_.RunAsync();
        Ended = true;
    }

    std::atomic<bool> Ended{false};

private:
    Extension::WebSocketSessionSocket inner_;
    bool fail_;
};

// The connection's upkeep (the WebSocket's keep-alive) belongs to the session: the session does
// not end before it has, whether its owner stops it or the daemon closes it as it stops, and its
// failure is logged and ends the session rather than going unseen.
TEST(ExtensionSocketTest, TheConnectionsUpkeepIsTheSessionsOwn) {
    enum class End { OwnerStops, ClosedAsTheDaemonStops, UpkeepFails };
    for (const auto end : {End::OwnerStops, End::ClosedAsTheDaemonStops, End::UpkeepFails}) {
        SCOPED_TRACE(static_cast<int>(end));
        SocketLogCapture log;
        SessionHarness harness;
        IoPool pool(1);
        TestListener listener(pool.Context());
        auto accepting = pool.Spawn([&] { return listener.AcceptWebSocketAsync(); });
        RawClient client(listener.Port());
        client.Handshake();
        auto socket = std::make_shared<UpkeepProbeSocket>(pool.Await(accepting), end == End::UpkeepFails);
        auto session = std::make_shared<ExtensionSocket>(socket, std::string(ScriptedExtension::DefaultExtensionId),
                                                         harness.Services);
        std::vector<std::string> failures;
        Async::TaskGroup tasks(pool.Context().get_executor(),
                               [&](std::string_view, const std::exception_ptr&) { failures.emplace_back("failed"); });
        std::atomic<bool> upkeepEndedFirst{false};
        const auto run = [](std::shared_ptr<ExtensionSocket> session, std::shared_ptr<UpkeepProbeSocket> socket,
                            std::atomic<bool>& endedFirst) -> boost::asio::awaitable<void> {
            co_await session->RunAsync();
            endedFirst = socket->Ended.load();
        };
        pool.Run([&]() -> boost::asio::awaitable<void> {
            tasks.Spawn(session->Executor(), "session", run(session, socket, upkeepEndedFirst));
            co_return;
        });
        if (end == End::ClosedAsTheDaemonStops) {
            harness.WaitForSessions(1);
            session->Close(1001);
            EXPECT_EQ(client.ReadExact(4), Hex("88 02 03 e9"));
            client.Send(ClientFrame(0x88, Hex("03 e9")));
        }
        if (end == End::UpkeepFails) {
            client.ReadToEnd(); // torn down
        }
        pool.Run([&]() -> boost::asio::awaitable<void> { co_await tasks.StopAsync(); });
        EXPECT_TRUE(failures.empty());
        if (end == End::UpkeepFails) {
            EXPECT_EQ(log.Lines(),
                      (std::vector<std::string>{"extension -: the connection's upkeep failed: the keep-alive broke",
                                                "extension - closed (sent none, received none)"}));
        } else {
            EXPECT_TRUE(upkeepEndedFirst);
        }
        harness.WaitForSessions(0);
    }
}

// ---- The session's own rules, without a connection.

TEST(ExtensionSocketTest, LocalAndRelayLinksDiffer) {
    const std::string local(ScriptedExtension::DefaultExtensionId);
    const std::string relay = "relay:AAAAAAAAAAAAAAAAAAAAAA";
    EXPECT_EQ(ExtensionSocket::Via(local), "local");
    EXPECT_EQ(ExtensionSocket::Via(relay), "relay");
    EXPECT_EQ(ExtensionSocket::Via("Relay:x"), "local"); // case-sensitive

    EXPECT_TRUE(ExtensionSocket::CarriesUploadDir(true, 13, local));
    EXPECT_FALSE(ExtensionSocket::CarriesUploadDir(true, 13, relay));
    EXPECT_FALSE(ExtensionSocket::CarriesUploadDir(false, 19, local));

    EXPECT_EQ(ExtensionSocket::BridgeVersionFor("1.2.3", 14, local), "1.2.3");
    EXPECT_EQ(ExtensionSocket::BridgeVersionFor("1.2.3", 13, local), std::nullopt);
    EXPECT_EQ(ExtensionSocket::BridgeVersionFor("1.2.3", 19, relay), std::nullopt);
    EXPECT_EQ(ExtensionSocket::BridgeVersionFor("1.2.3.4", 19, local), std::nullopt); // READY would break a rule

    FakeSaver saver;
    const auto answer = ExtensionSocket::SaveAnswer(relay, recording(), &saver);
    EXPECT_EQ(saver.Saved, 0);
    EXPECT_EQ(answer, (Protocol::RecSaved{"0f8fad5b-d9cb-469f-a165-70867728950e",
                                          Protocol::TovraError{Protocol::ErrorCode::PermissionDenied,
                                                               "recordings stay on this PC", false}}));
    EXPECT_EQ(ExtensionSocket::SaveAnswer(local, recording(), nullptr).Error, answer.Error); // hosted mode
}

TEST(ExtensionSocketTest, TheWatchdogLooksAtATenthOfTheShortestTimeOut) {
    Config::BridgeOptions options;
    EXPECT_EQ(ExtensionSocket::WatchdogPeriod(options), 1s); // 10 s / 10, at most 1 s
    options.HandshakeTimeout = 2s;
    EXPECT_EQ(ExtensionSocket::WatchdogPeriod(options), 200ms);
    options.IdleTimeout = 50ms;
    EXPECT_EQ(ExtensionSocket::WatchdogPeriod(options), 10ms); // at least 10 ms
}

} // namespace
} // namespace Tovra::Bridge::Testing
