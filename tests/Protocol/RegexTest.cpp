/*
 * Checks a regular expression class that answers simple patterns with its own plain matcher and
 * leaves the others to PCRE2. For a plain pattern, the same expression wrapped in a group serves
 * as the reference, and both must agree on a large set of generated texts. One test uses small
 * handmade patterns with all short texts, the other the protocol's own pattern table with near
 * misses of real-looking values.
 */
#include <gtest/gtest.h>

#include "Protocol/ProtocolValidation.hpp"
#include "Protocol/Regex.hpp"

#include <string>
#include <vector>

namespace Tovra::Bridge::Protocol {
namespace {

// The same pattern inside a group, which the plain form never takes: PCRE2's own answer.
std::string grouped(std::string_view pattern) {
    // Expects a pattern that starts with ^ and ends with \z and strips these three characters:
    // "^ab\z" has 5, so substr(1, 2) leaves "ab" and the result is "^(?:ab)\z".
    return "^(?:" + std::string(pattern.substr(1, pattern.size() - 3)) + ")\\z";
}

// Every text of up to `length` characters over `alphabet`.
std::vector<std::string> allTexts(std::string_view alphabet, std::size_t length) {
    std::vector<std::string> texts{""};
    // The range from..to holds the texts of the previous length, and each round extends just
    // those. With "ab" and length 2 the list grows from "" to a, b and then to aa, ab, ba, bb,
    // without duplicates.
    for (std::size_t from = 0; length-- > 0;) {
        const std::size_t to = texts.size();
        // Uses indexes because push_back may move the vector's storage, which would invalidate
        // iterators.
        for (std::size_t i = from; i < to; ++i)
            for (const char c : alphabet) texts.push_back(texts[i] + c);
        from = to;
    }
    return texts;
}

void expectSameAnswers(const Regex& pattern, const Regex& reference, const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        ASSERT_EQ(pattern.Matches(text), reference.Matches(text)) << pattern.Text() << " on \"" << text << '"';
    }
}

TEST(Regex, PlainPatternsAnswerAsPcre2OnEveryShortText) {
    struct Row {
        const char* Pattern;
        bool Plain;
    };
    // In "^a{1,2}b?a\z" the optional b can be skipped, so the repeat meets another a: on "aa" a
    // greedy repeat takes both and must give one back. In the last row the backslash is itself
    // escaped, so the pattern ends in a literal z and has no end anchor.
    const Row rows[] = {
        {R"(^ab\z)", true},
        {R"(^a?b*x+\z)", true},
        {R"(^[a-b]{2}\.[-x]{0,2}\z)", true},
        {R"(^[ab-]+\.x{1,}\z)", true},
        {R"(^\-\\[.]{1,3}\z)", true},
        {R"(^a{0}b{2,}\z)", true},
        {R"(^[x.]*\z)", true},
        // A repeat that could give characters to what follows it needs backtracking.
        {R"(^[ab]+b\z)", false},
        {R"(^a?a\z)", false},
        {R"(^x*[-x]?b\z)", false},
        {R"(^a{1,2}b?a\z)", false},
        // Forms the plain matcher leaves to PCRE2.
        {R"(^[^a]b\z)", false},
        {R"(^(ab)+\z)", false},
        {R"(^a|b\z)", false},
        {R"(^.b\z)", false},
        {R"(^a+?b\z)", false},
        {R"(^a++b\z)", false},
        {R"(^\x61b\z)", false},
        {R"(^[\u0061]b\z)", false},
        {R"(^ab$)", false},
        {R"(^a\\z)", false},
    };
    // Seven characters at lengths 0 to 5 give 1+7+49+343+2401+16807 = 19608 texts. The byte C3
    // alone is malformed UTF-8, so both sides must also agree on broken text.
    const auto texts = allTexts("ab-.x\\\xC3", 5);
    for (const auto& row : rows) {
        const Regex pattern(row.Pattern);
        EXPECT_EQ(pattern.IsPlain(), row.Plain) << row.Pattern;
        if (pattern.IsPlain()) expectSameAnswers(pattern, Regex(grouped(row.Pattern)), texts);
    }
}

TEST(Regex, TablePatternsAnswerAsPcre2OnValuesAndTheirNeighbours) {
    const std::vector<std::string> values = {
        "page_abcdefghijklmnop",
        "req_abcdefghijklmnop",
        "snap_abcdefghijklmnop",
        "cur_abcdefghijklmnop_12",
        "chrome-abcdefgh",
        "bridge-abcdefghijklmnop",
        "abcdefgh.12",
        "abcdefghijklmnopqrstuvwxyz",
        std::string(64, 'f'),
        "1.20.333",
        "A12",
        "QUJD+/==",
        "12345678-1234-4abc-8def-123456789abc",
        "text/html",
        "X-It's",
        "KeyA",
        "ERROR_NAME",
        "AAAAAAAAAAAAAAAAAAAAAQ",
        std::string(42, '_') + "w",
        "en-US,en;q=0.9",
    };
    // The explicit length 14 takes in the terminating zero of the literal, which makes a NUL byte
    // one of the probes.
    const std::string probes("az28-_./A= \x7F\xC3", 14);
    std::vector<std::string> texts;
    for (const auto& value : values) {
        texts.push_back(value);
        // Runs one past the last character so that a probe is also appended; deleting and
        // replacing need an existing character. "A12" yields 1 text unchanged, 3 deletions, 56
        // insertions and 42 replacements.
        for (std::size_t i = 0; i <= value.size(); ++i) {
            if (i < value.size()) texts.push_back(value.substr(0, i) + value.substr(i + 1));
            for (const char probe : probes) {
                texts.push_back(value.substr(0, i) + probe + value.substr(i));
                if (i < value.size()) texts.push_back(value.substr(0, i) + probe + value.substr(i + 1));
            }
        }
    }
    std::size_t plain = 0;
    for (std::size_t i = 0; i < PatternCount; ++i) {
        const auto text = ProtocolValidation::PatternText(static_cast<Pattern>(i));
        const Regex pattern(text);
        if (!pattern.IsPlain()) continue;
        ++plain;
        expectSameAnswers(pattern, Regex(grouped(text)), texts);
    }
    // Without this bound the loop could skip every pattern and the test would still pass.
    EXPECT_GE(plain, PatternCount / 2);
    // The identifiers every tool call checks.
    for (const auto id : {Pattern::PageIdForm, Pattern::RequestIdForm, Pattern::BrowserIdForm}) {
        EXPECT_TRUE(Regex(ProtocolValidation::PatternText(id)).IsPlain()) << ProtocolValidation::PatternText(id);
    }
}

} // namespace
} // namespace Tovra::Bridge::Protocol
