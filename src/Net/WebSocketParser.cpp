/*
 * Turns the byte stream of one connection into events: a Parse call works through its input until
 * one event is ready or the bytes run out. Data payload is taken as it arrives and gathered in
 * message_ across frames and calls, while headers and control frames are taken only once complete.
 * The fields hold the place inside a frame, so input must come in stream order with the consumed
 * bytes dropped first. A valid control frame between two fragments leaves the message being
 * gathered untouched. After a violation no further input is consumed.
 */
#include "Net/WebSocketParser.hpp"

#include <algorithm>

namespace Tovra::Bridge::Net {

std::string_view ToString(WebSocketViolation violation) {
    switch (violation) {
    case WebSocketViolation::None:
        return "none";
    case WebSocketViolation::ReservedBits:
        return "reserved bits set";
    case WebSocketViolation::UnknownOpcode:
        return "unknown opcode";
    case WebSocketViolation::UnmaskedFrame:
        return "unmasked client frame";
    case WebSocketViolation::MaskedFrame:
        return "masked server frame";
    case WebSocketViolation::ControlFrameTooLong:
        return "control frame too long";
    case WebSocketViolation::FragmentedControlFrame:
        return "fragmented control frame";
    case WebSocketViolation::UnexpectedContinuation:
        return "unexpected continuation frame";
    case WebSocketViolation::ExpectedContinuation:
        return "expected a continuation frame";
    case WebSocketViolation::BadLength:
        return "bad payload length";
    case WebSocketViolation::BadClosePayload:
        return "bad close payload";
    case WebSocketViolation::BadCloseCode:
        return "bad close code";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new violation lacks a text.
    return "unknown violation";
}

WebSocketParser::WebSocketParser(WebSocketRole role, std::size_t maxMessageSize)
    : role_(role), maxMessage_(maxMessageSize) {}

// Storing the violation is what keeps the parser failed: later Parse calls return it again with
// nothing consumed. The partly gathered message is dropped.
WebSocketParser::Step WebSocketParser::Fail(std::size_t consumed, WebSocketViolation violation) {
    violation_ = violation;
    message_.clear();
    Step step{consumed, {}};
    step.Result.Kind = EventKind::ProtocolError;
    step.Result.Violation = violation;
    return step;
}

WebSocketParser::Step WebSocketParser::Parse(std::span<const std::uint8_t> input) {
    if (violation_ != WebSocketViolation::None) {
        return Fail(0, violation_);
    }
    std::size_t pos = 0;
    for (;;) {
        if (inFrame_) {
            const std::size_t available = input.size() - pos;
            // The minimum is taken in 64 bits because a frame may be longer than size_t can hold
            // on some platforms; the result fits, being at most `available`.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frameRemaining_, available));
            if (!skipping_ && n > 0) {
                const std::size_t old = message_.size();
                message_.append(reinterpret_cast<const char*>(input.data() + pos), n);
                // Only the bytes just appended are unmasked, as those before `old` already are.
                // frameOffset_ keeps the 4-byte key in step when a payload is split: after 5
                // bytes, the next one is at offset 5 and uses key byte 1.
                if (frameMasked_) {
                    WebSocketFrame::ApplyMask(std::span(reinterpret_cast<std::uint8_t*>(message_.data()) + old, n),
                                              frameMask_, frameOffset_);
                }
            }
            pos += n;
            frameRemaining_ -= n;
            frameOffset_ += n;
            if (frameRemaining_ > 0) {
                return {pos, {}};
            }
            inFrame_ = false;
            // A fragment without FIN leaves inMessage_ set, so the next data frame has to be a
            // continuation. An empty frame also comes through here, with n = 0.
            if (!frameFin_) {
                continue;
            }
            inMessage_ = false;
            if (skipping_) {
                skipping_ = false; // the oversized message was reported when it crossed the limit
                continue;
            }
            Step step{pos, {}};
            step.Result.Kind = EventKind::Message;
            step.Result.Opcode = messageOpcode_;
            step.Result.Payload = std::move(message_);
            // A moved-from string has no specified content, so the next message gets a new empty
            // one.
            message_ = std::string();
            return step;
        }

        // A frame header: 2 bytes, then the extended length and the mask key.
        const std::size_t available = input.size() - pos;
        // These two bytes are enough for the checks down to the continuation rules, so such
        // violations are reported before the rest of the header arrives.
        if (available < 2) {
            return {pos, {}};
        }
        const std::uint8_t b0 = input[pos];
        const std::uint8_t b1 = input[pos + 1];
        const bool fin = (b0 & 0x80) != 0;
        const std::uint8_t opcodeBits = b0 & 0x0F;
        const bool masked = (b1 & 0x80) != 0;
        const std::uint8_t len7 = b1 & 0x7F;

        if ((b0 & 0x70) != 0) {
            return Fail(pos, WebSocketViolation::ReservedBits);
        }
        const bool known = opcodeBits <= 0x2 || (opcodeBits >= 0x8 && opcodeBits <= 0xA);
        if (!known) {
            return Fail(pos, WebSocketViolation::UnknownOpcode);
        }
        const auto opcode = static_cast<WebSocketOpcode>(opcodeBits);
        if (role_ == WebSocketRole::Server && !masked) {
            return Fail(pos, WebSocketViolation::UnmaskedFrame);
        }
        if (role_ == WebSocketRole::Client && masked) {
            return Fail(pos, WebSocketViolation::MaskedFrame);
        }
        const bool control = WebSocketFrame::IsControl(opcode);
        if (control && !fin) {
            return Fail(pos, WebSocketViolation::FragmentedControlFrame);
        }
        // Passing this check means a control frame has no extended length, so waiting for a whole
        // one never takes more than 2 + 4 + 125 = 131 bytes.
        if (control && len7 > WebSocketFrame::MaxControlPayload) {
            return Fail(pos, WebSocketViolation::ControlFrameTooLong);
        }
        if (!control) {
            if (opcode == WebSocketOpcode::Continuation && !inMessage_) {
                return Fail(pos, WebSocketViolation::UnexpectedContinuation);
            }
            if (opcode != WebSocketOpcode::Continuation && inMessage_) {
                return Fail(pos, WebSocketViolation::ExpectedContinuation);
            }
        }

        // A masked frame of 300 bytes has len7 = 126 and a header of 2 + 2 + 4 = 8 bytes. Its
        // length bytes 0x01 0x2C are read high byte first: 1 * 256 + 44 = 300.
        const std::size_t lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        const std::size_t headerSize = 2 + lengthBytes + (masked ? 4 : 0);
        if (available < headerSize) {
            return {pos, {}};
        }
        std::uint64_t length = len7;
        if (lengthBytes > 0) {
            length = 0;
            for (std::size_t i = 0; i < lengthBytes; ++i) {
                length = (length << 8) | input[pos + 2 + i];
            }
            if ((length >> 63) != 0) {
                return Fail(pos, WebSocketViolation::BadLength);
            }
        }
        WebSocketFrame::MaskKey mask{};
        if (masked) {
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos + 2 + lengthBytes), 4, mask.begin());
        }

        if (control) {
            // Control frames are small: wait until the whole frame is there and hand it out at once.
            if (available < headerSize + length) {
                return {pos, {}};
            }
            const std::size_t size = static_cast<std::size_t>(length);
            std::string payload(reinterpret_cast<const char*>(input.data() + pos + headerSize), size);
            if (masked) {
                WebSocketFrame::ApplyMask(std::span(reinterpret_cast<std::uint8_t*>(payload.data()), size), mask);
            }
            const std::size_t end = pos + headerSize + size;
            Step step{end, {}};
            step.Result.Opcode = opcode;
            if (opcode == WebSocketOpcode::Ping) {
                step.Result.Kind = EventKind::Ping;
                step.Result.Payload = std::move(payload);
            } else if (opcode == WebSocketOpcode::Pong) {
                step.Result.Kind = EventKind::Pong;
                step.Result.Payload = std::move(payload);
            } else {
                // An empty close payload is valid and leaves CloseCode unset. Otherwise a code
                // needs two bytes, high byte first: 0x03 0xE8 is 1000.
                if (size == 1) {
                    return Fail(end, WebSocketViolation::BadClosePayload);
                }
                step.Result.Kind = EventKind::Close;
                if (size >= 2) {
                    const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                                 static_cast<std::uint8_t>(payload[1]));
                    if (!WebSocketFrame::IsValidCloseCode(code)) {
                        return Fail(end, WebSocketViolation::BadCloseCode);
                    }
                    step.Result.CloseCode = code;
                    step.Result.Payload = payload.substr(2);
                }
            }
            return step;
        }

        pos += headerSize;
        // A continuation skips this block, so it keeps the opcode of the first frame and stays
        // skipped if the message was already too big.
        if (opcode != WebSocketOpcode::Continuation) {
            inMessage_ = true;
            skipping_ = false;
            messageOpcode_ = opcode;
            message_.clear();
        }
        inFrame_ = true;
        frameFin_ = fin;
        frameMasked_ = masked;
        frameMask_ = mask;
        frameRemaining_ = length;
        frameOffset_ = 0;
        // Compares with the room left instead of adding, as a sum with a huge length could
        // overflow; the min stops the subtraction from wrapping if the limit was lowered below
        // what is gathered. With a limit of 100 and 60 bytes held, 40 more pass and 41 do not.
        if (!skipping_ && length > maxMessage_ - std::min(maxMessage_, message_.size())) {
            skipping_ = true;
            message_.clear();
            // Reported from the header alone, before this frame's payload is read. inFrame_ is
            // already set, so the following calls count that payload off without storing it.
            Step step{pos, {}};
            step.Result.Kind = EventKind::TooBig;
            step.Result.Opcode = messageOpcode_;
            return step;
        }
    }
}

} // namespace Tovra::Bridge::Net
