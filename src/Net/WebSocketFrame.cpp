/*
 * Stateless byte-level rules for RFC 6455 frames: header encoding, payload masking and close
 * codes.
 */
#include "Net/WebSocketFrame.hpp"

namespace Tovra::Bridge::Net {

// Returns the bytes used in out. The 0x80 bit marks each frame as final. The shortest length form
// is chosen: a masked text of 300 bytes gives 81 FE 01 2C and the four key bytes, so 8.
std::size_t WebSocketFrame::EncodeHeader(Header& out, WebSocketOpcode opcode, std::uint64_t payloadSize,
                                         const std::optional<MaskKey>& mask) {
    std::size_t n = 0;
    out[n++] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
    const std::uint8_t maskBit = mask ? 0x80 : 0x00;
    if (payloadSize < 126) {
        out[n++] = static_cast<std::uint8_t>(maskBit | payloadSize);
    } else if (payloadSize <= 0xFFFF) {
        out[n++] = static_cast<std::uint8_t>(maskBit | 126);
        out[n++] = static_cast<std::uint8_t>(payloadSize >> 8);
        out[n++] = static_cast<std::uint8_t>(payloadSize);
    } else {
        out[n++] = static_cast<std::uint8_t>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out[n++] = static_cast<std::uint8_t>(payloadSize >> shift);
        }
    }
    if (mask) {
        for (std::uint8_t b : *mask) {
            out[n++] = b;
        }
    }
    return n;
}

// XOR undoes itself, so the same call masks and unmasks. With offset a payload can be handled in
// pieces: a piece starting at byte 5 begins with key[1].
void WebSocketFrame::ApplyMask(std::span<std::uint8_t> data, const MaskKey& key, std::uint64_t offset) {
    const std::size_t start = static_cast<std::size_t>(offset & 3);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] ^= key[(start + i) & 3];
    }
}

// Leaves out 1005 and 1006, which only report a close locally and never travel in a frame.
bool WebSocketFrame::IsValidCloseCode(std::uint16_t code) {
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1014) return true;
    return code >= 3000 && code <= 4999;
}

// High byte first: 1000 becomes 03 E8.
std::string WebSocketFrame::ClosePayload(std::uint16_t code) {
    std::string payload(2, '\0');
    payload[0] = static_cast<char>(code >> 8);
    payload[1] = static_cast<char>(code & 0xFF);
    return payload;
}

} // namespace Tovra::Bridge::Net
