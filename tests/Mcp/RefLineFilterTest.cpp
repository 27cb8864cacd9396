// Element lines as the browser prints them (cut ones included) read into role and texts, and the
// search over a snapshot's lines.

#include "Mcp/RefLineFilter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Tovra::Bridge::Mcp {
namespace {

using Texts = std::vector<std::string>;

// "é" composed (U+00E9) and decomposed (e, U+0301).
const std::string ComposedE = "\xC3\xA9";
// Looks the same as the composed form but has three bytes instead of two, so the two are equal
// only after normalisation.
const std::string DecomposedE = "e\xCC\x81";

TEST(RefLineFilterTest, ParseReadsRoleNameAndValueOfEachLineShape) {
    // Expected holds the name first and then the value, if there is one. A line without a role has
    // a single text.
    struct Case {
        std::string Line;
        std::optional<std::string> Role;
        Texts Expected;
    };
    const Case cases[] = {
        {R"([A1] button "Save")", "button", {"Save"}},
        {R"([A12] textbox "Email" value="a@b.c" format="x")", "textbox", {"Email", "a@b.c"}},
        {R"([A2] button "caf\u00e9 \"best\"")", "button", {"caf" + ComposedE + " \"best\""}},
        // Cut by the browser: no closing quote, or half an escape at the end.
        {R"([A3] link "Long na)", "link", {"Long na"}},
        {R"([A4] button "ab\u00e)", "button", {"ab"}},
        {R"([A4] button "ab\u)", "button", {"ab"}},
        {R"([A5] button "ab\)", "button", {"ab"}},
        {R"([A6] button "a\"b)", "button", {"a\"b"}},
        {R"([A6] button "a\n)", "button", {"a\n"}},
        {R"([A7] textbox "N" value="abc)", "textbox", {"N", "abc"}},
        {R"([A7] textbox "N" value="abc\u12)", "textbox", {"N", "abc"}},
        // A value that is no literal is the rest of the line.
        {R"([A8] textbox "N" value=xyz)", "textbox", {"N", "xyz"}},
        {R"([A8] textbox "N" value=)", "textbox", {"N", ""}},
        {R"([A8] textbox "N" valu)", "textbox", {"N"}},
        {R"([A8] textbox "N"value="x")", "textbox", {"N"}},
        // A name that is no readable literal: the rest after the role.
        {R"([A9] img logo)", "img", {"logo"}},
        {R"([A9] img "\x")", "img", {R"("\x")"}},
        {R"([A9] img "\ud800")", "img", {R"("\ud800")"}},
        // No role: the one text is everything after "]".
        {"[A10] button", std::nullopt, {" button"}},
        {R"([A10]  "x")", std::nullopt, {R"(  "x")"}},
        {R"([Ax] button "Save")", std::nullopt, {R"( button "Save")"}},
        {R"([A1x] button "Save")", std::nullopt, {R"( button "Save")"}},
        {R"([A] button "Save")", std::nullopt, {R"( button "Save")"}},
        {R"([A1]button "Save")", std::nullopt, {R"(button "Save")"}},
        {"[A1]", std::nullopt, {""}},
        {"[A1 button", std::nullopt, {""}},
    };
    for (const auto& c : cases) {
        const auto parsed = RefLineFilter::Parse(c.Line);
        // The line is printed with a failure, since the row could not be told from the values
        // alone.
        EXPECT_EQ(parsed.Role, c.Role) << c.Line;
        EXPECT_EQ(parsed.Texts, c.Expected) << c.Line;
    }
}

TEST(RefLineFilterTest, DecodeEndsAfterAClosedLiteralOrAtTheEndOfACutOne) {
    // The second number is the index just past the closing quote: "ab" takes 0 to 3, so the end is
    // 4.
    EXPECT_EQ(RefLineFilter::Decode(R"("ab" rest)", 0), (RefLineFilter::Decoded{"ab", 4}));
    // The end counts from the start of the line, not from the start of the literal: 2 + 4 = 6.
    EXPECT_EQ(RefLineFilter::Decode(R"(x "ab")", 2), (RefLineFilter::Decoded{"ab", 6}));
    // With no closing quote the text read so far is kept and the end is the length of the line.
    EXPECT_EQ(RefLineFilter::Decode(R"("ab)", 0), (RefLineFilter::Decoded{"ab", 3}));
    // The end counts characters of the source, not of the decoded text: two quotes, a, b and six
    // for the escape make 10.
    EXPECT_EQ(RefLineFilter::Decode(R"("a\u0041b" x)", 0), (RefLineFilter::Decoded{"aAb", 10}));
    // An unknown escape costs the text but not the position, so a caller can still go on after the
    // closing quote.
    EXPECT_EQ(RefLineFilter::Decode(R"("\q" x)", 0), (RefLineFilter::Decoded{std::nullopt, 4}));
    EXPECT_EQ(RefLineFilter::Decode("ab", 0).Text, std::nullopt);
    // The start lies at the end of the text, where there is no quote to open a literal.
    EXPECT_EQ(RefLineFilter::Decode("\"", 1).Text, std::nullopt);
    // A lone quote is a literal cut right after its start, so the text is empty but present,
    // unlike the case before.
    EXPECT_EQ(RefLineFilter::Decode("\"", 0), (RefLineFilter::Decoded{"", 1}));
    // A control character inside is no JSON string.
    EXPECT_EQ(RefLineFilter::Decode("\"a\tb\"", 0).Text, std::nullopt);
}

TEST(RefLineFilterTest, NfcComposesAndLeavesMalformedTextAlone) {
    EXPECT_EQ(RefLineFilter::Nfc("caf" + DecomposedE), "caf" + ComposedE);
    EXPECT_EQ(RefLineFilter::Nfc("caf" + ComposedE), "caf" + ComposedE);
    EXPECT_EQ(RefLineFilter::Nfc(""), "");
    // One malformed byte leaves the whole text as it was, even the e and accent after it that
    // would otherwise compose. The literal is in two pieces because a hex escape takes as many hex
    // digits as follow, and the e would become part of it.
    EXPECT_EQ(RefLineFilter::Nfc("a\xFF"
                                 "e\xCC\x81"),
              "a\xFF"
              "e\xCC\x81");
    // Hangul jamo compose into one syllable.
    EXPECT_EQ(RefLineFilter::Nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");
}

TEST(RefLineFilterTest, FindMatchesRoleExactlyAndTextInNameOrValueIgnoringCase) {
    // Mixes line ends on purpose: "\r\n", "\n" and "\r\r\n" are all cut off before a line is
    // returned. The blank line shows up nowhere, and the two lines that do not start as elements
    // come back as notes. [Ax] and [A5] are element lines without a readable role.
    const std::string lines = std::string("[A1] button \"Save\"\r\n") +     //
                              "frame https://ads.example not read\n" +      //
                              "\n" +                                        //
                              "[A2] link \"Caf" + ComposedE + " menu\"\n" + //
                              "[A3] textbox \"Date\" value=\"\" format=\"YYYY-MM\"\n" +
                              "[A4] textbox \"City\" value=\"CAF" + DecomposedE + "\"\n" +
                              "[Ax] button \"Saved drafts\"\n" +            //
                              "[A5] button\r\r\n" +                         //
                              "[A6] button \"Save all\"\n" +                //
                              "[A7] button \"Long name cut by the brow\n" + //
                              "x\n";
    struct Case {
        std::optional<std::string> Role;
        std::optional<std::string> Text;
        // Limits the listed matches only; the search still goes through all the lines.
        std::int32_t Max;
        std::vector<std::string> Matches;
        // Counts matches beyond Max too, so a caller can tell that the list was cut short.
        std::int32_t Total;
    };
    // "button" finds A1, A6 and A7 but not [A5] button, which has no name and so no role. With Max
    // 2 the list stops at A6 and the total stays 3. " button" with its leading space matches the
    // text after "]" in the lines without a role. In the last row "save" is also found in "Saved
    // drafts" and "Save all", which gives the total of 3.
    const Case cases[] = {
        {"button",
         std::nullopt,
         50,
         {R"([A1] button "Save")", R"([A6] button "Save all")", R"([A7] button "Long name cut by the brow)"},
         3},
        {"button", std::nullopt, 2, {R"([A1] button "Save")", R"([A6] button "Save all")"}, 3},
        {"Button", std::nullopt, 50, {}, 0},
        {"butto", std::nullopt, 50, {}, 0},
        // Both sides normalised and case-folded: composed and decomposed letters, either case.
        {std::nullopt,
         "caf" + DecomposedE,
         50,
         {"[A2] link \"Caf" + ComposedE + " menu\"", "[A4] textbox \"City\" value=\"CAF" + DecomposedE + "\""},
         2},
        {"textbox", "CAF" + ComposedE, 50, {"[A4] textbox \"City\" value=\"CAF" + DecomposedE + "\""}, 1},
        // A hint after the value is not searched.
        {std::nullopt, "YYYY", 50, {}, 0},
        // A line without a role is searched by the text after "]", never by a role.
        {std::nullopt, "drafts", 50, {R"([Ax] button "Saved drafts")"}, 1},
        {"button", "drafts", 50, {}, 0},
        {std::nullopt, " button", 50, {R"([Ax] button "Saved drafts")", "[A5] button"}, 2},
        {std::nullopt, "BROW", 50, {R"([A7] button "Long name cut by the brow)"}, 1},
        {std::nullopt, "save", 1, {R"([A1] button "Save")"}, 3},
    };
    for (const auto& c : cases) {
        const auto found = RefLineFilter::Find(lines, c.Role, c.Text, c.Max);
        EXPECT_EQ(found.Matches, c.Matches) << c.Role.value_or("-") << " / " << c.Text.value_or("-");
        EXPECT_EQ(found.Total, c.Total) << c.Role.value_or("-") << " / " << c.Text.value_or("-");
        // The notes are the same for each row: role, text and Max do not filter them.
        EXPECT_EQ(found.Notes, (std::vector<std::string>{"frame https://ads.example not read", "x"}));
    }
}

TEST(RefLineFilterTest, ContainsIgnoringCaseFoldsEveryCodePoint) {
    // The sharp s is the same on both sides and only the letters around it differ in case. The
    // literal is split so that the e is not read as part of the hex escape.
    EXPECT_TRUE(RefLineFilter::ContainsIgnoringCase("Stra\xC3\x9F"
                                                    "e",
                                                    "STRA\xC3\x9F"));
    // Greek capitals are searched for small letters, so folding only ASCII would not find them.
    EXPECT_TRUE(
        RefLineFilter::ContainsIgnoringCase("\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86"));
    // A capital and its small letter above U+FFFF, four bytes each. Folding by 16-bit units would
    // miss the pair.
    EXPECT_TRUE(RefLineFilter::ContainsIgnoringCase("\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"));
    EXPECT_FALSE(RefLineFilter::ContainsIgnoringCase("abc", "abd"));
    // An empty search text counts as found, so it excludes nothing.
    EXPECT_TRUE(RefLineFilter::ContainsIgnoringCase("abc", ""));
}

} // namespace
} // namespace Tovra::Bridge::Mcp
