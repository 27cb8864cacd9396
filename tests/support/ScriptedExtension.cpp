/*
 * Plays the browser extension's side of the WebSocket connection to the daemon. The constructor
 * connects and upgrades on the caller's thread; from then on a separate I/O thread owns the
 * socket, and the test's thread reaches it only through posted work. Incoming messages are sorted
 * into commands, which may be answered from a table, and the rest; the test takes them with
 * NextCommand and Next, which block on a condition variable. Writes of every sort pass through one
 * queue. The handshake methods are built from the same Send and Next calls that a test can use
 * itself.
 */
#include "support/ScriptedExtension.hpp"

#include "support/SocketBuffers.hpp"

#include "Protocol/ProofLabels.hpp"
#include "Protocol/ProtocolJson.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace Tovra::Bridge::Testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The most one read asks for; a longer message arrives in several pieces and is put together in
// Impl::Message.
constexpr std::size_t ReadPiece = 64 * 1024;

// Throws rather than return weak or unfilled bytes when the generator fails.
std::vector<std::uint8_t> randomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        throw std::runtime_error("random bytes unavailable");
    }
    return bytes;
}

constexpr std::string_view Base64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Collects bits and takes them out six at a time, without padding. The byte 0xFF gives '_' from
// its top six bits, then the two bits left are shifted up to 110000 (48), which is 'w': "_w".
std::string base64Url(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    std::uint32_t bits = 0;
    int count = 0;
    for (const auto byte : bytes) {
        // Old bits are never cleared: they run off the top of the unsigned value, and the mask
        // below picks only the six wanted.
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            text.push_back(Base64UrlAlphabet[(bits >> count) & 0x3F]);
        }
    }
    if (count > 0) {
        text.push_back(Base64UrlAlphabet[(bits << (6 - count)) & 0x3F]);
    }
    return text;
}

// The reverse of base64Url: "_w" is 63 and 48, twelve bits in all, of which the first eight give
// 0xFF and the last four are dropped. Padding and the '+' and '/' of ordinary base64 are not in
// the alphabet and throw.
std::vector<std::uint8_t> fromBase64Url(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const auto at = Base64UrlAlphabet.find(c);
        if (at == std::string_view::npos) {
            throw std::runtime_error("not base64url: " + std::string(text));
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

// HMAC-SHA256 over the parts, each preceded by its length in 4 big-endian bytes; lower-case hex.
std::string proof(const std::vector<std::uint8_t>& key, const std::vector<std::vector<std::uint8_t>>& parts) {
    // The lengths keep the borders between parts in the digest: without them "ab", "c" and "a",
    // "bc" would give the same proof.
    std::vector<std::uint8_t> framed;
    for (const auto& part : parts) {
        const auto size = static_cast<std::uint32_t>(part.size());
        for (int shift = 24; shift >= 0; shift -= 8) {
            framed.push_back(static_cast<std::uint8_t>((size >> shift) & 0xFF));
        }
        framed.insert(framed.end(), part.begin(), part.end());
    }
    std::uint8_t mac[32];
    std::size_t length = 0;
    // An empty vector's data() may be null, so an empty key or message is passed as this address
    // with length 0.
    static const std::uint8_t empty = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &empty : key.data(), key.size(),
                  framed.empty() ? &empty : framed.data(), framed.size(), mac, sizeof mac, &length) == nullptr) {
        throw std::runtime_error("HMAC failed");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // Two digits per byte, high half first, so the 32 bytes of the digest become 64 characters.
    for (std::size_t i = 0; i < length; ++i) {
        hex.push_back(digits[mac[i] >> 4]);
        hex.push_back(digits[mac[i] & 0x0F]);
    }
    return hex;
}

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Decided for each message type at compile time: a type without a RequestId member yields none
// instead of failing to build.
std::optional<std::string> requestIdOf(const Protocol::IMessage& message) {
    return std::visit(
        [](const auto& m) -> std::optional<std::string> {
            if constexpr (requires { m.RequestId; }) {
                return std::string(m.RequestId);
            } else {
                return std::nullopt;
            }
        },
        message);
}

} // namespace

// ---- Replies -------------------------------------------------------------------------------

ScriptedExtension::Reply
ScriptedExtension::Reply::Result(std::function<Protocol::IMessage(const std::string& requestId)> make, Duration delay) {
    // The message is made when a command arrives, not here, because only then is its request id
    // known. It is made on the I/O thread, so whatever the function shares with the test needs its
    // own guard.
    return Reply{[make = std::move(make)](const Protocol::IMessage&, const std::string& requestId) {
                     return std::optional<std::string>(Protocol::ProtocolJson::Serialize(make(requestId)));
                 },
                 delay};
}

// Answers each command with the same error, under that command's own request id.
ScriptedExtension::Reply ScriptedExtension::Reply::Error(Protocol::TovraError error, Duration delay) {
    return Reply{[error = std::move(error)](const Protocol::IMessage&, const std::string& requestId) {
                     return std::optional<std::string>(
                         Protocol::ProtocolJson::Serialize(Protocol::CommandError{requestId, error}));
                 },
                 delay};
}

ScriptedExtension::Reply ScriptedExtension::Reply::Text(std::function<std::string(const std::string& requestId)> make,
                                                        Duration delay) {
    // The text goes out as it is, with no check that it is a valid message, so a test can answer
    // with something malformed.
    return Reply{[make = std::move(make)](const Protocol::IMessage&, const std::string& requestId) {
                     return std::optional<std::string>(make(requestId));
                 },
                 delay};
}

// Builds nothing, so AnswerCommand returns without a write. The command is still queued for
// NextCommand.
ScriptedExtension::Reply ScriptedExtension::Reply::Silence() {
    return Reply{[](const Protocol::IMessage&, const std::string&) { return std::optional<std::string>(); }, {}};
}

// ---- The connection ------------------------------------------------------------------------

struct ScriptedExtension::Impl : std::enable_shared_from_this<Impl> {
    enum class WriteKind { Text, Binary, Raw, Close };
    // Code matters only for Close. Done is set for writes that the test's thread asked for and
    // null for answers from the table, which nobody waits on.
    struct Write {
        WriteKind Kind;
        std::string Bytes;
        std::uint16_t Code = 0;
        std::shared_ptr<std::promise<void>> Done;
    };
    // Either a message or the reason there is none. The problem is kept in the queue so that it is
    // thrown on the test's thread, at its turn among the messages.
    struct Received {
        std::optional<Protocol::IMessage> Message;
        std::string Problem;
    };

    explicit Impl(Duration timeout) : Timeout(timeout) {}

    Duration Timeout;
    asio::io_context Io;
    // Keeps Io.run() from returning while the connection is idle; the destructor releases it.
    asio::executor_work_guard<asio::io_context::executor_type> Work{Io.get_executor()};
    // Built without permessage-deflate, which the peer never enables: it only costs build time.
    websocket::stream<tcp::socket, false> Ws{Io};
    std::thread Thread;

    // Only on the I/O thread.
    beast::flat_buffer Buffer;
    std::string Message;
    // True while a read is outstanding. The stream allows only one at a time, so StartRead does
    // nothing then.
    bool Reading = false;
    bool Paused = false;
    bool Writing = false;
    std::deque<Write> Writes;
    // Weak, because a timer belongs to its own wait handler and goes away with it; the destructor
    // cancels those that still exist.
    std::vector<std::weak_ptr<asio::steady_timer>> Timers;

    // Shared with the test's thread.
    mutable std::mutex Mutex;
    std::condition_variable Changed;
    std::deque<Received> Inbox;
    // Kept apart from Inbox, so a test awaiting a handshake message is not handed a command, nor
    // the other way round.
    std::deque<Protocol::IMessage> Commands;
    std::vector<std::string> Texts;
    // The transparent comparison lets a type name be looked up without building a string for it.
    std::map<std::string, Reply, std::less<>> Table;
    bool Ended = false;
    std::optional<std::uint16_t> CloseCode;

    template <class Predicate>
    void WaitForAsync(std::unique_lock<std::mutex>& lock, Predicate ready, const char* what) {
        // Blocks the calling thread and gives up the lock while it sleeps. The limit covers the
        // whole wait and does not start again with each message that wakes it. The lock must be
        // held on entry, and is held again when the predicate runs and on return.
        if (!Changed.wait_for(lock, Timeout, ready)) {
            throw std::runtime_error(std::string("timed out waiting for ") + what);
        }
    }

    void End(std::optional<std::uint16_t> code) {
        {
            std::lock_guard lock(Mutex);
            // The first end counts: a close code from the daemon is not overwritten by the empty
            // one that the destructor passes.
            if (Ended) {
                return;
            }
            Ended = true;
            CloseCode = code;
        }
        Changed.notify_all();
    }

    // Called after each read, after ResumeReading and once at the start, so it has to be harmless
    // when a read is running, reading is paused or the connection is over.
    void StartRead() {
        if (Reading || Paused) {
            return;
        }
        {
            std::lock_guard lock(Mutex);
            if (Ended) {
                return;
            }
        }
        Reading = true;
        Ws.async_read_some(Buffer, ReadPiece, [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->Reading = false;
            self->OnRead(error);
        });
    }

    void OnRead(beast::error_code error) {
        if (error) {
            // The daemon's close frame, if one came: a read ends with `closed` when the daemon
            // closed first, and is cancelled when our own close completed.
            std::optional<std::uint16_t> code;
            // Without a close frame, as after a dropped socket, the code stays empty.
            if (Ws.reason().code != websocket::close_code::none) {
                code = static_cast<std::uint16_t>(Ws.reason().code);
            }
            End(code);
            return;
        }
        Message += beast::buffers_to_string(Buffer.data());
        // The piece has been copied, so the buffer is emptied for the next read instead of growing
        // with the message.
        Buffer.consume(Buffer.size());
        if (Ws.is_message_done()) {
            std::string text = std::move(Message);
            // A moved-from string may hold anything, so it is cleared before the next message is
            // added to it.
            Message.clear();
            // Whether the message was text is asked before the next read starts, as that may begin
            // another message.
            OnMessage(std::move(text), Ws.got_text());
        }
        StartRead();
    }

    void OnMessage(std::string text, bool isText) {
        Received received;
        if (!isText) {
            received.Problem = "the daemon sent a binary message";
        } else {
            // Parsing is done before the lock is taken, so the test's thread is not held up by a
            // large message.
            const auto parsed = Protocol::ProtocolJson::Parse(text);
            if (const auto* ok = parsed.AsOk()) {
                received.Message = ok->Message;
            } else {
                received.Problem = "the daemon sent a text that is not a message: " + Protocol::ToString(parsed);
            }
        }
        const bool isCommand = received.Message && Protocol::TypeOf(*received.Message).starts_with("CMD_");
        std::optional<Reply> reply;
        {
            std::lock_guard lock(Mutex);
            // Everything received is logged, including commands, binary messages and texts that do
            // not parse.
            Texts.push_back(std::move(text));
            if (isCommand) {
                // A command is queued whether or not the table answers it, so a test can both
                // script the answer and check what was asked.
                Commands.push_back(*received.Message);
                if (const auto it = Table.find(Protocol::TypeOf(*received.Message)); it != Table.end()) {
                    // Copied so that the reply can be built after the lock is released, even if
                    // Answer replaces the entry meanwhile.
                    reply = it->second;
                }
            } else {
                Inbox.push_back(std::move(received));
            }
        }
        Changed.notify_all();
        if (reply && reply->Build) {
            AnswerCommand(*received.Message, std::move(*reply));
        }
    }

    void AnswerCommand(const Protocol::IMessage& command, Reply reply) {
        // Runs on the I/O thread, where nothing catches an exception, so a reply function must not
        // throw. A command without a request id is passed as an empty one.
        auto answer = reply.Build(command, requestIdOf(command).value_or(std::string()));
        if (!answer) {
            return;
        }
        // Only answers without a delay keep the order of their commands: with 50 ms on the first
        // and none on the second, the second goes out first.
        if (reply.Delay <= Duration::zero()) {
            Enqueue(Write{WriteKind::Text, std::move(*answer), 0, nullptr});
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(Io, reply.Delay);
        Timers.push_back(timer);
        // The handler holds the timer, which would otherwise be destroyed on return and cancel its
        // own wait. A cancelled wait reports an error, and the answer is then not sent.
        timer->async_wait(
            [self = shared_from_this(), timer, text = std::move(*answer)](beast::error_code error) mutable {
                if (!error) {
                    self->Enqueue(Write{WriteKind::Text, std::move(text), 0, nullptr});
                }
            });
    }

    // On the I/O thread: one write at a time, in order.
    void Enqueue(Write write) {
        Writes.push_back(std::move(write));
        if (!Writing) {
            WriteNext();
        }
    }

    void WriteNext() {
        if (Writes.empty()) {
            Writing = false;
            return;
        }
        Writing = true;
        auto done = [self = shared_from_this()](beast::error_code error, std::size_t = 0) {
            // The entry stays at the front until its write completes, because the operation reads
            // from its Bytes. Appending to the deque meanwhile leaves the reference valid.
            auto finished = std::move(self->Writes.front());
            self->Writes.pop_front();
            if (finished.Done) {
                if (error) {
                    finished.Done->set_exception(std::make_exception_ptr(beast::system_error(error)));
                } else {
                    finished.Done->set_value();
                }
            }
            // Goes on after an error as well, so each later write is tried and its waiting caller
            // gets a result.
            self->WriteNext();
        };
        auto& next = Writes.front();
        switch (next.Kind) {
        case WriteKind::Text:
        case WriteKind::Binary:
            // Sets the kind of the next message: text when true, binary when false.
            Ws.text(next.Kind == WriteKind::Text);
            Ws.async_write(asio::buffer(next.Bytes), done);
            break;
        case WriteKind::Raw:
            // Goes straight to the TCP socket, so the bytes must already be framed and masked if
            // the daemon is to take them as a message.
            asio::async_write(Ws.next_layer(), asio::buffer(next.Bytes), done);
            break;
        case WriteKind::Close:
            // Completes once the closing handshake is over, not as soon as the close frame is
            // sent.
            Ws.async_close(websocket::close_reason(next.Code), [done](beast::error_code error) { done(error); });
            break;
        }
    }

    // From the test's thread: queue a write; the future is ready once it is out.
    std::future<void> StartWrite(WriteKind kind, std::string bytes, std::uint16_t code = 0) {
        auto done = std::make_shared<std::promise<void>>();
        auto written = done->get_future();
        // Only posts the work, so writes go out in the order of the calls, and the queue is
        // touched by the I/O thread alone.
        asio::post(Io, [self = shared_from_this(), write = Write{kind, std::move(bytes), code, done}]() mutable {
            self->Enqueue(std::move(write));
        });
        return written;
    }

    // From the test's thread: queue a write and wait until it is out.
    void WriteAndWait(WriteKind kind, std::string bytes, std::uint16_t code = 0) {
        auto written = StartWrite(kind, std::move(bytes), code);
        if (written.wait_for(Timeout) != std::future_status::ready) {
            throw std::runtime_error("timed out writing to the daemon");
        }
        // Throws the write's error, if there was one, on the test's thread.
        written.get();
    }

    template <class Action>
    auto OnIoThread(Action action) {
        // Shared, so a caller that times out can leave while the action is still queued; actions
        // therefore hold the Impl by shared pointer. The result, or an exception from the action,
        // comes back through the future. Calling this from the I/O thread would make it wait for
        // itself until the timeout.
        auto task = std::make_shared<std::packaged_task<decltype(action())()>>(std::move(action));
        auto result = task->get_future();
        asio::post(Io, [task] { (*task)(); });
        if (result.wait_for(Timeout) != std::future_status::ready) {
            throw std::runtime_error("the extension's I/O thread did not answer");
        }
        return result.get();
    }
};

ScriptedExtension::ScriptedExtension(std::uint16_t port, std::string origin, Duration timeout, int receiveBuffer)
    : impl_(std::make_shared<Impl>(timeout)) {
    auto& ws = impl_->Ws;
    // The size is set between open and connect, because the TCP window is negotiated while
    // connecting.
    if (receiveBuffer > 0) {
        ws.next_layer().open(tcp::v4());
        ws.next_layer().set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.read_message_max(64 * 1024 * 1024);
    // Each message is sent as one frame, however long; a test that wants fragments builds them
    // with MaskedFrame and SendRaw.
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        // An empty origin sends no Origin header at all, not an empty one.
        if (!origin.empty()) {
            request.set(boost::beast::http::field::origin, origin);
        }
    }));
    websocket::response_type response;
    beast::error_code error;
    ws.handshake(response, "127.0.0.1:" + std::to_string(port), "/", error);
    if (error) {
        // The daemon answered but did not upgrade, so its HTTP status goes into the text, for
        // example "upgrade refused: 403".
        if (error == websocket::error::upgrade_declined) {
            throw std::runtime_error("upgrade refused: " + std::to_string(response.result_int()));
        }
        throw std::runtime_error("upgrade failed: " + error.message());
    }
    // Started only after the upgrade succeeded: a constructor that throws earlier has no thread to
    // join. The first read is posted because the reading state belongs to this thread.
    impl_->Thread = std::thread([impl = impl_] { impl->Io.run(); });
    asio::post(impl_->Io, [impl = impl_] { impl->StartRead(); });
}

ScriptedExtension::~ScriptedExtension() {
    // Closes the socket with no closing handshake, so that a pending read ends. Timers are
    // cancelled because run() would otherwise wait out their delays.
    asio::post(impl_->Io, [impl = impl_] {
        beast::error_code ignored;
        impl->Ws.next_layer().close(ignored);
        for (const auto& weak : impl->Timers) {
            if (const auto timer = weak.lock()) {
                timer->cancel();
            }
        }
        impl->End(std::nullopt);
    });
    // Comes after the post: with the guard gone, run() returns as soon as the handlers still
    // queued or pending have finished, and the join can succeed.
    impl_->Work.reset();
    if (impl_->Thread.joinable()) {
        impl_->Thread.join();
    }
}

std::string ScriptedExtension::OriginOf(std::string_view extensionId) {
    return "chrome-extension://" + std::string(extensionId);
}

ScriptedExtension::Credentials ScriptedExtension::NewCredentials(std::string browserId) {
    return Credentials{std::move(browserId), randomBytes(32)};
}

// 16 bytes are 128 bits, which make 22 characters.
std::string ScriptedExtension::NewNonce() { return base64Url(randomBytes(16)); }

Protocol::Page ScriptedExtension::MakePage(std::string pageId, std::int64_t windowId, std::int64_t index,
                                           std::optional<std::string> openerPageId) {
    Protocol::Page page;
    page.PageId = std::move(pageId);
    page.WindowId = windowId;
    page.Index = index;
    page.Url = "https://example.com/";
    page.Title = "Example";
    // Pages numbered from 0 within a window therefore have exactly one active page among them.
    page.Active = index == 0;
    page.Status = Protocol::PageStatus::Complete;
    page.Controllable = true;
    page.Incognito = false;
    page.OpenerPageId = std::move(openerPageId);
    return page;
}

Protocol::BrowserMetadata ScriptedExtension::DefaultMetadata() {
    return Protocol::BrowserMetadata{"Chromium", "1.2.3", std::nullopt};
}

// ---- Sending ---------------------------------------------------------------------------------

void ScriptedExtension::Send(const Protocol::IMessage& message) {
    // Returns once the message is written; it does not wait for the daemon to act on it.
    SendText(Protocol::ProtocolJson::Serialize(message));
}

void ScriptedExtension::SendText(std::string text) { impl_->WriteAndWait(Impl::WriteKind::Text, std::move(text)); }

void ScriptedExtension::SendBinary(std::string bytes) {
    impl_->WriteAndWait(Impl::WriteKind::Binary, std::move(bytes));
}

void ScriptedExtension::SendRaw(std::string bytes) { impl_->WriteAndWait(Impl::WriteKind::Raw, std::move(bytes)); }

// For writes that may stall because the daemon is not reading: the test can go on and check the
// future later.
std::future<void> ScriptedExtension::StartSendingRaw(std::string bytes) {
    return impl_->StartWrite(Impl::WriteKind::Raw, std::move(bytes));
}

// Builds one client frame: a header, a 4-byte mask and the payload combined with it. Clients must
// mask what they send under the WebSocket protocol. A 5-byte payload gives 2 + 4 + 5 = 11 bytes.
std::string ScriptedExtension::MaskedFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
    std::string frame;
    // The top bit comes from fin alone, whatever opcode holds. The three reserved bits pass
    // through, so a test can set them: opcode 0x41 with fin gives 0xC1.
    frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x7F)));
    const auto size = payload.size();
    // The length takes the shortest of three forms. Up to 125 it sits in the second byte; up to
    // 65535 that byte holds 126 and two bytes follow; beyond that it holds 127 and eight follow. A
    // payload of 300 gives 0xFE 0x01 0x2C.
    if (size < 126) {
        frame.push_back(static_cast<char>(0x80 | size));
    } else if (size <= 0xFFFF) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>((size >> 8) & 0xFF));
        frame.push_back(static_cast<char>(size & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
        }
    }
    const auto mask = randomBytes(4);
    frame.append(mask.begin(), mask.end());
    for (std::size_t i = 0; i < size; ++i) {
        frame.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
    }
    return frame;
}

void ScriptedExtension::Close(std::uint16_t code) { impl_->WriteAndWait(Impl::WriteKind::Close, {}, code); }

// Ends the TCP connection without a close frame, as a crashed browser would.
void ScriptedExtension::Drop() {
    impl_->OnIoThread([impl = impl_] {
        beast::error_code ignored;
        impl->Ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        impl->Ws.next_layer().close(ignored);
        return 0;
    });
}

void ScriptedExtension::PauseReading() {
    impl_->OnIoThread([impl = impl_] {
        // A read already under way still completes and is handled; no new one starts after it.
        // With none outstanding, the end of the connection also goes unnoticed until
        // ResumeReading.
        impl->Paused = true;
        return 0;
    });
}

void ScriptedExtension::ResumeReading() {
    impl_->OnIoThread([impl = impl_] {
        impl->Paused = false;
        impl->StartRead();
        return 0;
    });
}

std::size_t ScriptedExtension::BytesWaiting() {
    return impl_->OnIoThread([impl = impl_] {
        beast::error_code error;
        // Counts what the kernel has received and no read has taken yet. A socket that is already
        // closed reports 0.
        const auto available = impl->Ws.next_layer().available(error);
        return error ? std::size_t{0} : available;
    });
}

void ScriptedExtension::CapDaemonSendBuffer(int bytes) {
    impl_->OnIoThread([impl = impl_, bytes] {
        auto& socket = impl->Ws.next_layer();
        sockaddr_in self{};
        sockaddr_in daemon{};
        std::memcpy(&self, socket.local_endpoint().data(), sizeof self);
        std::memcpy(&daemon, socket.remote_endpoint().data(), sizeof daemon);
        CapPeerSendBuffer(self, daemon, bytes);
        return 0;
    });
}

void ScriptedExtension::CapSendBuffer(int bytes) {
    impl_->OnIoThread([impl = impl_, bytes] {
        CapSocketBuffer(impl->Ws.next_layer().native_handle(), SO_SNDBUF, bytes);
        return 0;
    });
}

// ---- Receiving -------------------------------------------------------------------------------

Protocol::IMessage ScriptedExtension::Next() {
    std::unique_lock lock(impl_->Mutex);
    impl_->WaitForAsync(
        lock, [&] { return !impl_->Inbox.empty() || impl_->Ended; }, "a message");
    // The queue is looked at before the end is reported, so messages that came before the close
    // are still delivered.
    if (impl_->Inbox.empty()) {
        const auto code = impl_->CloseCode;
        throw std::runtime_error("the connection ended (close code " + (code ? std::to_string(*code) : "none") +
                                 ") while a message was awaited");
    }
    auto received = std::move(impl_->Inbox.front());
    impl_->Inbox.pop_front();
    if (!received.Message) {
        throw std::runtime_error(received.Problem);
    }
    return std::move(*received.Message);
}

Protocol::IMessage ScriptedExtension::NextCommand() {
    std::unique_lock lock(impl_->Mutex);
    impl_->WaitForAsync(
        lock, [&] { return !impl_->Commands.empty() || impl_->Ended; }, "a command");
    // As in Next, commands that arrived before the end are handed out first.
    if (impl_->Commands.empty()) {
        throw std::runtime_error("the connection ended while a command was awaited");
    }
    auto command = std::move(impl_->Commands.front());
    impl_->Commands.pop_front();
    return command;
}

// Gives the daemon's close code, or none when the connection ended without one. Messages not yet
// taken stay available to Next.
std::optional<std::uint16_t> ScriptedExtension::WaitClosed() {
    std::unique_lock lock(impl_->Mutex);
    impl_->WaitForAsync(
        lock, [&] { return impl_->Ended; }, "the connection to end");
    return impl_->CloseCode;
}

bool ScriptedExtension::HasEnded() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->Ended;
}

// A copy in order of arrival, which still includes messages already taken by Next or NextCommand.
std::vector<std::string> ScriptedExtension::Log() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->Texts;
}

// Affects commands that arrive from now on. A type with no entry is queued for NextCommand and
// gets no answer.
void ScriptedExtension::Answer(std::string_view commandType, Reply reply) {
    std::lock_guard lock(impl_->Mutex);
    impl_->Table.insert_or_assign(std::string(commandType), std::move(reply));
}

// ---- Handshakes ------------------------------------------------------------------------------

void ScriptedExtension::Authenticate(const Credentials& credentials, std::int64_t protocol,
                                     std::optional<std::string> nonce) {
    // A caller can pass a fixed nonce, for instance to use the same one twice.
    const auto extNonce = nonce ? *nonce : NewNonce();
    Send(Protocol::Hello{protocol, credentials.BrowserId, "1.2.3", extNonce});
    const auto challenge = Expect<Protocol::Challenge>();
    // Checked before Auth is sent, so the extension gives its own proof only to a daemon that has
    // shown it knows the secret.
    if (challenge.BridgeProof !=
        BridgeProof(credentials.Secret, extNonce, challenge.BridgeNonce, credentials.BrowserId)) {
        throw std::runtime_error("the daemon's bridge proof does not hold");
    }
    Send(Protocol::Auth{ExtProof(credentials.Secret, extNonce, challenge.BridgeNonce, credentials.BrowserId)});
    Expect<Protocol::Accept>();
}

// Follows Authenticate on the same connection; Handshake does both in order.
Protocol::Ready ScriptedExtension::Register(std::vector<Protocol::Page> pages, std::optional<std::string> ledgerEpoch) {
    Send(Protocol::RegisterBrowser{DefaultMetadata(), std::move(pages), std::move(ledgerEpoch)});
    return Expect<Protocol::Ready>();
}

Protocol::Ready ScriptedExtension::Handshake(const Credentials& credentials, std::int64_t protocol,
                                             std::vector<Protocol::Page> pages,
                                             std::optional<std::string> ledgerEpoch) {
    Authenticate(credentials, protocol);
    return Register(std::move(pages), std::move(ledgerEpoch));
}

Protocol::PairDone ScriptedExtension::Pair(std::string_view code, std::string browserId, std::int64_t protocol) {
    const auto extNonce = NewNonce();
    Send(Protocol::PairHello{protocol, std::move(browserId), extNonce});
    // Ends with PairDone or an exception. Each Next has its own timeout, so every PairWait from
    // the daemon starts the wait afresh.
    for (;;) {
        auto message = Next();
        if (std::holds_alternative<Protocol::PairWait>(message)) {
            continue;
        }
        if (const auto* offer = std::get_if<Protocol::PairProof>(&message)) {
            // A wrong proof is reported and the loop goes on, so a later offer can still succeed;
            // the extension's nonce stays the same for each.
            if (offer->Proof == PairBridgeProof(code, extNonce, offer->BridgeNonce)) {
                Send(Protocol::PairConfirm{PairExtProof(code, extNonce, offer->BridgeNonce)});
            } else {
                Send(Protocol::PairMismatch{});
            }
            continue;
        }
        if (auto* done = std::get_if<Protocol::PairDone>(&message)) {
            return std::move(*done);
        }
        throw std::runtime_error("unexpected " + std::string(Protocol::TypeOf(message)) + " while pairing");
    }
}

std::string ScriptedExtension::BridgeProof(const std::vector<std::uint8_t>& secret, std::string_view extNonce,
                                           std::string_view bridgeNonce, std::string_view browserId) {
    return proof(secret, {bytesOf(Protocol::ProofLabels::BridgeProof), fromBase64Url(extNonce),
                          fromBase64Url(bridgeNonce), bytesOf(browserId)});
}

std::string ScriptedExtension::ExtProof(const std::vector<std::uint8_t>& secret, std::string_view extNonce,
                                        std::string_view bridgeNonce, std::string_view browserId) {
    // The nonces stand in the opposite order to BridgeProof and the label differs, so one side's
    // proof cannot be sent back as the other's.
    return proof(secret, {bytesOf(Protocol::ProofLabels::ExtProof), fromBase64Url(bridgeNonce), fromBase64Url(extNonce),
                          bytesOf(browserId)});
}

std::string ScriptedExtension::PairBridgeProof(std::string_view code, std::string_view extNonce,
                                               std::string_view bridgeNonce) {
    // The key is the code's characters as they are, with no secret or browser id involved, since
    // pairing comes before the two share a secret.
    return proof(bytesOf(code), {bytesOf(Protocol::ProofLabels::PairBridgeProof), fromBase64Url(extNonce),
                                 fromBase64Url(bridgeNonce)});
}

std::string ScriptedExtension::PairExtProof(std::string_view code, std::string_view extNonce,
                                            std::string_view bridgeNonce) {
    return proof(bytesOf(code),
                 {bytesOf(Protocol::ProofLabels::PairExtProof), fromBase64Url(bridgeNonce), fromBase64Url(extNonce)});
}

} // namespace Tovra::Bridge::Testing
