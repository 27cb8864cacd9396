/*
 * Tests turning bytes into WebSocket events and building frame headers, without any network. Byte
 * tables, partly written out in hex and partly assembled by frame(), go through parseAll, which
 * feeds the parser in chunks and turns its events into short strings by way of describe();
 * expected results are then plain lists of text. Because frame() does its own encoding and
 * masking, an error shared by encoder and parser cannot hide in those cases. The encoder is
 * compared with literal headers first and then run against the parser.
 */
#include "Net/WebSocketFrame.hpp"
#include "Net/WebSocketParser.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace Tovra::Bridge::Net {
namespace {

using Kind = WebSocketParser::EventKind;

// Tokens must be separated by spaces, and each one becomes a single byte: "81 05" gives two bytes,
// while "8105" would be read as one number and cut to its low byte. Text that is not hex makes
// stoi throw.
std::string hex(std::string_view text) {
    std::string out;
    std::istringstream in{std::string(text)};
    std::string byte;
    while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
    return out;
}

// A frame built by hand, independent of the encoder under test.
std::string frame(std::uint8_t firstByte, const std::string& payload, std::optional<std::array<std::uint8_t, 4>> mask,
                  int lengthForm = 0 /* 0: shortest, 16 or 64: forced */) {
    // The first byte is taken as it is, including the final-frame bit, the reserved bits and the
    // opcode, so callers can build invalid frames too. 0x81 is a final text frame, 0x01 a text
    // frame with more to follow.
    std::string out(1, static_cast<char>(firstByte));
    // The mask bit shares its byte with the 7-bit length: a masked payload of 5 bytes gives 0x80 |
    // 5 = 0x85.
    const std::uint8_t maskBit = mask ? 0x80 : 0;
    const std::uint64_t n = payload.size();
    if (lengthForm == 0 && n < 126) {
        out.push_back(static_cast<char>(maskBit | n));
    } else if (lengthForm == 16 || (lengthForm == 0 && n <= 0xFFFF)) {
        // 126 and 127 are not lengths but markers for a 16-bit or 64-bit length after them, most
        // significant byte first. A length of 256 gives 126, 0x01, 0x00, as the casts keep the low
        // 8 bits of each shift.
        out.push_back(static_cast<char>(maskBit | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    }
    std::string body = payload;
    if (mask) {
        for (auto b : *mask) out.push_back(static_cast<char>(b));
        // The mask index counts from the start of this frame's payload, so it begins at zero again
        // for the next frame, even within one fragmented message.
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ (*mask)[i % 4]);
    }
    return out + body;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // Holds zero bytes and values above 127, which a text-minded implementation could mangle. It
    // starts 7, 38, 69 and repeats after 256 bytes.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return s;
}

std::string describePayload(const std::string& p) {
    // Up to 16 bytes are shown as they are. Longer payloads become a size and a hash, so a failing
    // comparison of 70000 bytes still prints one readable line.
    if (p.size() <= 16) return "'" + p + "'";
    std::uint64_t h = 1469598103934665603ull; // FNV-1a, to compare long payloads by value
    for (unsigned char c : p) h = (h ^ c) * 1099511628211ull;
    return std::to_string(p.size()) + " bytes #" + std::to_string(h);
}

std::string describe(const WebSocketParser::Event& e) {
    switch (e.Kind) {
    case Kind::NeedMore:
        return "NeedMore";
    case Kind::Message:
        return std::string(e.Opcode == WebSocketOpcode::Text ? "Text " : "Binary ") + describePayload(e.Payload);
    case Kind::Ping:
        return "Ping " + describePayload(e.Payload);
    case Kind::Pong:
        return "Pong " + describePayload(e.Payload);
    case Kind::Close:
        // A close without a code is told apart from one with a code: "none" stands for an empty
        // close payload, which is legal.
        return "Close " + (e.CloseCode ? std::to_string(*e.CloseCode) : std::string("none")) + " " +
               describePayload(e.Payload);
    case Kind::TooBig:
        return std::string("TooBig ") + (e.Opcode == WebSocketOpcode::Text ? "Text" : "Binary");
    case Kind::ProtocolError:
        return "ProtocolError " + std::string(ToString(e.Violation));
    }
    // Reached only for a value that is none of the listed kinds. There is no default label, so
    // compilers can warn when a new kind is not handled above.
    return "?";
}

// Drives the parser like the connection does: bytes arrive in chunks of `chunk`, unconsumed
// bytes stay buffered, events are collected until the parser wants more and none is left.
std::vector<std::string> parseAll(WebSocketParser& parser, const std::string& input, std::size_t chunk) {
    std::vector<std::string> events;
    std::string buffered;
    std::size_t fed = 0;
    while (true) {
        // Called with an empty buffer the first time, so the parser must answer NeedMore when it
        // is given nothing.
        auto step = parser.Parse(std::span(reinterpret_cast<const std::uint8_t*>(buffered.data()), buffered.size()));
        // The bytes are dropped before the event is described, so an event's payload must not
        // point into `buffered`.
        buffered.erase(0, step.Consumed);
        // A violation is final. Going on would return the same error without consuming anything,
        // and this loop would never end.
        if (step.Result.Kind == Kind::ProtocolError) {
            events.push_back(describe(step.Result));
            return events;
        }
        if (step.Result.Kind != Kind::NeedMore) {
            events.push_back(describe(step.Result));
            // One call yields at most one event, so the leftover bytes are parsed again before
            // more are fed in.
            continue;
        }
        // Ends only when the parser wants more and no input is left. An incomplete frame at the
        // end therefore adds no event.
        if (fed == input.size()) return events;
        const std::size_t n = std::min(chunk, input.size() - fed);
        buffered.append(input, fed, n);
        fed += n;
    }
}

constexpr std::array<std::uint8_t, 4> kMask{0x37, 0xfa, 0x21, 0x3d};

// Role is the side the parser plays, not the sender's: a Server parser expects masked frames, a
// Client parser unmasked ones. Expected lists the events in order, in the wording of describe().
struct Case {
    const char* Name;
    WebSocketRole Role;
    std::size_t Max;
    std::string Input;
    std::vector<std::string> Expected;
};

std::vector<Case> cases() {
    const auto S = WebSocketRole::Server;
    const auto C = WebSocketRole::Client;
    // The sizes sit around the length forms: 256 fits the 16-bit form, 65536 is the first length
    // that does not, and 70000 lies clearly beyond it.
    const std::string big256 = pattern(256);
    const std::string big64k = pattern(65536);
    const std::string big70k = pattern(70000);
    // Worked example, "oversized by its fragments" with a limit of 5: the first fragment brings 3
    // bytes, the second makes 6, so TooBig comes before the last fragment has arrived. The rest of
    // that message is skipped, but the ping inside it is still reported and the next message is
    // read normally. Close codes are two bytes, high byte first: 03 e8 is 3 * 256 + 232 = 1000.
    return {
        // The examples of RFC 6455, section 5.7, byte for byte.
        {"rfc unmasked text", C, 1024, hex("81 05 48 65 6c 6c 6f"), {"Text 'Hello'"}},
        {"rfc masked text", S, 1024, hex("81 85 37 fa 21 3d 7f 9f 4d 51 58"), {"Text 'Hello'"}},
        {"rfc fragmented text", C, 1024, hex("01 03 48 65 6c 80 02 6c 6f"), {"Text 'Hello'"}},
        {"rfc ping", C, 1024, hex("89 05 48 65 6c 6c 6f"), {"Ping 'Hello'"}},
        {"rfc masked pong", S, 1024, hex("8a 85 37 fa 21 3d 7f 9f 4d 51 58"), {"Pong 'Hello'"}},
        {"rfc 16-bit length", C, 1 << 20, hex("82 7e 01 00") + big256, {"Binary " + describePayload(big256)}},
        {"rfc 64-bit length",
         C,
         1 << 20,
         hex("82 7f 00 00 00 00 00 01 00 00") + big64k,
         {"Binary " + describePayload(big64k)}},
        {"masked 64-bit length", S, 1 << 20, frame(0x82, big70k, kMask), {"Binary " + describePayload(big70k)}},
        {"long form for a short payload", S, 1024, frame(0x81, "abc", kMask, 64), {"Text 'abc'"}},
        {"empty text", S, 1024, frame(0x81, "", kMask), {"Text ''"}},
        {"empty fragments", C, 1024, hex("01 00 00 00 80 00"), {"Text ''"}},
        {"masked fragments keep the mask per frame",
         S,
         1024,
         frame(0x02, "abcde", kMask) + frame(0x00, "fgh", std::array<std::uint8_t, 4>{9, 8, 7, 6}) +
             frame(0x80, "ij", kMask),
         {"Binary 'abcdefghij'"}},
        {"control frames inside a fragmented message",
         C,
         1024,
         hex("01 03 48 65 6c") + hex("89 02 70 31") + hex("00 01 6c") + hex("8a 00") + hex("80 01 6f"),
         {"Ping 'p1'", "Pong ''", "Text 'Hello'"}},
        {"two messages back to back",
         S,
         1024,
         frame(0x81, "one", kMask) + frame(0x82, "two", kMask),
         {"Text 'one'", "Binary 'two'"}},
        {"close with code", S, 1024, frame(0x88, hex("03 e8"), kMask), {"Close 1000 ''"}},
        {"close with code and reason", C, 1024, hex("88 05 03 e9 62 79 65"), {"Close 1001 'bye'"}},
        {"close without payload", C, 1024, hex("88 00"), {"Close none ''"}},
        {"close with private code", C, 1024, hex("88 02 0f a4"), {"Close 4004 ''"}},

        // The limit counts whole messages; exactly the limit passes.
        {"message of exactly the limit", S, 5, frame(0x81, "Hello", kMask), {"Text 'Hello'"}},
        {"oversized message is skipped",
         S,
         5,
         frame(0x81, "Hello!", kMask) + frame(0x81, "ok", kMask),
         {"TooBig Text", "Text 'ok'"}},
        {"oversized by its fragments",
         C,
         5,
         hex("02 03 61 62 63") + hex("89 00") + hex("00 03 64 65 66") + hex("89 01 71") + hex("80 01 67") +
             hex("81 02 6f 6b"),
         {"Ping ''", "TooBig Binary", "Ping 'q'", "Text 'ok'"}},
        {"oversized 64-bit frame",
         C,
         1000,
         hex("82 7f 00 00 00 00 00 01 00 00") + big64k + hex("81 01 61"),
         {"TooBig Binary", "Text 'a'"}},
        {"close while skipping", C, 2, hex("01 03 61 62 63 88 02 03 e8"), {"TooBig Text", "Close 1000 ''"}},

        // Framing violations: reported, never repaired.
        {"rsv1", S, 1024, hex("c1 80 00 00 00 00"), {"ProtocolError reserved bits set"}},
        {"rsv2", C, 1024, hex("a1 00"), {"ProtocolError reserved bits set"}},
        {"rsv3", C, 1024, hex("91 00"), {"ProtocolError reserved bits set"}},
        {"opcode 3", C, 1024, hex("83 00"), {"ProtocolError unknown opcode"}},
        {"opcode 0xB", C, 1024, hex("8b 00"), {"ProtocolError unknown opcode"}},
        {"unmasked client frame", S, 1024, hex("81 02 68 69"), {"ProtocolError unmasked client frame"}},
        {"masked server frame", C, 1024, frame(0x81, "hi", kMask), {"ProtocolError masked server frame"}},
        {"ping of 126 bytes",
         C,
         1024,
         hex("89 7e 00 7e") + std::string(126, 'x'),
         {"ProtocolError control frame too long"}},
        {"fragmented ping", C, 1024, hex("09 00"), {"ProtocolError fragmented control frame"}},
        {"continuation first", C, 1024, hex("80 01 61"), {"ProtocolError unexpected continuation frame"}},
        {"new message inside a fragmented one",
         C,
         1024,
         hex("01 01 61 81 01 62"),
         {"ProtocolError expected a continuation frame"}},
        {"64-bit length with the top bit",
         C,
         1024,
         hex("82 7f 80 00 00 00 00 00 00 00"),
         {"ProtocolError bad payload length"}},
        {"close of one byte", C, 1024, hex("88 01 03"), {"ProtocolError bad close payload"}},
        {"close 1005 on the wire", C, 1024, hex("88 02 03 ed"), {"ProtocolError bad close code"}},
        {"close 999", C, 1024, hex("88 02 03 e7"), {"ProtocolError bad close code"}},
        {"close 2999", C, 1024, hex("88 02 0b b7"), {"ProtocolError bad close code"}},
        {"close 5000", C, 1024, hex("88 02 13 88"), {"ProtocolError bad close code"}},
        {"messages before a violation still count",
         S,
         1024,
         frame(0x81, "ok", kMask) + hex("81 02 68 69"),
         {"Text 'ok'", "ProtocolError unmasked client frame"}},
    };
}

TEST(WebSocketParser, EventsFromByteTablesInAnyChunking) {
    for (const auto& c : cases()) {
        // Chunks of 1 cut through each header and mask key, 3 does not line up with the 4-byte
        // mask, 4096 splits the large payloads, and size + 1 delivers everything at once. The
        // events must be the same each time.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, c.Input.size() + 1}) {
            // The parser keeps state between calls, so each combination gets its own.
            WebSocketParser parser(c.Role, c.Max);
            EXPECT_EQ(parseAll(parser, c.Input, chunk), c.Expected) << c.Name << " (chunks of " << chunk << ")";
        }
    }
}

TEST(WebSocketParser, StaysFailedAfterAViolation) {
    WebSocketParser parser(WebSocketRole::Server, 1024);
    // A valid frame follows the bad one, to show that the parser does not pick up again at a later
    // frame.
    const std::string input = hex("81 02 68 69") + frame(0x81, "ok", kMask);
    auto first = parser.Parse(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    EXPECT_EQ(first.Result.Kind, Kind::ProtocolError);
    EXPECT_TRUE(parser.Failed());
    auto again = parser.Parse(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    EXPECT_EQ(again.Result.Kind, Kind::ProtocolError);
    EXPECT_EQ(again.Result.Violation, WebSocketViolation::UnmaskedFrame);
    // Nothing is consumed after the failure, and the first violation keeps being reported whatever
    // is passed in.
    EXPECT_EQ(again.Consumed, 0u);
}

TEST(WebSocketParser, LimitChangesBetweenMessages) {
    // One parser serves all three rounds; each parseAll reads its input to the end, so the limit
    // changes while no message is under way.
    WebSocketParser parser(WebSocketRole::Server, 65536);
    const std::string message = pattern(11);
    EXPECT_EQ(parseAll(parser, frame(0x81, message, kMask), 7),
              std::vector<std::string>{"Text " + describePayload(message)});
    // With the limit at 10, the 11-byte message that just passed is now too big, while the 10-byte
    // one after it sits exactly on the limit and passes.
    parser.SetMaxMessageSize(10);
    EXPECT_EQ(parseAll(parser, frame(0x81, message, kMask) + frame(0x81, "0123456789", kMask), 7),
              (std::vector<std::string>{"TooBig Text", "Text '0123456789'"}));
    parser.SetMaxMessageSize(16 * 1024 * 1024);
    EXPECT_EQ(parseAll(parser, frame(0x81, message, kMask), 7),
              std::vector<std::string>{"Text " + describePayload(message)});
}

TEST(WebSocketFrame, HeadersFromByteTables) {
    struct HeaderCase {
        WebSocketOpcode Opcode;
        std::uint64_t Size;
        std::optional<WebSocketFrame::MaskKey> Mask;
        std::string Expected;
    };
    // 125 and 126 bracket the step from the 7-bit to the 16-bit form, 65535 and 65536 the step to
    // the 64-bit form. The size 0x0102030405 has five different bytes, so a wrong byte order would
    // show. In the last row, fe is 0x80 | 126 and 01 2c is 300, with the mask key after the
    // length.
    const std::vector<HeaderCase> table{
        {WebSocketOpcode::Text, 5, std::nullopt, hex("81 05")},
        {WebSocketOpcode::Text, 125, std::nullopt, hex("81 7d")},
        {WebSocketOpcode::Text, 126, std::nullopt, hex("81 7e 00 7e")},
        {WebSocketOpcode::Binary, 256, std::nullopt, hex("82 7e 01 00")},
        {WebSocketOpcode::Binary, 65535, std::nullopt, hex("82 7e ff ff")},
        {WebSocketOpcode::Binary, 65536, std::nullopt, hex("82 7f 00 00 00 00 00 01 00 00")},
        {WebSocketOpcode::Binary, 0x0102030405ull, std::nullopt, hex("82 7f 00 00 00 01 02 03 04 05")},
        {WebSocketOpcode::Close, 2, kMask, hex("88 82 37 fa 21 3d")},
        {WebSocketOpcode::Ping, 0, kMask, hex("89 80 37 fa 21 3d")},
        {WebSocketOpcode::Pong, 300, kMask, hex("8a fe 01 2c 37 fa 21 3d")},
    };
    for (const auto& c : table) {
        WebSocketFrame::Header header{};
        const std::size_t n = WebSocketFrame::EncodeHeader(header, c.Opcode, c.Size, c.Mask);
        // Only the first n bytes belong to the header; the array has room for the longest form, so
        // the rest is left out of the comparison.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data()), n), c.Expected) << c.Size;
    }
}

TEST(WebSocketFrame, EncodedFramesParseBack) {
    // Each size sits at a limit of a length form, apart from 200000, which is well inside the
    // 64-bit one. All stay below the parser's maximum of 1 << 20 = 1048576.
    for (std::size_t size : {0u, 1u, 125u, 126u, 65535u, 65536u, 200000u}) {
        const std::string payload = pattern(size);
        // ApplyMask changes the bytes in place, so it works on a copy and `payload` stays intact
        // for the comparison.
        std::string masked = payload;
        WebSocketFrame::ApplyMask(std::span(reinterpret_cast<std::uint8_t*>(masked.data()), masked.size()), kMask);
        WebSocketFrame::Header header{};
        // The header gets the same key that masked the payload; with a different one the parser
        // would deliver other bytes.
        const std::size_t n = WebSocketFrame::EncodeHeader(header, WebSocketOpcode::Binary, size, kMask);
        WebSocketParser parser(WebSocketRole::Server, 1 << 20);
        EXPECT_EQ(parseAll(parser, std::string(reinterpret_cast<const char*>(header.data()), n) + masked, 5000),
                  std::vector<std::string>{"Binary " + describePayload(payload)})
            << size;
    }
}

TEST(WebSocketFrame, CloseCodesThatMayTravel) {
    for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 4001, 4007, 4999}) {
        EXPECT_TRUE(WebSocketFrame::IsValidCloseCode(static_cast<std::uint16_t>(code))) << code;
    }
    // 1004, 1005, 1006 and 1015 are reserved and may not be sent in a close frame. 999, 1016, 2999
    // and 5000 lie just outside the accepted codes.
    for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
        EXPECT_FALSE(WebSocketFrame::IsValidCloseCode(static_cast<std::uint16_t>(code))) << code;
    }
    // High byte first: 4004 = 15 * 256 + 164, which is 0f a4.
    EXPECT_EQ(WebSocketFrame::ClosePayload(4004), hex("0f a4"));
}

} // namespace
} // namespace Tovra::Bridge::Net
