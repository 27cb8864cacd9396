#pragma once

// A relay service played by a script, for tests of the daemon's relay dialer, connector and link
// loops on real sockets. It accepts the daemon's WebSocket dials (Beast's server, plain or TLS),
// records each dial (request target, dial token, SNI, the daemon's close code), and plays one
// script per dial: announce the stream or not, send other frames, close with a code and reason,
// drop the connection, run the extension's end of the tunnel handshake, and bridge the tunnel to
// a scripted extension (ScriptedExtension) that connects to the relay's extension port, so the
// far browser speaks through the tunnel exactly as a local one does.
//
// Scripts are taken in order, one per dial; when none is queued the default script plays. Waits
// give up after 10 s with std::runtime_error: a bound for a broken daemon, never a timing check.

#include "support/TestCertificate.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Tovra::Bridge::Testing {

class ScriptedRelay {
public:
    // Sends "RELAY_STREAM_OPEN".
    struct StreamOpen {};
    struct SendText {
        std::string Text;
    };
    struct SendBinary {
        std::string Bytes;
    };
    // A close frame: with a status and reason, or without any payload (no Code).
    struct Close {
        std::optional<std::uint16_t> Code;
        std::string Reason;
    };
    // Cuts the TCP connection without a close frame.
    struct Drop {};
    // Answers M1 with M2 for the PSK the function gives (called when M1 arrives) and checks M3.
    struct Handshake {
        std::function<std::vector<std::uint8_t>()> Psk;
    };
    // Waits for a scripted extension on ExtensionPort() and carries its messages through the
    // tunnel both ways until either side closes (a close is passed on with its code). With
    // `EndWith`, the extension's close makes the relay itself close the daemon's stream so.
    struct Bridge {
        std::optional<Close> EndWith;
    };
    // Reads until the daemon's close frame (recorded) or the end of the connection.
    struct AwaitDaemonClose {};

    using Step = std::variant<StreamOpen, SendText, SendBinary, Close, Drop, Handshake, Bridge, AwaitDaemonClose>;
    using Script = std::vector<Step>;

    struct Dial {
        bool Upgraded = false;          // the WebSocket upgrade request arrived (after TLS, if any)
        std::string Target;             // request target: path and query
        std::string Token;              // X-Tovra-Dial
        std::string Host;               // Host header
        std::optional<std::string> Sni; // TLS server name the daemon sent
        bool TlsFailed = false;
        std::optional<std::uint16_t> DaemonClose; // the daemon's close code, once seen
        bool HandshakeDone = false;
        std::size_t MessagesRead = 0; // messages the daemon sent once the script had run out
        bool Ended = false;
    };

    // A plain relay (ws://), or a TLS one (wss://) with this certificate.
    explicit ScriptedRelay(std::optional<TestCertificate> tls = std::nullopt);
    ~ScriptedRelay();
    ScriptedRelay(const ScriptedRelay&) = delete;
    ScriptedRelay& operator=(const ScriptedRelay&) = delete;

    std::uint16_t Port() const;
    // "ws://127.0.0.1:<port>" (or wss://<host>:<port>).
    std::string Url(std::string_view host = "127.0.0.1") const;
    // Where scripted extensions connect to be bridged (plain WebSocket).
    std::uint16_t ExtensionPort() const;

    void Queue(Script script);
    void SetDefault(Script script);

    std::size_t DialCount() const;
    Dial DialAt(std::size_t index) const;
    // Waits until at least `count` dials have arrived (TLS failures count) and returns the last.
    Dial WaitDials(std::size_t count) const;
    // Waits until dial `index` has ended.
    Dial WaitEnded(std::size_t index) const;

    // A refusal: the relay closes at once with `code` and `reason` and reads the daemon's answer.
    static Script Refuse(std::uint16_t code, std::string reason = {}) {
        return {Close{code, std::move(reason)}, AwaitDaemonClose{}};
    }

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Tovra::Bridge::Testing
