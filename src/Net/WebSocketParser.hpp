#pragma once

#include "Net/WebSocketFrame.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Net {

// Framing rules a peer broke. Reported to the owner of the connection, which picks the close code.
enum class WebSocketViolation {
    None,
    ReservedBits,           // RSV1-3 set: no extension was negotiated
    UnknownOpcode,          // opcodes 3-7 and 11-15
    UnmaskedFrame,          // a client frame without mask (server side)
    MaskedFrame,            // a server frame with mask (client side)
    ControlFrameTooLong,    // control payload over 125 bytes
    FragmentedControlFrame, // control frame without FIN
    UnexpectedContinuation, // continuation frame outside a fragmented message
    ExpectedContinuation,   // a new text/binary frame inside a fragmented message
    BadLength,              // 64-bit length with its most significant bit set
    BadClosePayload,        // close payload of one byte
    BadCloseCode,           // a close code that may not appear on the wire
};

std::string_view ToString(WebSocketViolation violation);

// Reads frames from bytes and assembles messages, without doing any I/O: the caller feeds the
// bytes it has and acts on one event at a time. Unconsumed bytes stay with the caller, so a frame
// header or a control frame that is not complete yet is left for the next call.
class WebSocketParser {
public:
    enum class EventKind {
        NeedMore, // every complete piece of input was used; feed more bytes
        Message,  // a whole text or binary message
        Ping,
        Pong,
        Close,         // the peer's close frame (code none when it carried no payload)
        TooBig,        // the message being received exceeds the limit; its rest is skipped
        ProtocolError, // the stream broke a framing rule; the parser stays failed
    };

    struct Event {
        EventKind Kind = EventKind::NeedMore;
        WebSocketOpcode Opcode = WebSocketOpcode::Continuation; // Text/Binary for Message and TooBig
        std::string Payload;                                    // message, ping/pong data, close reason
        std::optional<std::uint16_t> CloseCode;
        WebSocketViolation Violation = WebSocketViolation::None;
    };

    struct Step {
        std::size_t Consumed = 0; // bytes of the input used up; drop them before the next call
        Event Result;
    };

    WebSocketParser(WebSocketRole role, std::size_t maxMessageSize);

    // The limit counts the payload bytes of one whole message. A message of exactly the limit passes.
    // A change applies from the next data frame on; owners change it between messages.
    void SetMaxMessageSize(std::size_t bytes) { maxMessage_ = bytes; }
    std::size_t MaxMessageSize() const { return maxMessage_; }

    Step Parse(std::span<const std::uint8_t> input);

    bool Failed() const { return violation_ != WebSocketViolation::None; }

private:
    Step Fail(std::size_t consumed, WebSocketViolation violation);

    WebSocketRole role_;
    std::size_t maxMessage_;
    WebSocketViolation violation_ = WebSocketViolation::None;

    // The message being assembled.
    bool inMessage_ = false;
    bool skipping_ = false; // the message is too big: its remaining payload is dropped
    WebSocketOpcode messageOpcode_ = WebSocketOpcode::Text;
    std::string message_;

    // The data frame whose payload is being read.
    bool inFrame_ = false;
    bool frameFin_ = false;
    bool frameMasked_ = false;
    WebSocketFrame::MaskKey frameMask_{};
    std::uint64_t frameRemaining_ = 0;
    std::uint64_t frameOffset_ = 0;
};

} // namespace Tovra::Bridge::Net
