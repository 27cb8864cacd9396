#pragma once

// A browser extension played by a script, for end-to-end tests against a real daemon. It speaks
// WebSocket through Beast's client (boost::beast::websocket::stream, an implementation we did not
// write) and computes the handshake and pairing proofs itself from the shared labels
// (Protocol/ProofLabels.hpp), so it checks the daemon rather than mirroring it.
//
// The API is blocking: every call returns once its frame is written, and every wait gives up
// after the extension's time-out (10 s by default) with std::runtime_error, which fails the test.
// Time-outs are only a bound for a broken daemon: tests never assert on timing. Behind the API one
// thread of its own reads all the time (so the daemon's close frames and pings are answered while
// the test does something else) and answers commands from the reply table.
//
//   ScriptedExtension ext(daemon.WsPort());                  // upgrade with the default origin
//   ext.Handshake(credentials, 19, {ScriptedExtension::MakePage("page_aaaaaaaaaaaaaaaa")});
//   ext.Answer("CMD_GET_TEXT", ScriptedExtension::Reply::Result([](const std::string& id) {
//       return Protocol::TextResult{id, "hello", false};
//   }));
//   ... drive the daemon ...
//   EXPECT_EQ(ext.WaitClosed(), 1001);
//
// What arrives is kept three ways: commands (kinds beginning with "CMD_") in their own line
// (NextCommand), every other message in the inbox (Next / Expect), and the raw text of everything
// in Log(). The daemon's close code is kept once the connection has ended (WaitClosed).

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Protocol/Message.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"
#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Testing {

class ScriptedExtension {
public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration DefaultTimeout{10000};
    // 32 letters a to p, as Chromium makes extension ids.
    static constexpr std::string_view DefaultExtensionId = "abcdefghijklmnopabcdefghijklmnop";

    // A pairing as the extension keeps it: its browser instance id and the 32-byte secret.
    struct Credentials {
        std::string BrowserId;
        std::vector<std::uint8_t> Secret;
    };

    // How the extension answers one kind of command. The answer is built from the command's
    // request id; `Delay` holds it back (on the extension's own real-time timer).
    struct Reply {
        // The text to send for a command, or nothing (silence).
        std::function<std::optional<std::string>(const Protocol::IMessage& command, const std::string& requestId)>
            Build;
        Duration Delay{0};

        // A message made from the request id: the right result kind, or on purpose a wrong one.
        static Reply Result(std::function<Protocol::IMessage(const std::string& requestId)> make, Duration delay = {});
        // COMMAND_ERROR with the command's request id.
        static Reply Error(Protocol::TovraError error, Duration delay = {});
        // Any text at all (malformed JSON, a message that breaks a rule).
        static Reply Text(std::function<std::string(const std::string& requestId)> make, Duration delay = {});
        // The command is never answered.
        static Reply Silence();
    };

    // Connects to ws://127.0.0.1:<port>/ and completes the upgrade with this Origin header (none
    // when empty). Throws std::runtime_error when the connection or the upgrade fails; a refused
    // upgrade names the HTTP status ("upgrade refused: 403"). `receiveBuffer`, when not 0, caps the
    // socket's receive buffer (SO_RCVBUF, set before connecting; see support/SocketBuffers.hpp).
    explicit ScriptedExtension(std::uint16_t port, std::string origin = OriginOf(DefaultExtensionId),
                               Duration timeout = DefaultTimeout, int receiveBuffer = 0);
    // Drops the connection if it is still up.
    ~ScriptedExtension();
    ScriptedExtension(const ScriptedExtension&) = delete;
    ScriptedExtension& operator=(const ScriptedExtension&) = delete;

    static std::string OriginOf(std::string_view extensionId);
    // Fresh random credentials for `browserId` (which must fit ^[a-z0-9]+-[a-z2-7]{8}\z to be paired).
    static Credentials NewCredentials(std::string browserId);
    // 16 random bytes in unpadded base64url, as HELLO's and PAIR_HELLO's extNonce.
    static std::string NewNonce();
    // A complete tab record with sensible values.
    static Protocol::Page MakePage(std::string pageId, std::int64_t windowId = 1, std::int64_t index = 0,
                                   std::optional<std::string> openerPageId = std::nullopt);
    static Protocol::BrowserMetadata DefaultMetadata();

    // ---- Sending: each returns once its bytes are written.
    // Serialised with the protocol's writer (which refuses a message that breaks a rule).
    void Send(const Protocol::IMessage& message);
    void SendText(std::string text);
    void SendBinary(std::string bytes);
    // Bytes straight onto the TCP stream, past Beast: hand-made or broken frames (see MaskedFrame).
    void SendRaw(std::string bytes);
    // The same without waiting: the bytes are queued behind earlier writes, and the future is ready
    // once they are all written (or holds the failure). For floods that a daemon which stops
    // reading leaves waiting in the socket.
    std::future<void> StartSendingRaw(std::string bytes);
    // One client frame: FIN as given, then `opcode` in the low bits of the first byte (RSV bits may
    // be set on purpose: 0x41 is a text frame with RSV1), a mask, the payload.
    static std::string MaskedFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);
    // Starts the close handshake with `code`; the daemon's answering close is recorded as usual.
    void Close(std::uint16_t code);
    // Cuts the TCP connection without a close frame.
    void Drop();
    // Stops reading from the connection (what the daemon writes piles up in the socket buffers) and
    // starts again. A read already under way finishes its current piece (at most 64 KiB).
    void PauseReading();
    void ResumeReading();
    // Bytes the daemon sent that wait unread in the socket's receive buffer.
    std::size_t BytesWaiting();
    // Caps the send buffer of the daemon's end of this connection (the daemon runs in the test's
    // process), so that its writes wait once a few kilobytes are unread rather than megabytes.
    void CapDaemonSendBuffer(int bytes);
    // Caps this end's own send buffer, so that what the daemon does not read waits here after a few
    // kilobytes.
    void CapSendBuffer(int bytes);

    // ---- Receiving.
    // The next message that is not a command; throws when none comes in time or the connection
    // has ended, or when the daemon sent a text that does not read as a message.
    Protocol::IMessage Next();
    // The next message, which must be a T.
    template <Protocol::LinkMessage T>
    T Expect() {
        auto message = Next();
        if (auto* value = std::get_if<T>(&message)) {
            return std::move(*value);
        }
        throw std::runtime_error("expected " + std::string(T::Type) + ", received " +
                                 std::string(Protocol::TypeOf(message)));
    }
    // The next command received (answered from the table or not).
    Protocol::IMessage NextCommand();
    // Waits until the connection has ended: the daemon's close code, or nothing when it ended
    // without one (dropped, or a close frame without a code).
    std::optional<std::uint16_t> WaitClosed();
    [[nodiscard]] bool HasEnded() const;
    // Every text message received, in order.
    [[nodiscard]] std::vector<std::string> Log() const;

    // ---- Commands: how each kind is answered from now on; kinds without an entry get silence.
    void Answer(std::string_view commandType, Reply reply);

    // ---- Handshakes.
    // HELLO, CHALLENGE (its bridge proof is checked), AUTH, ACCEPT. `nonce` defaults to a fresh one.
    void Authenticate(const Credentials& credentials, std::int64_t protocol = 19,
                      std::optional<std::string> nonce = std::nullopt);
    // REGISTER_BROWSER, READY.
    Protocol::Ready Register(std::vector<Protocol::Page> pages = {},
                             std::optional<std::string> ledgerEpoch = std::nullopt);
    // Authenticate, then Register.
    Protocol::Ready Handshake(const Credentials& credentials, std::int64_t protocol = 19,
                              std::vector<Protocol::Page> pages = {},
                              std::optional<std::string> ledgerEpoch = std::nullopt);
    // PAIR_HELLO, then answers every PAIR_PROOF by the normalised `code` (PAIR_CONFIRM when the
    // daemon proves the same code, else PAIR_MISMATCH) until PAIR_DONE, which it returns.
    Protocol::PairDone Pair(std::string_view code, std::string browserId, std::int64_t protocol = 19);

    // The proofs as the extension computes them (HMAC-SHA256 over length-prefixed parts).
    static std::string BridgeProof(const std::vector<std::uint8_t>& secret, std::string_view extNonce,
                                   std::string_view bridgeNonce, std::string_view browserId);
    static std::string ExtProof(const std::vector<std::uint8_t>& secret, std::string_view extNonce,
                                std::string_view bridgeNonce, std::string_view browserId);
    static std::string PairBridgeProof(std::string_view code, std::string_view extNonce, std::string_view bridgeNonce);
    static std::string PairExtProof(std::string_view code, std::string_view extNonce, std::string_view bridgeNonce);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Tovra::Bridge::Testing
