/*
 * Keeps the state of a tunnel in both directions. SealText and SealClose spend sendCounter_, one
 * value per record, while Open checks each record against receiveCounter_, collects pieces in
 * buffer_ and delivers the message when a text record completes it. Sending and receiving use
 * separate ciphers and counters. A close record, a fault in Open or Dispose sets closed_, which
 * Open tests before touching the cipher.
 */
#include "Relay/TunnelSession.hpp"

#include "Protocol/Utf8.hpp"

#include <stdexcept>

namespace Tovra::Bridge::Relay {

namespace {

using Type = TunnelRecords::Type;

// Ill-formed sequences become U+FFFD, one per undecodable byte.
std::string wellFormed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t point = 0;
        const std::size_t length = Protocol::DecodeUtf8(text, at, point);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Stepping one byte past an undecodable one guarantees that the loop ends.
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

constexpr bool isCloseCode(int code) noexcept { return code >= 1000 && code <= 4999; }

} // namespace

TunnelSession::TunnelSession(std::span<const std::uint8_t> sendKey, std::uint8_t sendDirection,
                             std::span<const std::uint8_t> receiveKey, std::uint8_t receiveDirection,
                             std::size_t messageCap)
    : sealer_(sendKey), sendDirection_(sendDirection), opener_(receiveKey), receiveDirection_(receiveDirection),
      messageCap_(messageCap) {}

TunnelSession::~TunnelSession() { DropBuffer(); }

std::vector<std::string> TunnelSession::SealText(std::string_view utf8) {
    std::vector<std::string> records;
    records.reserve(utf8.size() / TunnelRecords::MaxPayload + 1);
    // The body runs at least once, so an empty text still yields one record. 600000 bytes give
    // fragments of 262144 and 262144 and a text record of 75712. A cut may fall inside a UTF-8
    // sequence.
    do {
        const bool last = utf8.size() <= TunnelRecords::MaxPayload;
        const auto piece = utf8.substr(0, TunnelRecords::MaxPayload);
        records.push_back(
            TunnelRecords::Seal(sealer_, sendDirection_, sendCounter_++, last ? Type::Text : Type::Fragment, piece));
        utf8.remove_prefix(piece.size());
    } while (!utf8.empty());
    return records;
}

std::string TunnelSession::SealClose(int code, std::string_view reason) {
    if (!isCloseCode(code)) {
        throw std::out_of_range("close code must be 1000 to 4999");
    }
    const std::string text = wellFormed(reason);
    // Measured after the replacement, which can lengthen the reason: 42 undecodable bytes become
    // 126 and are refused. Both throws come before sendCounter_ moves, so a refused close leaves
    // no gap in the numbering.
    if (text.size() > MaxCloseReason) {
        throw std::invalid_argument("close reason must be \xE2\x89\xA4 123 UTF-8 bytes");
    }
    std::string payload;
    // The code goes high byte first: 1000 (0x03E8) becomes 0x03, 0xE8.
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    payload += text;
    return TunnelRecords::Seal(sealer_, sendDirection_, sendCounter_++, Type::Close, payload);
}

TunnelDelivery TunnelSession::Open(std::string_view record) {
    if (closed_) {
        return TunnelDelivery::MakeFailed("tunnel closed");
    }
    auto opened = TunnelRecords::TryOpen(opener_, receiveDirection_, receiveCounter_, record);
    if (!opened) {
        return Die(std::move(opened.error()));
    }
    ++receiveCounter_;
    auto& payload = opened->Payload;

    if (opened->RecordType == Type::Close) {
        // Set before the payload is examined, so a malformed close record ends the session too.
        closed_ = true;
        DropBuffer();
        if (payload.size() < 2 || payload.size() > 2 + MaxCloseReason) {
            return TunnelDelivery::MakeFailed("bad close record");
        }
        const int code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
        std::string reason = payload.substr(2);
        if (!isCloseCode(code) || !Protocol::IsWellFormedUtf8(reason)) {
            return TunnelDelivery::MakeFailed("bad close record");
        }
        return TunnelDelivery::MakeClose(code, std::move(reason));
    }
    // Only the last piece of a message may be short, and that one travels as a text record.
    if (opened->RecordType == Type::Fragment && payload.size() != TunnelRecords::MaxPayload) {
        return Die("bad fragment");
    }
    // The first test keeps the subtraction from wrapping below zero. With a cap of 300000 and
    // 262144 bytes buffered, 37856 more fit and 37857 do not.
    if (payload.size() > messageCap_ || buffer_.size() > messageCap_ - payload.size()) {
        return Die("message over cap");
    }
    buffer_ += payload;
    if (opened->RecordType == Type::Fragment) {
        return TunnelDelivery::MakePartial();
    }
    std::string text = std::move(buffer_);
    buffer_ = std::string();
    // Checked on the whole message only, because a sequence split between two records is
    // ill-formed in each piece.
    if (!Protocol::IsWellFormedUtf8(text)) {
        return Die("text not UTF-8");
    }
    return TunnelDelivery::MakeText(std::move(text));
}

TunnelDelivery TunnelSession::Die(std::string failure) {
    closed_ = true;
    DropBuffer();
    return TunnelDelivery::MakeFailed(std::move(failure));
}

void TunnelSession::DropBuffer() noexcept { buffer_ = std::string(); }

void TunnelSession::Dispose() noexcept {
    closed_ = true;
    sealer_.Release();
    opener_.Release();
    DropBuffer();
}

} // namespace Tovra::Bridge::Relay
