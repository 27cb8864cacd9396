/*
 * Checks UTF-8 decoding, whole-text validation and UTF-16 length counting against literal byte
 * strings. Decoding starts at a given byte offset and must return the length of the sequence
 * there, or 0 when none is well-formed; validation must agree with it on the same inputs.
 */
#include "Protocol/Utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace Tovra::Bridge::Protocol {
namespace {

struct DecodeCase {
    const char* Name;
    std::string Bytes;
    std::size_t Length; // 0: not well-formed
    char32_t Point;
};

TEST(Utf8Test, DecodesOneSequenceOrRefusesIt) {
    const DecodeCase cases[] = {
        {"ASCII", "A", 1, U'A'},
        {"NUL", std::string(1, '\0'), 1, 0},
        {"two bytes", "\xC3\xA9", 2, 0xE9},
        {"three bytes", "\xE2\x80\xA6", 3, 0x2026},
        {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
        {"highest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"only the first sequence", "\xC3\xA9z", 2, 0xE9},
        {"stray continuation", "\x80", 0, 0},
        {"overlong two-byte lead C0", "\xC0\xAF", 0, 0},
        {"overlong two-byte lead C1", "\xC1\xBF", 0, 0},
        {"overlong three bytes", "\xE0\x80\xA0", 0, 0},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
        {"encoded surrogate", "\xED\xA0\x80", 0, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"lead F5", "\xF5\x80\x80\x80", 0, 0},
        {"lead FF", "\xFF", 0, 0},
        {"cut short", "\xE2\x80", 0, 0},
        {"missing continuation", "\xE2\x41\x80", 0, 0},
    };
    for (const DecodeCase& c : cases) {
        char32_t point = 0;
        EXPECT_EQ(DecodeUtf8(c.Bytes, 0, point), c.Length) << c.Name;
        // On refusal the out parameter is not checked, so no value is promised for it.
        if (c.Length != 0) {
            EXPECT_EQ(point, c.Point) << c.Name;
        }
        // Accepted rows hold nothing but valid ASCII after their first sequence, so the whole text
        // is well-formed exactly when that sequence decodes.
        EXPECT_EQ(IsWellFormedUtf8(c.Bytes), c.Length != 0) << c.Name;
    }
}

TEST(Utf8Test, DecodesFromTheMiddleAndWholeTexts) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
    char32_t point = 0;
    // Offset 3 skips one byte for the a and two for the next character; offset 2 below lands
    // inside that character.
    EXPECT_EQ(DecodeUtf8(text, 3, point), 4u);
    EXPECT_EQ(point, 0x1F600u);
    EXPECT_EQ(DecodeUtf8(text, 2, point), 0u); // a continuation byte
    EXPECT_TRUE(IsWellFormedUtf8(""));
    EXPECT_TRUE(IsWellFormedUtf8(text));
    EXPECT_FALSE(IsWellFormedUtf8(text + "\xF0\x9F\x98"));
}

TEST(Utf8Test, CountsUtf16CodeUnits) {
    // Code points above U+FFFF take a surrogate pair, so the last row counts 1 + 2 + 1 = 4 units
    // from 6 bytes.
    const struct {
        std::string Text;
        std::int64_t Units;
    } cases[] = {
        {"", 0}, {"abc", 3}, {"\xC3\xA9", 1}, {"\xE2\x80\xA6", 1}, {"\xF0\x9F\x98\x80", 2}, {"a\xF0\x9F\x98\x80z", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf16Length(c.Text), c.Units) << c.Text;
}

} // namespace
} // namespace Tovra::Bridge::Protocol
