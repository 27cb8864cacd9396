/*
 * Pins down a JSON reader that keeps a document as it was spelled. Parse answers with a value or
 * with nothing, while Read also gives the reason when it refuses. Find, Count, Members and
 * Elements walk the parsed tree, and ToJson turns it back into text that must parse to an equal
 * value. The tests share no state.
 */
#include "Protocol/RawJson.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace Tovra::Bridge::Protocol {
namespace {

TEST(RawJson, KeepsRepeatedNamesAndNumberTextAndWritesThemBack) {
    const std::string text =
        R"({"a":1,"b":{"x":[1.0,-0,1e3,2E-2,18446744073709551616,-9223372036854775809]},"a":"second",)"
        R"("s":"\u00e9\ud83d\ude00\n","t":true,"f":false,"z":null})";
    // The four JSON whitespace characters are accepted around the document; the comparison with
    // ToJson below shows that they aren't kept.
    const auto json = RawJson::Parse(" \t\r\n" + text + " \n");
    ASSERT_TRUE(json);
    ASSERT_TRUE(json->IsObject());
    EXPECT_EQ(json->Members().size(), 7u);
    EXPECT_EQ(json->Count("a"), 2u);
    EXPECT_EQ(json->Members()[0].Value.Lexeme(), "1");
    // With a repeated name, Find gives the last member, while Members()[0] above still holds the
    // first one, with 1.
    EXPECT_EQ(json->Find("a")->AsString(), "second");
    EXPECT_EQ(json->Find("missing"), nullptr);
    const auto& numbers = json->Find("b")->Find("x")->Elements();
    std::vector<std::string> lexemes;
    for (const auto& n : numbers) lexemes.push_back(n.Lexeme());
    // 18446744073709551616 is 2^64 and -9223372036854775809 is one below the signed 64-bit
    // minimum, so these two survive only because the text itself is kept, not a 64-bit integer.
    EXPECT_EQ(lexemes,
              (std::vector<std::string>{"1.0", "-0", "1e3", "2E-2", "18446744073709551616", "-9223372036854775809"}));
    EXPECT_EQ(json->Find("s")->AsString(), "\xC3\xA9\xF0\x9F\x98\x80\n");
    EXPECT_TRUE(json->Find("t")->AsBool());
    EXPECT_TRUE(json->Find("z")->IsNull());
    // Asking a boolean for a string throws, whereas Find on a value that isn't an object just
    // gives null.
    EXPECT_THROW((void)json->Find("t")->AsString(), std::logic_error);
    EXPECT_EQ(json->Find("t")->Find("x"), nullptr);

    // Written back in the system's escaping: everything above U+FFFF as escapes, é literal.
    EXPECT_EQ(json->ToJson(),
              R"({"a":1,"b":{"x":[1.0,-0,1e3,2E-2,18446744073709551616,-9223372036854775809]},"a":"second",)"
              R"("s":"é\uD83D\uDE00\n","t":true,"f":false,"z":null})");
    EXPECT_EQ(RawJson::Parse(json->ToJson()), json);
}

TEST(RawJson, RefusesAnythingButOneStrictDocument) {
    // 64 nested arrays are still read and 65 are refused, so this pair fixes the depth limit from
    // both sides.
    const std::string deep64 = std::string(64, '[') + std::string(64, ']');
    const std::string deep65 = std::string(65, '[') + std::string(65, ']');
    EXPECT_TRUE(RawJson::Parse(deep64));
    for (const std::string& bad :
         {std::string(""), std::string(" "), std::string("{"), std::string("[1,]"), std::string(R"({"a":1,})"),
          std::string("[1] // c"), std::string("/* c */ 1"), std::string("1 2"), std::string("{} x"),
          std::string("\"\xC3\""), std::string("\"\xED\xA0\x80\""), std::string(R"("\ud800")"),
          std::string("\xEF\xBB\xBF{}"), std::string("01"), std::string("NaN"), std::string("'a'"),
          std::string("{\"a\" 1}"), deep65}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(RawJson::Parse(bad));
    }
}

TEST(RawJson, ReadsPlainIntegersWithinSixtyFourBitsOnly) {
    const struct {
        const char* Text;
        std::optional<std::int64_t> Integer;
    } cases[] = {
        {"12", 12},
        {"-0", 0},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"\"12\"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        const auto json = RawJson::Parse(c.Text);
        // Every row is a valid document, so an empty answer below comes from AsInt64 and not from
        // a failed parse.
        ASSERT_TRUE(json.has_value());
        EXPECT_EQ(json->AsInt64(), c.Integer);
    }
}

TEST(RawJson, SaysWhyATextIsNotADocument) {
    const auto broken = RawJson::Read("[1,]");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().starts_with("not a JSON document: ")) << broken.error();
    const auto twoValues = RawJson::Read("1 2");
    ASSERT_FALSE(twoValues.has_value());
    EXPECT_EQ(twoValues.error(), "not a JSON document: extra data after the value");
    EXPECT_TRUE(RawJson::Read(" {\"a\":[null]} ").has_value());
}

} // namespace
} // namespace Tovra::Bridge::Protocol
