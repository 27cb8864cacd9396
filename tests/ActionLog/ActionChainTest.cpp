// The line format, the strict escaping and the chain over stored bytes.

#include "ActionLog/ActionChain.hpp"

#include "ActionLog/ActionLogCore.hpp"
#include "ActionLog/ActionLogTestSupport.hpp"
#include "ActionLog/ActionText.hpp"
#include "Platform/ManualClock.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::ActionLog {
namespace {

using Testing::MakeEntry;

// Checks the log's text layer from the bottom up: escaping, day and time text, the formatted line,
// splitting stored bytes into lines, and the hash chain over those lines. The chain rule runs
// through the tests: a line's prev is the SHA-256 hex of the stored bytes of the line before it,
// and a chain with nothing before it starts from 64 zeros, held here as Zeros. The chain tests
// build their lines by hand, so each breaks one rule at a time, while the line tests go through a
// real core on a manual clock.
const std::string Zeros(64, '0');

std::string escaped(std::string_view text) {
    std::string out;
    ActionText::AppendEscaped(out, text);
    return out;
}

TEST(ActionTextTest, EscapingIsPureAsciiWithUpperCaseUnitEscapes) {
    // Valid UTF-8 is decoded before it is escaped, so a character above U+FFFF becomes a surrogate
    // pair: F0 9F 98 80 is U+1F600 and comes out as D83D and DE00. A stray byte, a cut sequence
    // and an encoded surrogate each give one FFFD, the surrogate's three bytes together. The
    // control characters need an explicit length of 3, because a string_view made from a plain
    // literal would end at the NUL.
    const struct {
        std::string_view Text;
        std::string_view Escaped;
    } cases[] = {
        {"plain text 123", "plain text 123"},
        {"<name>", "\\u003Cname\\u003E"},
        {"\"&'+`", "\\u0022\\u0026\\u0027\\u002B\\u0060"},
        {"a\\b", "a\\\\b"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string_view("\x00\x1f\x7f", 3), "\\u0000\\u001F\\u007F"},
        {"caf\xC3\xA9", "caf\\u00E9"},
        {"\xE2\x80\xA8", "\\u2028"},
        {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
        {"a\xFF"
         "b",
         "a\\uFFFDb"},
        {"\xED\xA0\x80", "\\uFFFD"},
        {"\xC3", "\\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escaped(c.Text), c.Escaped) << c.Text;
    }
}

TEST(ActionTextTest, DaysParseOnlyInTheirExactForm) {
    EXPECT_TRUE(ActionText::ParseDay("2026-02-28"));
    EXPECT_TRUE(ActionText::ParseDay("2024-02-29"));
    // Shape and calendar both count: 2026 is no leap year, so its 29 February fails where 2024's
    // passes, and year 0000 fails although its digits are in the right form.
    for (const std::string_view bad :
         {"2026-2-28", "2026-02-29", "2026-02-28 ", "26-02-28", "2026/02/28", "0000-01-01"}) {
        EXPECT_FALSE(ActionText::ParseDay(bad)) << bad;
    }
    const auto at = ActionText::ParseUtcSeconds("2026-01-02T03:04:05Z");
    ASSERT_TRUE(at);
    EXPECT_EQ(ActionText::UtcSeconds(*at), "2026-01-02T03:04:05Z");
    // The parser takes whole seconds, so the milliseconds are added by hand to see the three-digit
    // fraction written.
    EXPECT_EQ(ActionText::UtcMillis(*at + std::chrono::milliseconds(678)), "2026-01-02T03:04:05.678Z");
    // Hour 24 is refused rather than carried into the next day, and a fraction is refused even
    // when it is zero.
    EXPECT_FALSE(ActionText::ParseUtcSeconds("2026-01-02T24:00:00Z"));
    EXPECT_FALSE(ActionText::ParseUtcSeconds("2026-01-02T03:04:05.000Z"));
}

TEST(ActionTextTest, TimesAreWrittenWithEveryFieldPadded) {
    using namespace std::chrono;
    const auto at = [](year_month_day date, milliseconds time) { return sys_days(date) + time; };
    // The last moment of a year would expose any rounding up, and the 1970 row has a single digit
    // in each time field, so a missing zero would show.
    const std::pair<Platform::Clock::UtcTime, std::string_view> times[] = {
        {at(2026y / 12 / 31, 23h + 59min + 59s + 999ms), "2026-12-31T23:59:59.999Z"},
        {at(2026y / 1 / 1, 0ms), "2026-01-01T00:00:00.000Z"},
        {at(1970y / 1 / 1, 5h + 6min + 7s + 8ms), "1970-01-01T05:06:07.008Z"},
    };
    for (const auto& [time, text] : times) {
        EXPECT_EQ(ActionText::UtcMillis(time), text);
        auto seconds = std::string(text);
        // Cuts the fraction out of the expected text and keeps the Z: of the 24 characters, four
        // go from position 19, so 23:59:59.999Z becomes 23:59:59Z. That also pins that seconds are
        // cut off, not rounded.
        EXPECT_EQ(ActionText::UtcSeconds(time), seconds.erase(seconds.size() - 5, 4));
    }
    // Years are padded to at least four digits, so 999 becomes 0999, while 10000 keeps all five.
    const std::pair<year_month_day, std::string_view> days[] = {
        {2026y / 3 / 4, "2026-03-04"}, {999y / 3 / 4, "0999-03-04"}, {10000y / 1 / 1, "10000-01-01"}};
    for (const auto& [day, text] : days) EXPECT_EQ(ActionText::DayText(sys_days(day)), text);
}

class ActionLineTest : public ::testing::Test {
protected:
    Bridge::Testing::TempFolder folder;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    // Declared last because its initializer uses the folder and the clock, and members are
    // initialized in the order of declaration.
    ActionLogCore core{folder / "actions", std::make_shared<DiskActionFiles>(DiskActionFiles::DefaultReadCap), clock};
};

TEST_F(ActionLineTest, FirstLineHasItsMembersInOrderAndOptionalOnesOnlyWhenPresent) {
    auto entry = MakeEntry(clock->UtcNow() + std::chrono::milliseconds(5));
    // A negative duration is written as 0, as the expected line below shows.
    entry.Ms = -5;
    EXPECT_EQ(core.Format(entry), R"({"v":1,"seq":1,"t":"2025-01-01T00:00:00.005Z","agent":"alice","default":false,)"
                                  R"("tool":"page_click","outcome":"ok","ms":0,"start":true,"prev":")" +
                                      Zeros + "\"}");

    // The same core formats again and still gives seq 1, start and a zero prev: Format shows what
    // the next line would be without moving the chain on.
    entry.Ms = 40;
    entry.IsDefault = true;
    entry.Agent = "<name>";
    entry.Browser = "<invalid>";
    entry.Page = "page_aaaaaaaaaaaaaaaa";
    entry.Site = "https://example.com";
    entry.Outcome = "PERMISSION_DENIED";
    EXPECT_EQ(core.Format(entry), R"({"v":1,"seq":1,"t":"2025-01-01T00:00:00.005Z","agent":"\u003Cname\u003E",)"
                                  R"("default":true,"tool":"page_click","browser":"\u003Cinvalid\u003E",)"
                                  R"("page":"page_aaaaaaaaaaaaaaaa","site":"https://example.com",)"
                                  R"("outcome":"PERMISSION_DENIED","ms":40,"start":true,"prev":")" +
                                      Zeros + "\"}");
}

TEST_F(ActionLineTest, TheNextLineCarriesTheHashOfTheEscapedBytes) {
    // Recover comes before the first write, as it settles where the chain goes on; in the empty
    // folder that is seq 1.
    core.Recover();
    auto entry = MakeEntry(clock->UtcNow());
    entry.Agent = "<name>";
    ASSERT_TRUE(core.Write(entry, 0));
    // Read back from the disk, so that the hash below is taken over the bytes really stored and
    // not over a second formatting of the entry.
    const auto lines = Testing::LinesOf(folder / "actions" / "2025-01-01.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\\u003Cname\\u003E"), std::string::npos);
    const auto next = core.Format(MakeEntry(clock->UtcNow()));
    // The start member marks the first line a core writes, so it is gone once one write has
    // succeeded.
    EXPECT_EQ(next.find("\"start\""), std::string::npos);
    EXPECT_NE(next.find("\"seq\":2,"), std::string::npos);
    // The hash covers the escaped text without its line feed. Hashing the unescaped agent name
    // would give another prev.
    EXPECT_TRUE(next.ends_with("\"prev\":\"" + ActionText::Sha256Hex(lines[0]) + "\"}"));
}

TEST(ActionChainTest, SplitKeepsEveryByteAndFlagsAFinalFragment) {
    EXPECT_TRUE(ActionChain::Split("").Items.empty());
    EXPECT_FALSE(ActionChain::Split("").EndsWithFragment);
    const auto whole = ActionChain::Split("a\r\nb\n");
    // The carriage return stays part of the line, because dropping a byte would change the hash
    // that the next line has to match.
    EXPECT_EQ(whole.Items, (std::vector<std::string>{"a\r", "b"}));
    EXPECT_FALSE(whole.EndsWithFragment);
    const auto torn = ActionChain::Split("line\n\npiece");
    // An empty line is an item of its own, and the bytes after the last line feed come last, with
    // the flag telling that they were never ended.
    EXPECT_EQ(torn.Items, (std::vector<std::string>{"line", "", "piece"}));
    EXPECT_TRUE(torn.EndsWithFragment);
}

TEST(ActionChainTest, ChainLinesNeedAWholeObjectWithSeqAndLowerCaseHexPrev) {
    const std::string prev = std::string(63, 'a') + "b";
    const auto head = [](const std::string& line) { return ActionChain::TryReadHead(line); };
    const auto good = head(R"({"seq":3,"prev":")" + prev + R"(","torn":true})");
    ASSERT_TRUE(good);
    // The expected head holds seq, prev, torn and broken in that order. A marker that is absent
    // reads as false.
    EXPECT_EQ(*good, (ChainHead{3, prev, true, false}));
    // A torn that is not a JSON true does not disqualify the line; it just does not count as set.
    EXPECT_FALSE(head(R"({"seq":3,"prev":")" + prev + R"(","torn":"yes"})")->Torn);
    // With a repeated member the last one wins, here 9.
    EXPECT_EQ(head(R"({"seq":1,"seq":9,"prev":")" + prev + R"("})")->Seq, 9);

    // Each line misses by one thing, among them spaces after the object, an array around it, a seq
    // of 0 or 1.0, 64 upper-case digits, 63 lower-case ones, nesting that goes too deep, and no
    // prev at all. Such a line is no link of the chain, and verification treats it as a fragment.
    const std::string notChain[] = {
        R"({"seq":3,"prev":")" + prev + R"("}  )",
        R"([{"seq":3,"prev":")" + prev + R"("}])",
        R"({"seq":0,"prev":")" + prev + R"("})",
        R"({"seq":1.0,"prev":")" + prev + R"("})",
        R"({"seq":"1","prev":")" + prev + R"("})",
        R"({"seq":1,"prev":")" + std::string(63, 'A') + R"(B"})",
        R"({"seq":1,"prev":")" + std::string(63, 'a') + R"("})",
        R"({"seq":1,"prev":")" + prev + R"(","x":[[[[1]]]]})",
        R"({"seq":1})",
        "{\"seq\":1,",
    };
    for (const auto& line : notChain) {
        EXPECT_FALSE(head(line)) << line;
    }
}

// A run of lines built by hand: line(seq, prev, extra members).
std::string line(std::int64_t seq, const std::string& prev, const std::string& extra = "") {
    // The extra members go between seq and prev, so a non-empty extra has to begin with a comma.
    return R"({"v":1,"seq":)" + std::to_string(seq) + extra + R"(,"prev":")" + prev + "\"}";
}

TEST(ActionChainTest, VerificationFindsTheFirstBrokenLink) {
    const auto l1 = line(1, Zeros);
    const auto l2 = line(2, ActionText::Sha256Hex(l1));
    const auto l3 = line(3, ActionText::Sha256Hex(l2));
    // Skips the fragment: it keeps seq 3 and the hash of l2, as if the cut line had never been
    // there.
    const auto tornAfterFragment = line(3, ActionText::Sha256Hex(l2), R"(,"torn":true)");
    // A broken line may take any seq, but its prev has to be zeros; the line after it then chains
    // on from 900 as usual.
    const auto broken = line(900, Zeros, R"(,"broken":true)");
    const auto afterBroken = line(901, ActionText::Sha256Hex(broken));
    // The prev is right and just the seq is off, 4 after 2, so the seq rule is tested on its own.
    const auto wrongSeq = line(4, ActionText::Sha256Hex(l2));
    const auto brokenWithPrev = line(9, ActionText::Sha256Hex(l2), R"(,"broken":true)");

    // The number in a failure is a zero-based index into Lines. A changed line still links to the
    // one before it, so the fault shows at its successor, index 2. With a line removed, both seq
    // and prev are wrong and prev is reported. A fragment without a marker after it is reported at
    // the fragment's own index.
    const struct {
        const char* Name;
        std::vector<std::string> Lines;
        // The prev expected of the first line, when given: Zeros matches l1, while 64 f's fail at
        // index 0.
        std::optional<std::string> Anchor;
        std::optional<ChainFailure> Expected;
    } cases[] = {
        {"empty", {}, std::nullopt, std::nullopt},
        {"fragments only", {"half", "{}"}, std::nullopt, std::nullopt},
        {"three chained", {l1, l2, l3}, std::nullopt, std::nullopt},
        {"anchor matches", {l1, l2, l3}, Zeros, std::nullopt},
        {"anchor differs",
         {l1, l2, l3},
         std::string(64, 'f'),
         ChainFailure{"prev is not the hash of the line before", 0}},
        {"a line removed", {l1, l3}, std::nullopt, ChainFailure{"prev is not the hash of the line before", 1}},
        {"a line changed",
         {l1, line(2, ActionText::Sha256Hex(l1), R"(,"x":1)"), l3},
         std::nullopt,
         ChainFailure{"prev is not the hash of the line before", 2}},
        {"fragment then torn", {l1, l2, "{\"seq\":3,\"pr", tornAfterFragment}, std::nullopt, std::nullopt},
        {"fragment then plain",
         {l1, l2, "{\"seq\":3,\"pr", l3},
         std::nullopt,
         ChainFailure{"a fragment is not followed by a torn or broken line", 2}},
        {"fragment at the end", {l1, l2, "{\"seq\":3"}, std::nullopt, std::nullopt},
        {"broken restarts", {l1, l2, broken, afterBroken}, std::nullopt, std::nullopt},
        {"broken with a prev",
         {l1, l2, brokenWithPrev},
         std::nullopt,
         ChainFailure{"a broken line's prev is not 64 zeros", 2}},
        {"seq jumps", {l1, l2, wrongSeq}, std::nullopt, ChainFailure{"seq does not rise by 1", 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ActionChain::VerifyOrCancel(c.Lines, c.Anchor), c.Expected) << c.Name;
    }
}

TEST(ActionChainTest, VerificationStopsWhenCancelled) {
    std::stop_source source;
    // Stopped before the call, so the check has to notice the request even with a single line to
    // look at.
    source.request_stop();
    const std::vector<std::string> lines{line(1, Zeros)};
    try {
        ActionChain::VerifyOrCancel(lines, std::nullopt, source.get_token());
        // Records the failure without throwing, so it does not land in the handler below, which
        // wants the cancellation as an exception pointer.
        ADD_FAILURE() << "not cancelled";
    } catch (...) {
        EXPECT_TRUE(Async::IsCancelled(std::current_exception()));
    }
}

} // namespace
} // namespace Tovra::Bridge::ActionLog
