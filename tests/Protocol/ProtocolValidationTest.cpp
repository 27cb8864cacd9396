#include <gtest/gtest.h>

#include "Protocol/ProtocolJson.hpp"
#include "Protocol/ProtocolValidation.hpp"
#include "support/ProtocolTestSupport.hpp"

namespace Tovra::Bridge::Protocol {
namespace {

using Testing::Violation;

// Each call returns a fresh page that breaks no rule, so a test can change one member and know
// that the reported violation comes from it.
Page ValidPage() {
    return Page{"page_abcdefghijklmnop", 1,    0,    "https://example.test/", "title", true,
                PageStatus::Complete,    true, false};
}

TEST(Validation, NullAndTypesWithoutRules) {
    // A null pointer is itself a violation, whereas a value of a type without rules, such as 42,
    // gives no violation.
    EXPECT_EQ(ProtocolValidation::FirstViolation(nullptr), "null value");
    EXPECT_FALSE(ProtocolValidation::FirstViolation(42));
    EXPECT_FALSE(ProtocolValidation::FirstViolation(Accept{}));
    EXPECT_FALSE(ProtocolValidation::FirstViolation(IMessage{Ping{}}));
}

TEST(Validation, LengthsCountUtf16UnitsAndComeBeforePatterns) {
    auto page = ValidPage();
    page.Title = std::string(256, 't');
    EXPECT_EQ(Violation(page), "<none>");
    // 254 + 2 = 256 units, exactly the limit, although the string holds 255 characters and 258
    // bytes. Counting bytes would refuse it, and counting characters would let the next step
    // through.
    page.Title = std::string(254, 't') + "\xF0\x9F\x98\x80"; // one character above U+FFFF counts two
    EXPECT_EQ(Violation(page), "<none>");
    page.Title += "t";
    EXPECT_EQ(Violation(page), "title longer than 256");

    auto error = TovraError{ErrorCode::InternalError, std::string(1024, 'm'), false};
    EXPECT_EQ(Violation(error), "<none>");
    error.Message += "m";
    EXPECT_EQ(Violation(error), "message longer than 1024");
    error.Message = "m";
    error.SuggestedAction = std::string(65, 's');
    EXPECT_EQ(Violation(error), "suggestedAction longer than 64");
    error.SuggestedAction.reset();
    error.Dialog = DialogInfo{DialogType::Alert, std::string(1001, 'd')};
    EXPECT_EQ(Violation(error), "message longer than 1000"); // nested: no prefix
}

TEST(Validation, FirstViolationFollowsTheListedOrderNotMemberOrder) {
    auto page = ValidPage();
    page.PageId = "page_ABCDEFGHIJKLMNOP";
    page.Url = std::string(3000, 'u');
    EXPECT_EQ(Violation(page), R"(pageId does not match ^page_[a-z2-7]{16}\z)");

    BrowserMetadata meta{"Chromium", std::string(40, 'v'), std::string(200, 'p')};
    // extensionVersion stands before profileName in the record and is 40 characters long, yet
    // profileName is what gets reported, so the order of the checks must not be derived from the
    // order of the members.
    EXPECT_EQ(Violation(meta), "profileName longer than 128");

    RegisterBrowser reg{BrowserMetadata{std::string(65, 'b'), "1"}, {}};
    // Three levels are broken at once: the metadata, the item count and each page. Repairing them
    // one by one shows the order: metadata first, then the count, then the pages.
    reg.Pages.assign(1001, page);
    EXPECT_EQ(Violation(reg), "browserName longer than 64");
    reg.Metadata.BrowserName = "b";
    EXPECT_EQ(Violation(reg), "pages has more than 1000 items");
    // Dropping one item brings the count down to the limit of 1000. The remaining items are still
    // the broken page, so index 0 is replaced to make the search pass a valid page before it meets
    // the fault at index 1.
    reg.Pages.resize(1000, ValidPage());
    reg.Pages[0] = ValidPage();
    reg.Pages[1] = page;
    EXPECT_EQ(Violation(reg), R"(pageId does not match ^page_[a-z2-7]{16}\z)");
}

TEST(Validation, SafeIntegerRange) {
    auto page = ValidPage();
    for (std::int64_t ok : {9007199254740991LL, -9007199254740991LL, -5LL}) {
        page.WindowId = ok;
        EXPECT_EQ(Violation(page), "<none>") << ok;
    }
    page.WindowId = 9007199254740992LL;
    EXPECT_EQ(Violation(page), "windowId outside the safe integer range");
    // windowId is put back in range first; otherwise two members would be broken and the test
    // would not isolate index.
    page.WindowId = 1;
    page.Index = -9007199254740992LL;
    EXPECT_EQ(Violation(page), "index outside the safe integer range");
}

TEST(Validation, HandshakePatterns) {
    struct Row {
        std::string Nonce;
        bool Ok;
    };
    // The last character decides whether 22 characters are canonical: w is 48, binary 110000, with
    // its low four bits zero, while B is 1. Padding with = and the + of ordinary base64 are
    // outside the URL alphabet.
    const Row rows[] = {{"AAAAAAAAAAAAAAAAAAAAAA", true},    {"_-_-_-_-_-_-_-_-_-_-_w", true},
                        {"AAAAAAAAAAAAAAAAAAAAAB", false},   {"AAAAAAAAAAAAAAAAAAAA==", false},
                        {"AAAAAAAAAAAAAAAAAAAAAA\n", false}, {"AAAAAAAAAAAAAAAAAAAA+A", false}};
    for (const auto& row : rows) {
        Hello hello{1, "chrome-abcdefgh", "1", row.Nonce};
        EXPECT_EQ(Violation(hello) == "<none>", row.Ok) << row.Nonce;
    }
    EXPECT_EQ(Violation(Hello{1, "chrome-abcdefgh", "1", "AAAAAAAAAAAAAAAAAAAAAB"}),
              R"(extNonce does not match ^[A-Za-z0-9_-]{21}[AQgw]\z)");
    EXPECT_EQ(Violation(Auth{std::string(64, 'A')}), R"(extProof does not match ^[0-9a-f]{64}\z)");
    EXPECT_EQ(Violation(Ready{"1.2.3.4"}), R"(bridgeVersion does not match ^[0-9]{1,4}\.[0-9]{1,4}\.[0-9]{1,4}\z)");
    // A part with five digits must fail with the same text as a version with four parts, so the
    // two results are compared directly.
    EXPECT_EQ(Violation(Ready{"12345.1.1"}), Violation(Ready{"1.2.3.4"}));
    // HELLO versions outside 1..19 pass validation; the session refuses them later.
    EXPECT_EQ(Violation(Hello{20, "chrome-abcdefgh", "1", "AAAAAAAAAAAAAAAAAAAAAA"}), "<none>");
}

TEST(Validation, PatternsWorkOnCodePointsAndRefuseBadUtf8) {
    EXPECT_TRUE(ProtocolValidation::Matches(Pattern::NonEmptyForm, "\xF0\x9F\x98\x80"));
    // The length is passed explicitly because a plain literal would end at the zero byte and look
    // empty. A zero character counts as content for this form.
    EXPECT_TRUE(ProtocolValidation::Matches(Pattern::NonEmptyForm, std::string_view("\0", 1)));
    EXPECT_FALSE(ProtocolValidation::Matches(Pattern::NonEmptyForm, ""));
    EXPECT_FALSE(ProtocolValidation::Matches(Pattern::NonEmptyForm, "\xC3"));
    // The bytes are U+3000, tab, space and U+FEFF; all four count as blank, so nothing visible
    // remains. One x after U+3000 is enough to pass.
    EXPECT_FALSE(ProtocolValidation::Matches(Pattern::NotBlankForm, "\xE3\x80\x80\t \xEF\xBB\xBF"));
    EXPECT_TRUE(ProtocolValidation::Matches(Pattern::NotBlankForm, "\xE3\x80\x80x"));
    EXPECT_TRUE(ProtocolValidation::Matches(Pattern::GroupTitleForm, "Tovra \xC2\xB7 agent_1"));
    // The separator must be the middle dot U+00B7; an ASCII full stop in its place is refused.
    EXPECT_FALSE(ProtocolValidation::Matches(Pattern::GroupTitleForm, "Tovra . agent_1"));
    EXPECT_TRUE(ProtocolValidation::Matches(Pattern::HeaderNameForm, "X-It's"));
    // Upload paths are absolute POSIX paths here.
    EXPECT_EQ(ProtocolValidation::PatternText(Pattern::LongPathForm), R"(^/[^\u0000-\u001f\u007f]+\z)");
    EXPECT_TRUE(ProtocolValidation::Matches(Pattern::LongPathForm, "/home/u/Uploads/a b.png"));
    EXPECT_FALSE(ProtocolValidation::Matches(Pattern::LongPathForm, "relative/a.png"));
    EXPECT_FALSE(ProtocolValidation::Matches(Pattern::LongPathForm, "/a\nb"));
    // The port is limited by value and not just by digit count: 65535 is the last one accepted,
    // while 65536 and 0 fail.
    EXPECT_TRUE(ProtocolValidation::Matches(Pattern::LocalMcpUrlForm, "http://127.0.0.1:65535/mcp"));
    EXPECT_FALSE(ProtocolValidation::Matches(Pattern::LocalMcpUrlForm, "http://127.0.0.1:65536/mcp"));
    EXPECT_FALSE(ProtocolValidation::Matches(Pattern::LocalMcpUrlForm, "http://127.0.0.1:0/mcp"));
}

} // namespace
} // namespace Tovra::Bridge::Protocol
