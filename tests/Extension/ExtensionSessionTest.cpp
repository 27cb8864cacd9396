// The extension session end to end: a real daemon on loopback ports, driven by the scripted
// extension (Beast's WebSocket client) over real sockets.

#include "Config/BridgeVersion.hpp"
#include "Commands/CommandBook.hpp"
#include "Commands/CommandChannel.hpp"
#include "Extension/ConnectionHub.hpp"
#include "Extension/ExtensionSocket.hpp"
#include "Extension/NonceCache.hpp"
#include "Platform/ManualClock.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Registry/BrowserRegistry.hpp"
#include "support/DaemonFixture.hpp"
#include "support/ScriptedExtension.hpp"
#include "support/SocketBuffers.hpp"
#include "support/WaitUntil.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace Tovra::Bridge::Testing {
namespace {

using namespace std::chrono_literals;
using Code = std::optional<std::uint16_t>;

const std::string BrowserId = "chromium-abcdefgh";
const std::string PageA = "page_aaaaaaaaaaaaaaaa";
const std::string PageB = "page_bbbbbbbbbbbbbbbb";
const std::string Epoch = "abcdefghijklmnopqrstuvwxyz";
const std::string OtherExtensionId = "pppppppppppppppppppppppppppppppp";

std::string pingOfSize(std::size_t size) {
    std::string text = R"({"type":"PING"})";
    text.resize(size, ' ');
    return text;
}

Protocol::IMessage getText(const std::string& requestId, const std::string& pageId) {
    return Protocol::CmdGetText{requestId, pageId, 1000, std::nullopt, std::nullopt};
}

class ExtensionSessionTest : public ::testing::Test {
protected:
    explicit ExtensionSessionTest(Config::BridgeOptions options = DaemonFixture::MakeOptions(),
                                  std::shared_ptr<const Platform::Clock> clock = nullptr)
        : daemon_(std::move(options), std::move(clock)) {
        daemon_.SeedPairing(credentials_.BrowserId, credentials_.Secret, ScriptedExtension::DefaultExtensionId);
    }

    const Hosting::DaemonServices& Services() { return daemon_.Server().Services(); }

    std::unique_ptr<ScriptedExtension>
    Connect(std::string origin = ScriptedExtension::OriginOf(ScriptedExtension::DefaultExtensionId)) {
        return std::make_unique<ScriptedExtension>(daemon_.WsPort(), std::move(origin));
    }

    void WaitForSessions(std::size_t count) {
        waitUntil([&] { return Services().Hub->Snapshot().size() == count; },
                  std::to_string(count) + " sessions in the hub");
    }

    std::size_t BrowserCount() { return Services().Browsers->ListBrowsers({}).size(); }

    // Sends a command the way the tools do, through the command channel; the outcome arrives later.
    std::future<Commands::CommandOutcome> SendCommand(const std::string& pageId,
                                                      std::chrono::milliseconds deadline = 20s) {
        auto channel = std::make_shared<Commands::CommandChannel>(
            Services().Browsers, Services().Hub, Services().Options, Services().Book, Services().Clock);
        const auto until = Services().Clock->Now() + deadline;
        return boost::asio::co_spawn(
            daemon_.Loop(),
            [channel, pageId, until]() -> boost::asio::awaitable<Commands::CommandOutcome> {
                auto send = channel->SendAsync(
                    {}, BrowserId, pageId, [pageId](const std::string& id) { return getText(id, pageId); }, until);
                co_return co_await std::move(send);
            },
            boost::asio::use_future);
    }

    DaemonFixture daemon_;
    ScriptedExtension::Credentials credentials_ = ScriptedExtension::NewCredentials(BrowserId);
};

TEST_F(ExtensionSessionTest, HandshakeRegistersTheBrowserItsPagesAndAnswersPings) {
    auto ext = Connect();
    ext->Send(Protocol::Ping{});
    EXPECT_EQ(ext->Expect<Protocol::Pong>(), Protocol::Pong{}); // PING is taken before HELLO, too

    const auto ready = ext->Handshake(credentials_, 19, {ScriptedExtension::MakePage(PageA)});
    EXPECT_EQ(ready.BridgeVersion,
              Extension::ExtensionSocket::BridgeVersionFor(Config::BridgeVersion::Current().Version, 19,
                                                           ScriptedExtension::DefaultExtensionId));
    const auto browsers = Services().Browsers->ListBrowsers({});
    ASSERT_EQ(browsers.size(), 1U);
    EXPECT_EQ(browsers[0].BrowserId, BrowserId);

    ext->Send(Protocol::Ping{});
    EXPECT_EQ(ext->Expect<Protocol::Pong>().UploadDir, std::nullopt); // no upload folder is set

    // Page events: a new page opened from A, then A closed. Each is followed by a PING, so its
    // PONG proves the event before it was handled.
    ext->Send(Protocol::PageUpsert{ScriptedExtension::MakePage(PageB, 1, 1, PageA)});
    ext->Send(Protocol::PageRemoved{PageA});
    ext->Send(Protocol::Ping{});
    ext->Expect<Protocol::Pong>();
    const auto pages = Services().Browsers->ListPages({}, BrowserId);
    ASSERT_TRUE(pages.Pages);
    ASSERT_EQ(pages.Pages->size(), 1U);
    EXPECT_EQ((*pages.Pages)[0].PageId, PageB);

    // The extension closes first: the daemon answers 1000 and forgets the browser.
    ext->Close(1001);
    EXPECT_EQ(ext->WaitClosed(), Code(1000));
    WaitForSessions(0);
    EXPECT_EQ(BrowserCount(), 0U);
}

TEST_F(ExtensionSessionTest, OnlyAnExtensionsUpgradeOnTheExtensionPortReachesASession) {
    struct Case {
        const char* Name;
        std::uint16_t Port;
        std::string Origin;
        std::string Refusal;
    };
    const Case cases[] = {
        {"a web page's origin", daemon_.WsPort(), "https://example.com", "upgrade refused: 403"},
        {"the MCP port without an origin", daemon_.HttpPort(), "", "upgrade refused: 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            ScriptedExtension ext(c.Port, c.Origin);
            ADD_FAILURE() << "the upgrade was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.Refusal);
        }
    }
    EXPECT_TRUE(Services().Hub->Snapshot().empty());
}

TEST_F(ExtensionSessionTest, ReadyCarriesTheBridgeVersionFromProtocol14) {
    for (const std::int64_t protocol : {13, 14}) {
        SCOPED_TRACE(protocol);
        auto ext = Connect();
        const auto ready = ext->Handshake(credentials_, protocol);
        EXPECT_EQ(ready.BridgeVersion.has_value(), protocol >= 14);
        ext->Close(1000);
        ext->WaitClosed();
        WaitForSessions(0);
    }
}

// Every way a session ends on the extension's fault, each on a fresh connection.
TEST_F(ExtensionSessionTest, ClosesWithTheCodeThatSaysWhy) {
    const std::string otherBrowser = "other-abcdefgh";
    const auto other = ScriptedExtension::NewCredentials(otherBrowser);
    daemon_.SeedPairing(otherBrowser, other.Secret, OtherExtensionId);
    const std::string someProof(64, 'a');

    struct Case {
        const char* Name;
        std::function<void(ScriptedExtension&)> Script;
        Code Expected;
    };
    const Case cases[] = {
        {"binary message", [](ScriptedExtension& ext) { ext.SendBinary("{}"); }, 4004},
        {"text that is not UTF-8", [](ScriptedExtension& ext) { ext.SendText("{\"type\":\"PING\"}\xC0\x80"); }, 4004},
        {"text that is not JSON", [](ScriptedExtension& ext) { ext.SendText("hello"); }, 4004},
        {"unknown kind", [](ScriptedExtension& ext) { ext.SendText(R"({"type":"HELLO_THERE"})"); }, 4004},
        {"message breaking a rule",
         [](ScriptedExtension& ext) {
             ext.SendText(R"({"protocolVersion":19,"browserInstanceId":"X","extensionVersion":"1",)"
                          R"("extNonce":"AAAAAAAAAAAAAAAAAAAAAA","type":"HELLO"})");
         },
         4004},
        {"daemon's own kind from the extension",
         [&](ScriptedExtension& ext) {
             ext.Send(Protocol::Challenge{ScriptedExtension::NewNonce(), someProof});
         },
         4004},
        {"AUTH before HELLO", [&](ScriptedExtension& ext) { ext.Send(Protocol::Auth{someProof}); }, 4004},
        {"second HELLO",
         [&](ScriptedExtension& ext) {
             ext.Send(Protocol::Hello{19, BrowserId, "1", ScriptedExtension::NewNonce()});
             ext.Expect<Protocol::Challenge>();
             ext.Send(Protocol::Hello{19, BrowserId, "1", ScriptedExtension::NewNonce()});
         },
         4004},
        {"PAIR_HELLO after HELLO",
         [&](ScriptedExtension& ext) {
             ext.Send(Protocol::Hello{19, BrowserId, "1", ScriptedExtension::NewNonce()});
             ext.Expect<Protocol::Challenge>();
             ext.Send(Protocol::PairHello{19, BrowserId, ScriptedExtension::NewNonce()});
         },
         4004},
        {"REGISTER_BROWSER before ACCEPT",
         [&](ScriptedExtension& ext) {
             ext.Send(Protocol::Hello{19, BrowserId, "1", ScriptedExtension::NewNonce()});
             ext.Expect<Protocol::Challenge>();
             ext.Send(Protocol::RegisterBrowser{ScriptedExtension::DefaultMetadata(), {}, std::nullopt});
         },
         4004},
        {"PAGE_UPSERT before READY",
         [&](ScriptedExtension& ext) {
             ext.Authenticate(credentials_);
             ext.Send(Protocol::PageUpsert{ScriptedExtension::MakePage(PageA)});
         },
         4004},
        {"PAIR_CONFIRM without PAIR_HELLO", [&](ScriptedExtension& ext) { ext.Send(Protocol::PairConfirm{someProof}); },
         4004},
        {"HELLO of version 20",
         [&](ScriptedExtension& ext) {
             ext.Send(Protocol::Hello{20, BrowserId, "1", ScriptedExtension::NewNonce()});
         },
         4002},
        {"PAIR_HELLO of version 0",
         [&](ScriptedExtension& ext) {
             ext.Send(Protocol::PairHello{0, BrowserId, ScriptedExtension::NewNonce()});
         },
         4002},
        {"HELLO of a browser that is not paired",
         [&](ScriptedExtension& ext) {
             ext.Send(Protocol::Hello{19, "stranger-abcdefgh", "1", ScriptedExtension::NewNonce()});
         },
         4005},
        {"HELLO of a browser paired with another extension",
         [&](ScriptedExtension& ext) {
             ext.Send(Protocol::Hello{19, otherBrowser, "1", ScriptedExtension::NewNonce()});
         },
         4005},
        {"AUTH with a wrong proof",
         [&](ScriptedExtension& ext) {
             ext.Send(Protocol::Hello{19, BrowserId, "1", ScriptedExtension::NewNonce()});
             ext.Expect<Protocol::Challenge>();
             ext.Send(Protocol::Auth{someProof});
         },
         4001},
        {"message over 64 KiB before ACCEPT", [](ScriptedExtension& ext) { ext.SendText(pingOfSize(65537)); }, 1009},
        {"REC_SAVE below protocol 19",
         [&](ScriptedExtension& ext) {
             ext.Handshake(credentials_, 18);
             ext.SendText(
                 R"({"recording":{"recordingId":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Login","createdAt":0,)"
                 R"("steps":[{"kind":"click","url":"https://example.com/","role":"button","name":"Go","path":["main"]}]},)"
                 R"("type":"REC_SAVE"})");
         },
         4004},
        // A frame with a reserved bit set breaks the framing: the connection just ends, no close code.
        {"broken framing", [](ScriptedExtension& ext) { ext.SendRaw(ScriptedExtension::MaskedFrame(0x41, "{}")); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto ext = Connect();
        c.Script(*ext);
        EXPECT_EQ(ext->WaitClosed(), c.Expected);
        WaitForSessions(0);
        EXPECT_EQ(BrowserCount(), 0U);
        EXPECT_EQ(Services().Hub->HandshakesTaken(), 0);
    }
}

// A limit after ACCEPT far below the default, so that the message over it is sent well within the
// daemon's wait for the peer's close even on a loaded machine (16 MiB through a sanitized build may
// not be, and the daemon then ends the connection under the sender's feet).
class SmallLimitExtensionSessionTest : public ExtensionSessionTest {
protected:
    SmallLimitExtensionSessionTest() : ExtensionSessionTest(smallLimitOptions()) {}

    static Config::BridgeOptions smallLimitOptions() {
        auto options = DaemonFixture::MakeOptions();
        options.MaxMessageBytes = 256 * 1024;
        return options;
    }
};

TEST_F(SmallLimitExtensionSessionTest, MessageLimitIs64KiBBeforeAcceptAndMaxMessageBytesAfter) {
    auto ext = Connect();
    ext->SendText(pingOfSize(65536)); // exactly the limit passes
    ext->Expect<Protocol::Pong>();
    ext->Authenticate(credentials_);
    ext->SendText(pingOfSize(65537));
    ext->Expect<Protocol::Pong>();
    ext->SendText(pingOfSize(static_cast<std::size_t>(Services().Options->MaxMessageBytes) + 1));
    EXPECT_EQ(ext->WaitClosed(), Code(1009));
}

TEST_F(ExtensionSessionTest, ANonceIsGoodForOneAuthentication) {
    const auto nonce = ScriptedExtension::NewNonce();
    // Two sessions take the same nonce to CHALLENGE; only the first AUTH records it.
    auto first = Connect();
    auto second = Connect();
    first->Send(Protocol::Hello{19, BrowserId, "1", nonce});
    second->Send(Protocol::Hello{19, BrowserId, "1", nonce});
    const auto challenge1 = first->Expect<Protocol::Challenge>();
    const auto challenge2 = second->Expect<Protocol::Challenge>();
    first->Send(
        Protocol::Auth{ScriptedExtension::ExtProof(credentials_.Secret, nonce, challenge1.BridgeNonce, BrowserId)});
    first->Expect<Protocol::Accept>();
    second->Send(
        Protocol::Auth{ScriptedExtension::ExtProof(credentials_.Secret, nonce, challenge2.BridgeNonce, BrowserId)});
    EXPECT_EQ(second->WaitClosed(), Code(4001));

    // Once recorded, a HELLO that repeats it fails at once (after the delay), without CHALLENGE.
    auto third = Connect();
    third->Send(Protocol::Hello{19, BrowserId, "1", nonce});
    EXPECT_EQ(third->WaitClosed(), Code(4001));
    for (const auto& text : third->Log()) {
        EXPECT_EQ(text.find("CHALLENGE"), std::string::npos);
    }
}

// The pairing must still be the one HELLO found, at AUTH and at REGISTER_BROWSER: a browser paired
// again meanwhile does not let the holder of the old secret in.
TEST_F(ExtensionSessionTest, AuthenticationNeedsTheSamePairingThroughout) {
    struct Case {
        const char* Name;
        bool BeforeAuth;
        std::function<void()> Change;
    };
    const Case cases[] = {
        {"paired again with a new secret before AUTH", true,
         [&] {
             daemon_.SeedPairing(BrowserId, ScriptedExtension::NewCredentials(BrowserId).Secret,
                                 ScriptedExtension::DefaultExtensionId);
         }},
        {"removed before AUTH", true, [&] { Services().Pairings->Remove(BrowserId); }},
        {"paired again with a new secret before REGISTER_BROWSER", false,
         [&] {
             daemon_.SeedPairing(BrowserId, ScriptedExtension::NewCredentials(BrowserId).Secret,
                                 ScriptedExtension::DefaultExtensionId);
         }},
        {"paired again with another extension before REGISTER_BROWSER", false,
         [&] { daemon_.SeedPairing(BrowserId, credentials_.Secret, OtherExtensionId); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        daemon_.SeedPairing(BrowserId, credentials_.Secret, ScriptedExtension::DefaultExtensionId);
        auto ext = Connect();
        const auto nonce = ScriptedExtension::NewNonce();
        ext->Send(Protocol::Hello{19, BrowserId, "1", nonce});
        const auto challenge = ext->Expect<Protocol::Challenge>();
        const auto auth =
            Protocol::Auth{ScriptedExtension::ExtProof(credentials_.Secret, nonce, challenge.BridgeNonce, BrowserId)};
        if (c.BeforeAuth) {
            c.Change();
            ext->Send(auth);
        } else {
            ext->Send(auth);
            ext->Expect<Protocol::Accept>();
            c.Change();
            ext->Send(Protocol::RegisterBrowser{ScriptedExtension::DefaultMetadata(), {}, std::nullopt});
        }
        EXPECT_EQ(ext->WaitClosed(), Code(4001));
        WaitForSessions(0);
        EXPECT_EQ(BrowserCount(), 0U);
    }
}

TEST_F(ExtensionSessionTest, SixteenSessionsMayBeUnauthenticatedAndSilentOnesMakeRoom) {
    // Sixteen connections that never say HELLO (anyone able to open a socket can hold these) do
    // not keep a paired browser out: each newcomer displaces the one that has waited longest.
    std::vector<std::unique_ptr<ScriptedExtension>> silent;
    for (int i = 0; i < 16; ++i) {
        silent.push_back(Connect());
    }
    waitUntil([&] { return Services().Hub->HandshakesTaken() == 16; }, "16 handshake slots taken");
    auto browser = Connect();
    EXPECT_EQ(silent.front()->WaitClosed(), Code(1013));
    browser->Handshake(credentials_, 19, {ScriptedExtension::MakePage(PageA)});
    EXPECT_EQ(BrowserCount(), 1U);
    silent.erase(silent.begin());
    EXPECT_EQ(Services().Hub->HandshakesTaken(), 15);

    // Sessions past HELLO keep their slots: with sixteen of them a seventeenth is refused.
    std::vector<std::unique_ptr<ScriptedExtension>> challenged;
    const auto firstNonce = ScriptedExtension::NewNonce();
    std::string firstBridgeNonce;
    for (int i = 0; i < 16; ++i) {
        challenged.push_back(Connect());
        const auto nonce = i == 0 ? firstNonce : ScriptedExtension::NewNonce();
        challenged.back()->Send(Protocol::Hello{19, credentials_.BrowserId, "1.2.3", nonce});
        const auto challenge = challenged.back()->Expect<Protocol::Challenge>();
        if (i == 0) firstBridgeNonce = challenge.BridgeNonce;
    }
    for (auto& ext : silent) {
        EXPECT_EQ(ext->WaitClosed(), Code(1013));
    }
    EXPECT_EQ(Services().Hub->HandshakesTaken(), 16);
    auto refused = Connect();
    EXPECT_EQ(refused->WaitClosed(), Code(1013));

    // A session that authenticates gives its slot back for the next.
    challenged.front()->Send(Protocol::Auth{ScriptedExtension::ExtProof(credentials_.Secret, firstNonce,
                                                                        firstBridgeNonce, credentials_.BrowserId)});
    challenged.front()->Expect<Protocol::Accept>();
    auto admitted = Connect();
    admitted->Send(Protocol::Ping{}); // a session without a slot would close instead of answering
    admitted->Expect<Protocol::Pong>();
    EXPECT_EQ(Services().Hub->HandshakesTaken(), 16);
}

TEST_F(ExtensionSessionTest, ANewerSessionReplacesTheOlderOneAndTakesItsCommands) {
    auto older = Connect();
    older->Handshake(credentials_, 19, {ScriptedExtension::MakePage(PageA)}, Epoch); // commands go unanswered
    auto outcome = SendCommand(PageA);
    const auto sent = older->NextCommand();
    const auto requestId = std::get<Protocol::CmdGetText>(sent).RequestId;

    auto newer = Connect();
    newer->Answer("CMD_GET_TEXT", ScriptedExtension::Reply::Result([](const std::string& id) {
                      return Protocol::TextResult{id, "from the newer session", false};
                  }));
    newer->Handshake(credentials_, 19, {ScriptedExtension::MakePage(PageA)}, Epoch);
    EXPECT_EQ(older->WaitClosed(), Code(4007));

    const auto result = outcome.get();
    ASSERT_TRUE(result.Result);
    const auto& text = std::get<Protocol::TextResult>(*result.Result);
    EXPECT_EQ(text.RequestId, requestId); // the same command, sent again
    EXPECT_EQ(text.Text, "from the newer session");
    EXPECT_EQ(std::get<Protocol::CmdGetText>(newer->NextCommand()).RequestId, requestId);
    WaitForSessions(1);
    EXPECT_EQ(BrowserCount(), 1U);
}

TEST_F(ExtensionSessionTest, StoppingTheDaemonClosesEverySessionWith1001) {
    auto ready = Connect();
    ready->Handshake(credentials_);
    auto fresh = Connect();
    WaitForSessions(2);
    daemon_.Stop();
    EXPECT_EQ(ready->WaitClosed(), Code(1001));
    EXPECT_EQ(fresh->WaitClosed(), Code(1001));
}

TEST_F(ExtensionSessionTest, ADroppedConnectionEndsTheSession) {
    auto ext = Connect();
    ext->Handshake(credentials_);
    ext->Drop();
    WaitForSessions(0);
    EXPECT_EQ(BrowserCount(), 0U);
}

TEST_F(ExtensionSessionTest, ASessionClosesOnceWithTheFirstCode) {
    auto ext = Connect();
    ext->Handshake(credentials_);
    const auto session = Services().Hub->Snapshot().at(0);
    session->Close(4006);
    session->Close(4001);
    EXPECT_EQ(ext->WaitClosed(), Code(4006));
    EXPECT_EQ(session->CloseCodeSent(), Code(4006));
}

// The messages of the daemon's own log, as they reach the configured sink.
class CapturedLog final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> Lines(std::string_view category) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines;
        for (const auto& [name, text] : lines_) {
            if (name == category) {
                lines.push_back(text);
            }
        }
        return lines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.emplace_back(std::string(message.logger_name.begin(), message.logger_name.end()),
                            std::string(message.payload.begin(), message.payload.end()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<std::string, std::string>> lines_;
};

std::shared_ptr<CapturedLog> capturedLog = std::make_shared<CapturedLog>();

Config::BridgeOptions capturingOptions() {
    auto options = DaemonFixture::MakeOptions();
    options.LogProvider = capturedLog;
    return options;
}

class LoggedExtensionSessionTest : public ExtensionSessionTest {
protected:
    LoggedExtensionSessionTest() : ExtensionSessionTest(capturingOptions()) {}
};

TEST_F(LoggedExtensionSessionTest, LogsReadinessAndHowEachSessionEnded) {
    auto refused = Connect();
    refused->SendBinary("x");
    refused->WaitClosed();
    WaitForSessions(0);

    auto ext = Connect();
    ext->Handshake(credentials_, 19);
    ext->Close(1001);
    ext->WaitClosed();
    WaitForSessions(0);

    EXPECT_EQ(capturedLog->Lines("Tovra.Bridge.Hosting.ExtensionSocket"),
              (std::vector<std::string>{
                  "extension - closed (sent 4004, received 4004)",
                  "extension " + BrowserId + " ready (protocol 19, local)",
                  "extension " + BrowserId + " closed (sent none, received 1001)",
              }));
}

Config::BridgeOptions hostedOptions() {
    auto options = DaemonFixture::MakeOptions();
    options.Hosted = true;
    return options;
}

class HostedExtensionSessionTest : public ExtensionSessionTest {
protected:
    HostedExtensionSessionTest() : ExtensionSessionTest(hostedOptions()) {}
};

TEST_F(HostedExtensionSessionTest, RecordingsStayOnThisPc) {
    auto ext = Connect();
    ext->Handshake(credentials_, 19);
    ext->SendText(
        R"({"recording":{"recordingId":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Login","createdAt":0,)"
        R"("steps":[{"kind":"click","url":"https://example.com/","role":"button","name":"Go","path":["main"]}]},)"
        R"("type":"REC_SAVE"})");
    const auto saved = ext->Expect<Protocol::RecSaved>();
    EXPECT_EQ(saved.RecordingId, "0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(saved.Error);
    EXPECT_EQ(saved.Error->Code, Protocol::ErrorCode::PermissionDenied);
    EXPECT_EQ(saved.Error->Message, "recordings stay on this PC");
    EXPECT_FALSE(saved.Error->Recoverable);
}

// ---- On a manual clock: time-outs, the pause after a failed authentication, the abort after a close.

// Made before the daemon, which takes the clock.
struct ManualClockHolder {
    std::shared_ptr<Platform::ManualClock> clock_ = std::make_shared<Platform::ManualClock>();
};

class ExtensionSessionClockTest : private ManualClockHolder, public ExtensionSessionTest {
protected:
    ExtensionSessionClockTest() : ExtensionSessionTest(DaemonFixture::MakeOptions(), clock_) {}

    using ManualClockHolder::clock_;
};

TEST_F(ExtensionSessionClockTest, HandshakeTimeoutCloses4003) {
    auto ext = Connect();
    // A second at a time, so that it does not matter when the watchdog armed its first tick.
    waitUntil(
        [&] {
            clock_->Advance(1s);
            std::this_thread::sleep_for(5ms);
            return ext->HasEnded();
        },
        "the handshake time-out");
    EXPECT_EQ(ext->WaitClosed(), Code(4003));
    EXPECT_GE(clock_->Now().time_since_epoch(), Services().Options->HandshakeTimeout);
}

TEST_F(ExtensionSessionClockTest, AnswersCompleteCommandsThroughTheBook) {
    auto ext = Connect();
    ext->Handshake(credentials_, 19, {ScriptedExtension::MakePage(PageA)});

    ext->Answer("CMD_GET_TEXT", ScriptedExtension::Reply::Result([](const std::string& id) {
                    return Protocol::TextResult{id, "hello", false};
                }));
    auto answered = SendCommand(PageA).get();
    ASSERT_TRUE(answered.Result);
    EXPECT_EQ(std::get<Protocol::TextResult>(*answered.Result).Text, "hello");

    ext->Answer("CMD_GET_TEXT", ScriptedExtension::Reply::Error(Protocol::TovraError{
                                    Protocol::ErrorCode::ElementNotFound, "no such element", true}));
    auto failed = SendCommand(PageA).get();
    ASSERT_TRUE(failed.Error);
    EXPECT_EQ(failed.Error->Code, Protocol::ErrorCode::ElementNotFound);

    // An answer of the wrong kind completes nothing; the session stays open.
    ext->Answer("CMD_GET_TEXT", ScriptedExtension::Reply::Result([](const std::string& id) {
                    return Protocol::ActionResult{id, false, {}, std::nullopt, std::nullopt};
                }));
    auto pending = SendCommand(PageA, 300ms);
    for (int i = 0; i < 3; ++i) {
        ext->NextCommand(); // the third is the one just sent, which the extension answers at once
    }
    ext->Send(Protocol::Ping{}); // its PONG comes once the wrong answer before it was handled
    ext->Expect<Protocol::Pong>();
    clock_->Advance(300ms);
    auto unanswered = pending.get();
    ASSERT_TRUE(unanswered.Error);
    EXPECT_EQ(unanswered.Error->Code, Protocol::ErrorCode::CommandTimeout);
    ext->Send(Protocol::Ping{});
    ext->Expect<Protocol::Pong>();
    EXPECT_EQ(ext->Log().size(), 3U + 3U + 2U); // CHALLENGE, ACCEPT, READY, three commands, two PONGs
}

TEST_F(ExtensionSessionClockTest, SilenceCloses4006) {
    auto ext = Connect();
    ext->Handshake(credentials_);
    const auto idle = Services().Options->IdleTimeout;
    clock_->Advance(idle - 1s);
    ext->Send(Protocol::Ping{}); // still open; a PING counts as received
    ext->Expect<Protocol::Pong>();
    clock_->Advance(idle);
    EXPECT_EQ(ext->WaitClosed(), Code(4006));
}

// A close must not wait for ever behind a frame that the extension stopped reading: the abort is
// armed before the close frame waits for the send lock.
TEST_F(ExtensionSessionClockTest, ACloseBehindAStuckWriteStillEndsTheSession) {
    auto ext = std::make_unique<ScriptedExtension>(daemon_.WsPort(),
                                                   ScriptedExtension::OriginOf(ScriptedExtension::DefaultExtensionId),
                                                   ScriptedExtension::DefaultTimeout, SmallSocketBuffer);
    ext->Handshake(credentials_, 19, {ScriptedExtension::MakePage(PageA)});
    ext->CapDaemonSendBuffer(SmallSocketBuffer);
    ext->PauseReading();

    // One frame of some 1 MB, many times what the capped buffers (and a read under way) hold.
    Protocol::CmdNetworkRules rules{"req_aaaaaaaaaaaaaaaa", PageA, {}, std::nullopt};
    rules.Rules.push_back(Protocol::NetworkRule{"https://example.com/*", Protocol::RuleAction::Mock, std::nullopt, 200,
                                                std::string(1000000, 'x'), std::nullopt});
    const auto session = Services().Hub->Snapshot().at(0);
    auto book = Services().Book;
    auto clock = clock_;
    auto outcome = boost::asio::co_spawn(
        daemon_.Loop(),
        [book, session, clock, rules]() -> boost::asio::awaitable<Commands::CommandOutcome> {
            auto run =
                book->RunAsync(BrowserId, session, rules, rules.RequestId, true, 15s, clock->Now() + 60s, {});
            co_return co_await std::move(run);
        },
        boost::asio::use_future);
    waitUntil([&] { return ext->BytesWaiting() > 0; }, "the daemon to start writing the frame");

    session->Close(1001);
    // Nothing answers; the session ends once the clock passes the abort delay.
    waitUntil(
        [&] {
            clock_->Advance(Extension::ExtensionSocket::CloseAbortDelay);
            std::this_thread::sleep_for(20ms);
            return Services().Hub->Snapshot().empty();
        },
        "the session to end");
    const auto result = outcome.get();
    ASSERT_TRUE(result.Error);
    EXPECT_EQ(result.Error->Code, Protocol::ErrorCode::ConnectionLost);
    EXPECT_EQ(session->CloseCodeSent(), Code(1001));
}

// Whatever made the authentication fail, the session says so with 4001 once AuthFailureDelay has
// passed on the clock, and not a millisecond sooner. Each case has a daemon and a clock of its own,
// so that the clock's wake-ups can be counted: the pause is the one the failing message adds.
TEST(ExtensionSessionAuthFailure, ClosesWith4001OnlyOnceTheDelayHasPassed) {
    auto options = DaemonFixture::MakeOptions();
    options.AuthFailureDelay = 3s; // not the default; the daemon's periodic timers fire on the way
    const auto credentials = ScriptedExtension::NewCredentials(BrowserId);

    // One connection's way to the failing message: its fresh nonce and the CHALLENGE's answer.
    struct Attempt {
        DaemonFixture& Daemon;
        ScriptedExtension& Ext;
        std::string Nonce;
        std::string BridgeNonce;
    };
    const auto useNonce = [](const Attempt& a) { // as an authentication on another connection would
        const auto nonce = Protocol::AuthCrypto::TryDecodeBase64Url(a.Nonce, Protocol::AuthCrypto::NonceSize);
        const auto& services = a.Daemon.Server().Services();
        ASSERT_EQ(services.Nonces->TryUse(*nonce, services.Clock->UtcNow()), Extension::NonceUse::Fresh);
    };
    const auto hello = [](Attempt& a) {
        a.Ext.Send(Protocol::Hello{19, BrowserId, "1", a.Nonce});
        a.BridgeNonce = a.Ext.Expect<Protocol::Challenge>().BridgeNonce;
    };
    const auto rightAuth = [&](Attempt& a) {
        a.Ext.Send(Protocol::Auth{ScriptedExtension::ExtProof(credentials.Secret, a.Nonce, a.BridgeNonce, BrowserId)});
    };

    struct Case {
        const char* Name;
        std::function<void(Attempt&)> Prepare;
        std::function<void(Attempt&)> Fail;
    };
    const Case cases[] = {
        {"HELLO with a nonce already used", useNonce,
         [](Attempt& a) {
             a.Ext.Send(Protocol::Hello{19, BrowserId, "1", a.Nonce});
         }},
        {"PAIR_HELLO with a nonce already used", useNonce,
         [](Attempt& a) {
             a.Ext.Send(Protocol::PairHello{19, "newbrowser-abcdefgh", a.Nonce});
         }},
        {"AUTH with a wrong proof", hello, [](Attempt& a) { a.Ext.Send(Protocol::Auth{std::string(64, 'a')}); }},
        {"AUTH after the browser was paired again",
         [&](Attempt& a) {
             hello(a);
             a.Daemon.SeedPairing(BrowserId, ScriptedExtension::NewCredentials(BrowserId).Secret,
                                  ScriptedExtension::DefaultExtensionId);
         },
         rightAuth},
        {"AUTH after the pairing was removed",
         [&](Attempt& a) {
             hello(a);
             a.Daemon.Server().Services().Pairings->Remove(BrowserId);
         },
         rightAuth},
        {"AUTH with a nonce used meanwhile",
         [&](Attempt& a) {
             hello(a);
             useNonce(a);
         },
         rightAuth},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto clock = std::make_shared<Platform::ManualClock>();
        DaemonFixture daemon(options, clock);
        daemon.SeedPairing(BrowserId, credentials.Secret, ScriptedExtension::DefaultExtensionId);
        ScriptedExtension ext(daemon.WsPort());
        Attempt attempt{daemon, ext, ScriptedExtension::NewNonce(), {}};
        c.Prepare(attempt);
        // Everything before the failing message has been handled, and the session's watchdog is armed.
        ext.Send(Protocol::Ping{});
        ext.Expect<Protocol::Pong>();
        const auto session = daemon.Server().Services().Hub->Snapshot().at(0);
        const auto before = clock->PendingWakes();

        c.Fail(attempt);
        // The clock has not moved, so no other timer came or went: the wake-up more is the pause.
        // (The abort that a close arms would count the same, but only once the close code is set.)
        waitUntil([&] { return clock->PendingWakes() == before + 1 || ext.HasEnded(); }, "the pause to begin");
        ASSERT_EQ(session->CloseCodeSent(), std::nullopt) << "closed without a pause";
        clock->Advance(options.AuthFailureDelay - 1ms);
        // Timers that came due meanwhile arm themselves again; the pause must still be among them.
        waitUntil([&] { return clock->PendingWakes() == before + 1 || ext.HasEnded(); },
                  "the daemon's timers to be armed again");
        ASSERT_EQ(session->CloseCodeSent(), std::nullopt) << "closed before the pause was over";
        EXPECT_FALSE(ext.HasEnded());

        clock->Advance(1ms);
        EXPECT_EQ(ext.WaitClosed(), Code(4001));
        EXPECT_EQ(session->CloseCodeSent(), Code(4001));
    }
}

} // namespace
} // namespace Tovra::Bridge::Testing

namespace Tovra::Bridge::Testing {
namespace {

// The upload folder set in an earlier run reaches PONG from protocol 13 on, and only then.
TEST(ExtensionSessionUploadDir, PongCarriesTheStoredUploadFolderFromProtocol13) {
    TempFolder data;
    TempFolder uploads;
    const auto folder = std::filesystem::canonical(uploads.Path()).string();
    {
        std::ofstream file(data / "upload.json");
        file << R"({"path":")" << folder << R"("})";
    }
    auto options = DaemonFixture::MakeOptions();
    options.DataDir = data.Path();
    DaemonFixture daemon(options);
    for (const std::int64_t protocol : {12, 13}) {
        const auto credentials =
            ScriptedExtension::NewCredentials("chromium-abcdefg" + std::string(protocol == 12 ? "a" : "b"));
        daemon.SeedPairing(credentials.BrowserId, credentials.Secret, ScriptedExtension::DefaultExtensionId);
        ScriptedExtension ext(daemon.WsPort(), ScriptedExtension::OriginOf(ScriptedExtension::DefaultExtensionId));
        ext.Send(Protocol::Ping{});
        EXPECT_EQ(ext.Expect<Protocol::Pong>().UploadDir, std::nullopt); // not ready yet
        ext.Handshake(credentials, protocol);
        ext.Send(Protocol::Ping{});
        const auto pong = ext.Expect<Protocol::Pong>();
        if (protocol == 13) {
            EXPECT_EQ(pong.UploadDir, folder);
        } else {
            EXPECT_EQ(pong.UploadDir, std::nullopt);
        }
    }
}

TEST(ExtensionSessionUploadDir, PongReadsTheStoredFolderAfreshEveryTime) {
    TempFolder data;
    TempFolder first;
    TempFolder second;
    const auto write = [&](const TempFolder& folder) {
        std::ofstream(data / "upload.json", std::ios::trunc)
            << R"({"path":")" << std::filesystem::canonical(folder.Path()).string() << R"("})";
    };
    write(first);
    auto options = DaemonFixture::MakeOptions();
    options.DataDir = data.Path();
    DaemonFixture daemon(options);
    const auto credentials = ScriptedExtension::NewCredentials("chromium-abcdefgc");
    daemon.SeedPairing(credentials.BrowserId, credentials.Secret, ScriptedExtension::DefaultExtensionId);
    ScriptedExtension ext(daemon.WsPort(), ScriptedExtension::OriginOf(ScriptedExtension::DefaultExtensionId));
    ext.Handshake(credentials, 13);
    ext.Send(Protocol::Ping{});
    EXPECT_EQ(ext.Expect<Protocol::Pong>().UploadDir, std::filesystem::canonical(first.Path()).string());
    // Replaced by hand while the daemon runs, then removed: each PONG tells the file as it is now.
    write(second);
    ext.Send(Protocol::Ping{});
    EXPECT_EQ(ext.Expect<Protocol::Pong>().UploadDir, std::filesystem::canonical(second.Path()).string());
    std::filesystem::remove(data / "upload.json");
    ext.Send(Protocol::Ping{});
    EXPECT_EQ(ext.Expect<Protocol::Pong>().UploadDir, std::nullopt);
}

} // namespace
} // namespace Tovra::Bridge::Testing
