/*
 * Seals records on one end of a tunnel session and opens them on the other, all in memory. The two
 * ends are built from the same two keys, with the sending and receiving roles swapped. A session
 * counts the records of each direction, so records have to be opened in the order they were
 * sealed. Some tests go below the session and seal or open single records with a chosen counter,
 * direction or key, to see the exact bytes or to make records that a session would not send. After
 * a close, a failure or Dispose, a session answers whatever it is given with "tunnel closed".
 */
#include "Relay/TunnelRecords.hpp"
#include "Relay/TunnelSession.hpp"
#include "support/ProtocolTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Tovra::Bridge::Relay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Testing::ByteRange;
using Type = TunnelRecords::Type;

// The largest payload of one record, 262144 bytes; longer texts are cut at this size.
constexpr std::size_t Piece = TunnelRecords::MaxPayload;
// Each key is named after the end that seals with it; the other end opens with it.
const Bytes DaemonKey = ByteRange(0x10, 32);
const Bytes ExtensionKey = ByteRange(0x90, 32);

// The sending key and direction come first, then the receiving ones, then the cap on a received
// message. extensionSession has to be the exact mirror image, or neither end could open what the
// other seals.
TunnelSession daemonSession(std::size_t cap = 16 * 1024 * 1024) { return {DaemonKey, 1, ExtensionKey, 2, cap}; }
TunnelSession extensionSession(std::size_t cap = 16 * 1024 * 1024) { return {ExtensionKey, 2, DaemonKey, 1, cap}; }

std::uint64_t counterOf(const std::string& record) {
    std::uint64_t counter = 0;
    // The counter is big-endian in bytes 1 to 8, after the marker. The cast keeps a byte of 0x80
    // or more from being sign-extended over the higher bytes.
    for (int i = 1; i <= 8; ++i) counter = (counter << 8) | static_cast<std::uint8_t>(record[i]);
    return counter;
}

// The type and payload of a record as the extension's key opens it.
TunnelRecords::Opened openAsExtension(const std::string& record, std::uint64_t counter) {
    // Opens the record without a session, which shows its type and leaves the counter of the
    // receiving session alone. The key is the daemon's, since that is what the daemon seals with.
    AesGcmCipher cipher(DaemonKey);
    auto opened = TunnelRecords::TryOpen(cipher, 1, counter, record);
    if (!opened) throw std::runtime_error(opened.error());
    return *opened;
}

TEST(TunnelRecords, NonceAndAdditionalDataCarryDirectionAndCounter) {
    const auto [nonce, data] = TunnelRecords::Nonce(2, 0x0102030405060708);
    // Four zero bytes and the counter make up the 12-byte nonce. The direction is not in it but in
    // the additional data.
    EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), (Bytes{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // A 14-byte label, one byte of direction and eight of counter: 14 + 1 + 8 = 23.
    ASSERT_EQ(data.size(), 23u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 14), "tovra-tun-keys");
    EXPECT_EQ(Bytes(data.begin() + 14, data.end()), (Bytes{2, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// Computed independently with the cryptography package's AESGCM over nonce, plaintext and data.
TEST(TunnelRecords, SealMatchesAKnownAnswer) {
    AesGcmCipher cipher(DaemonKey);
    // The 28 bytes are the marker, the counter 5, three encrypted bytes for the type and "hi", and
    // the 16-byte tag: 1 + 8 + 3 + 16.
    const auto record = TunnelRecords::Seal(cipher, 1, 5, Type::Text, "hi");
    // A view, since the counter is mostly zero bytes.
    const std::string_view expected{"\x10\x00\x00\x00\x00\x00\x00\x00\x05\x25\xcc\x1d\x40\xff\xd2\xbb\x8c\x36"
                                    "\xf6\x87\x99\xfa\x62\x50\xde\x96\x22\x20",
                                    28};
    EXPECT_EQ(record, expected);
}

TEST(TunnelSession, TextIsCutIntoFullFragmentsAndALastTextRecord) {
    struct Case {
        std::size_t Length;
        std::vector<std::pair<Type, std::size_t>> Records;
    };
    // A text of exactly one piece stays a single Text record, and two pieces end in a full Text
    // record: no empty record follows to mark the end. The empty text still takes one record, or
    // the other end would not learn of it.
    const std::vector<Case> cases = {
        {0, {{Type::Text, 0}}},
        {1, {{Type::Text, 1}}},
        {Piece, {{Type::Text, Piece}}},
        {Piece + 1, {{Type::Fragment, Piece}, {Type::Text, 1}}},
        {600000, {{Type::Fragment, Piece}, {Type::Fragment, Piece}, {Type::Text, 75712}}},
        {2 * Piece, {{Type::Fragment, Piece}, {Type::Text, Piece}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Length);
        std::string text(c.Length, 'x');
        // A piece is not a multiple of 26 long, so neighbouring pieces begin with different
        // letters and a swap would show in the joined text.
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        auto daemon = daemonSession();
        auto extension = extensionSession();
        const auto sealed = daemon.SealText("warm-up"); // counters go on across messages
        EXPECT_EQ(extension.Open(sealed[0]).Kind, TunnelDeliveryKind::Text);

        const auto records = daemon.SealText(text);
        ASSERT_EQ(records.size(), c.Records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            // The overhead of a record: marker 1, counter 8, type 1 and tag 16 make 26.
            EXPECT_EQ(records[i].size(), c.Records[i].second + 26);
            EXPECT_EQ(static_cast<std::uint8_t>(records[i][0]), 0x10);
            // The warm-up took counter 0, so the first record of this text carries 1.
            EXPECT_EQ(counterOf(records[i]), i + 1);
            const auto opened = openAsExtension(records[i], i + 1);
            EXPECT_EQ(opened.RecordType, c.Records[i].first);
            EXPECT_EQ(opened.Payload.size(), c.Records[i].second);
            const auto delivery = extension.Open(records[i]);
            if (i + 1 < records.size()) {
                EXPECT_EQ(delivery, TunnelDelivery::MakePartial());
            } else {
                EXPECT_EQ(delivery, TunnelDelivery::MakeText(text));
            }
        }
    }
}

TEST(TunnelSession, CloseRecordCarriesCodeAndReason) {
    auto daemon = daemonSession();
    const auto record = daemon.SealClose(1000, "");
    const auto opened = openAsExtension(record, 0);
    EXPECT_EQ(opened.RecordType, Type::Close);
    // The code is big-endian: 0x03E8 is 3 * 256 + 232 = 1000. An empty reason adds nothing.
    EXPECT_EQ(opened.Payload, "\x03\xE8");

    auto extension = extensionSession();
    EXPECT_EQ(extension.Open(record), TunnelDelivery::MakeClose(1000, ""));
    EXPECT_TRUE(extension.IsClosed());
    // The late record is genuine and has the next counter, so the close alone is the reason for
    // its refusal. Sealing still works on the end that sent the close.
    EXPECT_EQ(extension.Open(daemon.SealText("late")[0]), TunnelDelivery::MakeFailed("tunnel closed"));

    auto back = extensionSession();
    // 123 is the longest reason allowed, the same as in a WebSocket close frame: 125 bytes less
    // two for the code.
    const std::string reason(123, 'r');
    EXPECT_EQ(daemonSession().Open(back.SealClose(4999, reason)), TunnelDelivery::MakeClose(4999, reason));
    // Bytes that are not UTF-8 become U+FFFD (three bytes each) before the length is checked.
    auto replaced = extensionSession();
    EXPECT_EQ(daemonSession().Open(replaced.SealClose(4000, "ok\xFF")),
              TunnelDelivery::MakeClose(4000, "ok\xEF\xBF\xBD"));
}

TEST(TunnelSession, SealCloseRefusesCodesAndReasonsOutOfRange) {
    auto daemon = daemonSession();
    EXPECT_THROW(daemon.SealClose(999, ""), std::out_of_range);
    EXPECT_THROW(daemon.SealClose(5000, ""), std::out_of_range);
    Testing::ExpectArgumentError([&] { daemon.SealClose(1000, std::string(124, 'r')); },
                                 "close reason must be \xE2\x89\xA4 123 UTF-8 bytes");
    // The limit applies after the replacement: 42 bad bytes become 42 * 3 = 126 and are refused,
    // though they were 42 before. The 41 below become exactly 123 and fit.
    Testing::ExpectArgumentError([&] { daemon.SealClose(1000, std::string(42, '\xFF')); },
                                 "close reason must be \xE2\x89\xA4 123 UTF-8 bytes");
    // Nothing was sealed: the next record still has counter 0.
    EXPECT_EQ(counterOf(daemon.SealClose(1000, std::string(41, '\xFF'))), 0u);
}

// Records the daemon receives, built with the extension's key unless a case says otherwise.
struct Faulty {
    std::string Name;
    std::function<std::vector<std::string>(TunnelSession& extension)> Records; // opened in order
    // One delivery per record. If the last one is a failure, the test goes on to check that the
    // session has ended.
    std::vector<TunnelDelivery> Expected;
};

std::string sealAs(std::uint8_t direction, std::uint64_t counter, Type type, std::string_view payload,
                   const Bytes& key = ExtensionKey) {
    // Sealing outside a session gives records with a valid tag but a direction, counter, type or
    // key of the caller's choice.
    AesGcmCipher cipher(key);
    return TunnelRecords::Seal(cipher, direction, counter, type, payload);
}

// One record of "hi" from the extension with the bits of `mask` flipped at `at`.
std::function<std::vector<std::string>(TunnelSession&)> flipped(std::size_t at, std::uint8_t mask) {
    // Captures by value, because the function runs after flipped has returned. In a record of "hi"
    // the marker is byte 0, the counter 1 to 8, the encrypted part 9 to 11 and the tag 12 to 27.
    return [=](TunnelSession& extension) {
        auto record = extension.SealText("hi")[0];
        record[at] = static_cast<char>(record[at] ^ mask);
        return std::vector{record};
    };
}

std::string closePayload(int code, std::string_view reason) {
    // Two big-endian bytes, so 999 becomes 03 E7. No range is checked, which makes it possible to
    // build the closes that SealClose refuses.
    std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return out + std::string(reason);
}

TEST(TunnelSession, EveryFaultOfAReceivedRecordEndsTheSessionForGood) {
    using D = TunnelDelivery;
    const auto failed = [](const char* why) { return D::MakeFailed(why); };
    const D closed = D::MakeFailed("tunnel closed");
    const D partial = D::MakePartial();
    const std::string fragment(Piece, 'f');
    // The cases follow the order of the checks: frame, counter, tag, type, then the content for
    // that type. A record has at least 26 bytes, so 25 is one too few, and a payload of 262145 is
    // one too many.
    const std::vector<Faulty> cases = {
        {"25 bytes",
         [](auto&) { return std::vector<std::string>{std::string(25, '\x10')}; },
         {failed("bad record frame")}},
        {"payload of 262145 bytes",
         [](auto&) { return std::vector{sealAs(2, 0, Type::Text, std::string(Piece + 1, 'x'))}; },
         {failed("bad record frame")}},
        {"marker 0x11", flipped(0, 0x01), {failed("bad record frame")}},
        {"replayed",
         [](auto& ext) {
             // The second copy still carries counter 0 where 1 is due. The third record does have
             // counter 1 and would have been accepted, but the failure has already ended the
             // session.
             auto record = ext.SealText("hi")[0];
             return std::vector{record, record, ext.SealText("next")[0]};
         },
         {D::MakeText("hi"), failed("bad counter"), closed}},
        {"reordered",
         [](auto& ext) {
             // Counter 1 arrives where 0 is due and is not held back until the gap fills. The
             // first record then comes too late, although its counter was the expected one.
             auto first = ext.SealText("one")[0];
             auto second = ext.SealText("two")[0];
             return std::vector{second, first};
         },
         {failed("bad counter"), closed}},
        {"sealed as direction 1",
         [](auto&) { return std::vector{sealAs(1, 0, Type::Text, "hi")}; },
         {failed("bad record tag")}},
        {"wrong key",
         [](auto&) { return std::vector{sealAs(2, 0, Type::Text, "hi", DaemonKey)}; },
         {failed("bad record tag")}},
        {"counter changed with the tag kept",
         [](auto&) {
             // Sealed for counter 1, then the low byte of the counter is set to 0. That is the
             // value due, so the counter check passes and the tag has to catch the change.
             auto record = sealAs(2, 1, Type::Text, "hi");
             record[8] = 0;
             return std::vector{record};
         },
         {failed("bad record tag")}},
        {"ciphertext bit", flipped(10, 0x01), {failed("bad record tag")}},
        {"tag bit", flipped(25, 0x80), {failed("bad record tag")}},
        {"type 4",
         [](auto&) { return std::vector{sealAs(2, 0, static_cast<Type>(4), "hi")}; },
         {failed("unknown record type")}},
        {"type 0",
         [](auto&) { return std::vector{sealAs(2, 0, static_cast<Type>(0), "hi")}; },
         {failed("unknown record type")}},
        {"fragment of 1000 bytes",
         [](auto&) { return std::vector{sealAs(2, 0, Type::Fragment, std::string(1000, 'f'))}; },
         {failed("bad fragment")}},
        {"close 999",
         [](auto&) { return std::vector{sealAs(2, 0, Type::Close, closePayload(999, ""))}; },
         {failed("bad close record")}},
        {"close 5000",
         [](auto&) { return std::vector{sealAs(2, 0, Type::Close, closePayload(5000, ""))}; },
         {failed("bad close record")}},
        {"close of 1 byte",
         [](auto&) { return std::vector{sealAs(2, 0, Type::Close, "\x03")}; },
         {failed("bad close record")}},
        {"close with 124 reason bytes",
         [](auto&) { return std::vector{sealAs(2, 0, Type::Close, closePayload(1000, std::string(124, 'r')))}; },
         {failed("bad close record")}},
        {"close reason not UTF-8",
         [](auto&) { return std::vector{sealAs(2, 0, Type::Close, closePayload(1000, "\xC0\xAF"))}; },
         {failed("bad close record")}},
        {"lone continuation byte",
         [](auto& ext) {
             // SealText does not check its bytes, so the receiving end is where bad UTF-8 is
             // found.
             return std::vector{ext.SealText("\x80")[0], ext.SealText("fine")[0]};
         },
         {failed("text not UTF-8"), closed}},
        {"UTF-8 split across a fragment boundary is whole",
         [&](auto& ext) {
             // The first record takes 262143 letters and the byte E2; 82 and AC follow in the
             // second. Checking UTF-8 record by record would refuse this text, so the check has to
             // wait for the whole message.
             std::string text(Piece - 1, 'a');
             text += "\xE2\x82\xAC";
             return ext.SealText(text);
         },
         {partial, D::MakeText(std::string(Piece - 1, 'a') + "\xE2\x82\xAC")}},
        {"surrogate at the end of a fragmented message",
         [&](auto& ext) { return ext.SealText(fragment + "\xED\xA0\x80"); },
         {partial, failed("text not UTF-8")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto daemon = daemonSession();
        auto extension = extensionSession();
        // Sealed before the daemon opens anything, so a case can hand the records over twice or in
        // another order.
        const auto records = c.Records(extension);
        ASSERT_EQ(records.size(), c.Expected.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(daemon.Open(records[i]), c.Expected[i]) << "record " << i;
        }
        if (c.Expected.back().Kind == TunnelDeliveryKind::Failed) {
            EXPECT_TRUE(daemon.IsClosed());
            // The record comes from the real extension session, so nothing but the ended state
            // explains the refusal.
            EXPECT_EQ(daemon.Open(extension.SealText("after")[0]), closed);
        }
    }
}

TEST(TunnelSession, AMessageOfExactlyTheCapIsAcceptedAndOneByteMoreFails) {
    // 262144 + 1000, so that a message of this length takes one full fragment and a last record of
    // 1000 bytes.
    const std::size_t cap = Piece + 1000;
    for (const auto& [length, expectText] : {std::pair{cap, true}, std::pair{cap + 1, false}}) {
        SCOPED_TRACE(length);
        auto daemon = daemonSession(cap);
        auto extension = extensionSession(cap);
        const std::string text(length, 'c');
        // Sealing one byte over the cap succeeds although this end has the same cap: the limit is
        // applied to what is received.
        const auto records = extension.SealText(text);
        ASSERT_EQ(records.size(), 2u);
        // The fragment alone is below the cap in both runs; the last record decides, with 1000
        // bytes or 1001.
        EXPECT_EQ(daemon.Open(records[0]), TunnelDelivery::MakePartial());
        EXPECT_EQ(daemon.Open(records[1]),
                  expectText ? TunnelDelivery::MakeText(text) : TunnelDelivery::MakeFailed("message over cap"));
        // Nothing stays buffered, neither after the delivery nor after the failure.
        EXPECT_EQ(daemon.BufferedBytes(), 0u);
    }
    // The cap counts the whole message, not one record: fragments alone can exceed it.
    auto small = daemonSession(1000);
    // The first fragment brings 262144 bytes against a cap of 1000, so it fails at once and the
    // last record is not waited for.
    EXPECT_EQ(small.Open(extensionSession().SealText(std::string(Piece + 1, 'c'))[0]),
              TunnelDelivery::MakeFailed("message over cap"));
}

TEST(TunnelSession, DisposeEndsTheSession) {
    auto daemon = daemonSession();
    auto extension = extensionSession();
    // Sealed before Dispose and never opened: a good record with the counter that is due, so its
    // refusal comes from Dispose alone.
    const auto record = extension.SealText("hi")[0];
    daemon.Dispose();
    EXPECT_TRUE(daemon.IsClosed());
    EXPECT_EQ(daemon.Open(record), TunnelDelivery::MakeFailed("tunnel closed"));
}

} // namespace
} // namespace Tovra::Bridge::Relay
