/*
 * Records for the console, network, downloads, emulation, site tools, human requests and page
 * evaluation are checked from single members up to the wire. Many tests build a record, pass it to
 * Violation and compare the text of the first broken rule, or a none marker for a record that
 * passes. The wire tests show the same rules at work in both directions: Parse turns a violation
 * into an Invalid result, and Serialize refuses to send. The last tests compare the version, reply
 * and action tables for these commands. Exact texts and the order of checks are part of what is
 * pinned.
 */
#include <gtest/gtest.h>

#include "Protocol/JsonError.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Protocol/ProtocolValidation.hpp"
#include "support/ProtocolTestSupport.hpp"

#include <functional>
#include <string>
#include <vector>

namespace Tovra::Bridge::Protocol {
namespace {

using Testing::kEmoji;
using Testing::kPage;
using Testing::kReq;
using Testing::kUnsafe;
using Testing::Violation;

// Fits the reference pattern of eight characters from a-z and 2-7, a dot and one to nine digits,
// with the digits at their maximum. One more digit would be refused.
const std::string kRef = "abcdefgh.123456789";

// Builds texts of an exact length for the bound checks. The callers pass ASCII characters, so n is
// at once the number of bytes and of UTF-16 units.
std::string Chars(std::size_t n, char c = 'x') { return std::string(n, c); }

// The reason of an Invalid parse, or a description of what came out instead.
std::string InvalidReason(std::string_view text) {
    // Both outcomes come back as text, so a message that parses by mistake shows its result in the
    // failed comparison and cannot be taken for a reason.
    const auto r = ProtocolJson::Parse(text);
    if (const auto* invalid = r.AsInvalid()) return invalid->Reason;
    return "not invalid: " + ToString(r);
}

// Valid starting points; each case breaks what it is about.
ConsoleMessage ValidConsoleMessage() { return {ConsoleLevel::Log, ConsoleSource::Console, "hello", 0}; }
// These builders leave the optional members unset and return a new value on each call, so a case
// may spoil its own copy without touching the others.
NetworkRequestSummary ValidSummary() { return {kRef, NetworkEntryKind::Request, "https://x.test/", 0}; }
// The two trailing zeros are receivedBytes and startedAt. TotalBytes stays unset, which is not the
// same as 0: a present 0 is refused.
DownloadInfo ValidDownload() { return {kRef, "https://x.test/f.zip", "f.zip", DownloadState::InProgress, 0, 0}; }
RuleState ValidRuleState() { return {"*://ads.test/*", RuleAction::Block, 0}; }

// Check is a function and not a finished string, so the record of a case, in some cases over a
// million characters long, is built when its turn comes and freed afterwards.
struct Case {
    const char* Name;
    std::function<std::string()> Check;
    const char* Expect;
};

void RunCases(const std::vector<Case>& cases) {
    // Check returns a std::string, so the comparison goes by content although Expect is a char
    // pointer. EXPECT lets the remaining cases run after a failure.
    for (const auto& c : cases) EXPECT_EQ(c.Check(), c.Expect) << c.Name;
}

// Cases sit mostly on a bound or one step past it, so turning an inclusive comparison into a
// strict one, or moving a bound by one, breaks a row here.
TEST(DevToolsChecks, BoundsAreInclusiveAndLengthsCountUtf16Units) {
    RunCases({
        {"limit 1",
         [] {
             // The third member is the limit. 1 and 500 pass while 0 and 501 fail, so the range
             // runs from 1 to 500 with both ends in it.
             return Violation(CmdConsole{kReq, kPage, 1});
         },
         "<none>"},
        {"limit 500",
         [] {
             return Violation(CmdConsole{kReq, kPage, 500});
         },
         "<none>"},
        {"limit 0",
         [] {
             return Violation(CmdConsole{kReq, kPage, 0});
         },
         "limit below 1"},
        {"limit 501",
         [] {
             // The upper side is tried on CmdNetworkList, whose limit has the same ceiling of 500
             // as CmdConsole.
             return Violation(CmdNetworkList{kReq, kPage, 501});
         },
         "limit above 500"},
        {"console url is capped at 2000, not 2048",
         [] {
             auto m = ValidConsoleMessage();
             m.Url = Chars(2001);
             return Violation(m);
         },
         "url longer than 2000"},
        {"body of 100000 units with a non-BMP character",
         [] {
             // A character outside the BMP takes two UTF-16 units, so 99998 + 2 lands exactly on
             // 100000. Counting UTF-8 bytes would give 100002 for the same text and refuse it.
             NetworkRequestResult r{kReq, ValidSummary(), {}, {}, false, Chars(99998) + kEmoji};
             return Violation(r);
         },
         "<none>"},
        {"body one unit over",
         [] {
             // Now the units add up to 100001. Counting code points would give 100000 and let the
             // text through, so the two body cases together leave UTF-16 units as the measure.
             NetworkRequestResult r{kReq, ValidSummary(), {}, {}, false, Chars(99999) + kEmoji};
             return Violation(r);
         },
         "body longer than 100000"},
        {"summary status 999",
         [] {
             // A summary takes a status from 0 to 999, wider than the ceiling of 599 for a mock
             // rule further down. The two bounds must not be merged.
             auto s = ValidSummary();
             s.Status = 999;
             return Violation(s);
         },
         "<none>"},
        {"summary status 1000",
         [] {
             auto s = ValidSummary();
             s.Status = 1000;
             return Violation(s);
         },
         "status above 999"},
        {"summary status -1",
         [] {
             auto s = ValidSummary();
             s.Status = -1;
             return Violation(s);
         },
         "status below 0"},
        {"site tool timeout 999",
         [] {
             // Site tool timeouts have a floor of 1000, whereas a human request below accepts 0.
             // Both reach 30000, but they share no common range.
             return Violation(CmdCallSiteTool{kReq, kPage, "t", "{}", 999});
         },
         "timeoutMs below 1000"},
        {"site tool timeout 30000",
         [] {
             return Violation(CmdCallSiteTool{kReq, kPage, "t", "{}", 30000});
         },
         "<none>"},
        {"inputJson 65537",
         [] {
             return Violation(CmdCallSiteTool{kReq, kPage, "t", Chars(65537), 1000});
         },
         "inputJson longer than 65536"},
        {"human timeout 0",
         [] {
             return Violation(CmdRequestHuman{kReq, kPage, "solve it", 0});
         },
         "<none>"},
        {"human timeout 30001",
         [] {
             return Violation(CmdRequestHuman{kReq, kPage, "solve it", 30001});
         },
         "timeoutMs above 30000"},
        {"condition timeout 20001",
         [] {
             return Violation(CmdWaitCondition{kReq, kPage, "() => 1", 20001});
         },
         "timeoutMs above 20000"},
        {"condition elapsed is capped at 60000",
         [] {
             // The result may report up to 60000 although the command asks for 20000 at most, so
             // the bound on elapsed time cannot be copied from the timeout.
             return Violation(ConditionResult{kReq, true, 60001, ""});
         },
         "elapsedMs above 60000"},
        {"download elapsed 60000",
         [] {
             return Violation(DownloadWaitResult{kReq, "abcdefgh", false, 60000});
         },
         "<none>"},
        {"totalBytes 0",
         [] {
             auto d = ValidDownload();
             d.TotalBytes = 0;
             return Violation(d);
         },
         "totalBytes below 1"},
        {"suggestedFilename 256",
         [] {
             auto d = ValidDownload();
             d.SuggestedFilename = Chars(256);
             return Violation(d);
         },
         "suggestedFilename longer than 255"},
        {"deviceScalePercent 49", [] { return Violation(Emulation{.DeviceScalePercent = 49}); },
         "deviceScalePercent below 50"},
        {"deviceScalePercent 400", [] { return Violation(Emulation{.DeviceScalePercent = 400}); }, "<none>"},
        {"latitude -90000001",
         [] {
             // latitudeE6 counts millionths of a degree, so -90000001 means -90.000001 degrees,
             // one step past the pole. Longitude works the same way against 180.
             return Violation(EmulatedGeolocation{-90000001, 0});
         },
         "latitudeE6 below -90000000"},
        {"longitude 180000001",
         [] {
             return Violation(EmulatedGeolocation{0, 180000001});
         },
         "longitudeE6 above 180000000"},
        {"accuracy 100001",
         [] {
             return Violation(EmulatedGeolocation{0, 0, 100001});
         },
         "accuracyMeters above 100000"},
        {"viewport 200x4000",
         [] {
             return Violation(OverridesViewport{200, 4000});
         },
         "<none>"},
        {"downloadKbps 0", [] { return Violation(NetworkConditions{.DownloadKbps = 0}); }, "downloadKbps below 1"},
        {"only offline false", [] { return Violation(NetworkConditions{.Offline = false}); }, "<none>"},
        {"mock status 600",
         [] {
             // Aggregate initialisation goes by position: the empty braces skip the headers so
             // that 600 reaches the status. Reordering the record's members would break such cases
             // or change what they test.
             return Violation(NetworkRule{"*", RuleAction::Mock, {}, 600});
         },
         "status above 599"},
        {"body of 1000000 code units",
         [] {
             return Violation(NetworkRule{"*", RuleAction::Mock, {}, {}, Chars(1000000)});
         },
         "<none>"},
        {"body of 1000001 code units",
         [] {
             return Violation(NetworkRule{"*", RuleAction::Mock, {}, {}, Chars(1000001)});
         },
         "body longer than 1000000"},
        {"header value 4097",
         [] {
             return Violation(RuleHeader{"X-A", Chars(4097)});
         },
         "value longer than 4096"},
        {"hits may be any safe count",
         [] {
             // 9007199254740991 is 2 to the power 53, less 1, the largest integer in the safe
             // range of a JavaScript number. hits has no tighter ceiling, so this value has to
             // pass.
             auto s = ValidRuleState();
             s.Hits = 9007199254740991;
             return Violation(s);
         },
         "<none>"},
    });
}

// Members with a pattern and no length rule answer with the pattern text whatever their length.
TEST(DevToolsChecks, PatternOnlyMembersNeverReportALength) {
    // For members without a length rule the repeat count inside the pattern, such as {1,512}, sets
    // the length. An over-long text, an empty one and one with a bad character therefore share one
    // message, and a caller cannot tell them apart by it.
    RunCases({
        {"userAgent of 512", [] { return Violation(Emulation{.UserAgent = Chars(512, '~')}); }, "<none>"},
        {"userAgent of 513", [] { return Violation(Emulation{.UserAgent = Chars(513)}); },
         R"(userAgent does not match ^[ -~]{1,512}\z)"},
        {"empty userAgent", [] { return Violation(Emulation{.UserAgent = ""}); },
         R"(userAgent does not match ^[ -~]{1,512}\z)"},
        {"acceptLanguage of 201", [] { return Violation(Emulation{.AcceptLanguage = Chars(201, 'a')}); },
         R"(acceptLanguage does not match ^[A-Za-z0-9,* -]{1,200}\z)"},
        {"header name of 101",
         [] {
             // 101 letters that are each legal in a header name, so the count inside the pattern
             // is what fails.
             return Violation(RuleHeader{Chars(101, 'a'), ""});
         },
         R"(name does not match ^[!#$%&'*+.^_`|~0-9A-Za-z-]{1,100}\z)"},
        {"urlPattern of 1025",
         [] {
             return Violation(NetworkRule{Chars(1025, '*'), RuleAction::Block});
         },
         R"(urlPattern does not match ^[!-~]{1,1024}\z)"},
        {"urlPattern with a space",
         [] {
             // The class runs from ! to ~ and the space lies just below !, so a single space is
             // enough to refuse the text.
             return Violation(RuleState{"https://a.test/ *", RuleAction::Block, 0});
         },
         R"(urlPattern does not match ^[!-~]{1,1024}\z)"},
        {"recordingId of 9",
         [] {
             // Eight legal characters and a ninth: a recording id has a fixed length, not a
             // maximum.
             return Violation(CmdNetworkRecord{kReq, kPage, false, "abcdefgha"});
         },
         R"(recordingId does not match ^[a-z2-7]{8}\z)"},
        {"danger of 65 letters",
         [] {
             auto d = ValidDownload();
             d.Danger = Chars(65, 'a');
             return Violation(d);
         },
         R"(danger does not match ^[A-Za-z]{1,64}\z)"},
        {"error with a lower-case letter",
         [] {
             // The class holds capitals and the underscore alone, so the lower-case tail is
             // refused although the first part fits.
             auto d = ValidDownload();
             d.Error = "NETWORK_failed";
             return Violation(d);
         },
         R"(error does not match ^[A-Z_]{1,64}\z)"},
        {"locale of one letter", [] { return Violation(Emulation{.Locale = "v"}); },
         R"(locale does not match ^[A-Za-z]{2,3}([-_][A-Za-z0-9]{2,8}){0,4}\z)"},
        {"locale en_US", [] { return Violation(Emulation{.Locale = "en_US"}); }, "<none>"},
        // Where a member has both, the length comes first, even for text the pattern would refuse too.
        {"timezone of 65", [] { return Violation(Emulation{.Timezone = Chars(65, '/')}); }, "timezone longer than 64"},
        {"timezone of four segments", [] { return Violation(Emulation{.Timezone = "A/b/c/d"}); },
         R"(timezone does not match ^[A-Za-z][A-Za-z0-9_+-]*(/[A-Za-z0-9_+-]+){0,2}\z)"},
        {"timezone Asia/Ho_Chi_Minh", [] { return Violation(Emulation{.Timezone = "Asia/Ho_Chi_Minh"}); }, "<none>"},
        {"bodyBase64 of 1333337",
         [] {
             // 1333336 is the Base64 length of 1000000 bytes: 333334 groups, the last one padded,
             // at four characters each. The text consists of legal characters, so its length is
             // the single fault.
             return Violation(NetworkRule{"*", RuleAction::Mock, {}, {}, {}, Chars(1333337, 'A')});
         },
         "bodyBase64 longer than 1333336"},
        {"bodyBase64 that does not decode still matches",
         [] {
             // Three characters are no whole Base64 group, yet the pattern looks at the alphabet
             // and the place of the padding, not at divisibility by four. Code that decodes the
             // body must expect failure even after this check has passed.
             return Violation(NetworkRule{"*", RuleAction::Mock, {}, {}, {}, "abc"});
         },
         "<none>"},
        {"empty bodyBase64",
         [] {
             // The star in the pattern admits the empty text, so a body that is present and empty
             // is legal.
             return Violation(NetworkRule{"*", RuleAction::Mock, {}, {}, {}, ""});
         },
         "<none>"},
        {"padding inside bodyBase64",
         [] {
             // Up to two = signs may close the text; a letter after one breaks the match.
             return Violation(NetworkRule{"*", RuleAction::Mock, {}, {}, {}, "ab=c"});
         },
         R"(bodyBase64 does not match ^[A-Za-z0-9+/]*={0,2}\z)"},
        {"header value with a tab",
         [] {
             // The class names the tab beside the range from space to ~. A line feed is in
             // neither, which is why the next case fails.
             return Violation(RuleHeader{"X-A", "a\tb"});
         },
         "<none>"},
        {"header value with a line feed",
         [] {
             return Violation(RuleHeader{"X-A", "a\nb"});
         },
         R"(value does not match ^[\t -~]*\z)"},
        {"empty site tool name",
         [] {
             return Violation(SiteTool{"", ""});
         },
         R"(name does not match ^[\s\S]+\z)"},
        {"site tool name of spaces and a line break",
         [] {
             // One character of whatever sort is enough for a name, so blanks alone pass. The
             // texts of CmdEvaluate and CmdRequestHuman follow a stricter rule, tested below.
             return Violation(SiteTool{" \n ", ""});
         },
         "<none>"},
        {"site tool name of 129",
         [] {
             // This pattern has no upper count, so a separate length rule supplies the 128 and its
             // own message.
             return Violation(SiteTool{Chars(129), ""});
         },
         "name longer than 128"},
        {"watch id of 7",
         [] {
             return Violation(DownloadsResult{kReq, "abcdefg", {}});
         },
         R"(watchId does not match ^[a-z2-7]{8}\z)"},
    });
}

TEST(DevToolsChecks, NonBlankTextsAndElementReferences) {
    // Leading white space, one character that is not white space, then anything. The set is
    // spelled out as code points instead of \s, whose meaning varies between regex engines; both
    // brackets must list the same set, or some characters would belong to neither part or both.
    const std::string pattern =
        R"(^[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]*)"
        R"([^\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff][\s\S]*\z)";
    const std::string blank = " \t\r\n\xC2\xA0\xE3\x80\x80\xEF\xBB\xBF"; // includes U+00A0, U+3000, U+FEFF
    EXPECT_EQ(Violation(CmdEvaluate{kReq, kPage, blank}), "function does not match " + pattern);
    EXPECT_EQ(Violation(CmdRequestHuman{kReq, kPage, blank, 0}), "reason does not match " + pattern);
    // One visible character is enough, with white space allowed on both sides of it.
    EXPECT_EQ(Violation(CmdEvaluate{kReq, kPage, blank + "x" + blank}), "<none>");
    EXPECT_EQ(Violation(CmdWaitCondition{kReq, kPage, "\xE1\xA0\x8E", 0}), "<none>"); // U+180E is not white space here
    // Length first: a blank text over the bound reports its length.
    EXPECT_EQ(Violation(CmdEvaluate{kReq, kPage, Chars(20001, ' ')}), "function longer than 20000");
    EXPECT_EQ(Violation(CmdEvaluate{kReq, kPage, Chars(20000, 'x')}), "<none>");
    // reason has its own ceiling of 1000 and keeps the same order: 1001 spaces are both blank and
    // too long, and the length is what comes back.
    EXPECT_EQ(Violation(CmdRequestHuman{kReq, kPage, Chars(1001, ' '), 0}), "reason longer than 1000");

    // A1 and A999999 are the smallest and largest references the pattern admits: A, a digit from 1
    // to 9, then up to five more digits.
    auto eval = CmdEvaluate{kReq, kPage, "(a) => a.id", {}, std::vector<std::string>{"A1", "A999999"}};
    EXPECT_EQ(Violation(eval), "<none>"); // args without snapshotId pass the record's checks
    // One fault each: a zero, seven digits, a leading zero, a small letter. The valid A1 ahead of
    // them shows that later items are looked at too, and args[] names the list without giving an
    // index.
    for (const char* bad : {"A0", "A1000000", "A01", "a1"}) {
        eval.Args = std::vector<std::string>{"A1", bad};
        EXPECT_EQ(Violation(eval), R"(args[] does not match ^A[1-9][0-9]{0,5}\z)") << bad;
    }
    // Eleven valid items, so the count alone is at fault.
    eval.Args = std::vector<std::string>(11, "A1");
    EXPECT_EQ(Violation(eval), "args has more than 10 items");
    // An empty list is present but holds nothing to refuse, and there is no minimum count.
    eval.Args = std::vector<std::string>{};
    EXPECT_EQ(Violation(eval), "<none>");
}

TEST(DevToolsChecks, SafeRangeComesBeforeTheBounds) {
    // kUnsafe and its negative break the range check and often the member's own bound as well. The
    // range message must win, so limit reports neither "above 500" nor "below 1".
    RunCases({
        {"limit",
         [] {
             return Violation(CmdConsole{kReq, kPage, kUnsafe});
         },
         "limit outside the safe integer range"},
        {"limit below",
         [] {
             return Violation(CmdNetworkList{kReq, kPage, -kUnsafe});
         },
         "limit outside the safe integer range"},
        {"site tool timeout",
         [] {
             return Violation(CmdCallSiteTool{kReq, kPage, "t", "{}", -kUnsafe});
         },
         "timeoutMs outside the safe integer range"},
        {"latitude",
         [] {
             return Violation(EmulatedGeolocation{kUnsafe, 0});
         },
         "latitudeE6 outside the safe integer range"},
        {"hits",
         [] {
             auto s = ValidRuleState();
             s.Hits = kUnsafe;
             return Violation(s);
         },
         "hits outside the safe integer range"},
        {"dropped",
         [] {
             return Violation(ConsoleResult{kReq, {}, kUnsafe});
         },
         "dropped outside the safe integer range"},
        {"since",
         [] {
             return Violation(NetworkRecordResult{kReq, true, {}, kUnsafe});
         },
         "since outside the safe integer range"},
    });
}

TEST(DevToolsChecks, EnumListsAreOnlyCounted) {
    // Five copies of one level pass because repeats are ignored; a sixth item breaks the count
    // even though its value is valid.
    CmdConsole console{kReq, kPage, 100, std::vector<ConsoleLevel>(5, ConsoleLevel::Error)};
    EXPECT_EQ(Violation(console), "<none>"); // repeated levels pass
    console.Levels->push_back(ConsoleLevel::Error);
    EXPECT_EQ(Violation(console), "levels has more than 5 items");
    console.Levels = std::vector<ConsoleLevel>{};
    EXPECT_EQ(Violation(console), "<none>");

    OverridesResult overrides{kReq, {}, {}};
    // Nine is the ceiling for unknown. The part pushed next is a valid one and differs from the
    // rest, so the count is the single fault.
    overrides.Unknown = std::vector<OverridePart>(9, OverridePart::Rules);
    EXPECT_EQ(Violation(overrides), "<none>");
    overrides.Unknown->push_back(OverridePart::Viewport);
    EXPECT_EQ(Violation(overrides), "unknown has more than 9 items");

    // The checks never look at the items; the writer still refuses a value outside the enumeration.
    console.Levels = std::vector<ConsoleLevel>{static_cast<ConsoleLevel>(9)};
    EXPECT_EQ(Violation(console), "<none>");
    try {
        // This JsonError comes from writing an item. It is a different type from the
        // InvalidOperationError that a broken rule raises in RefusesToSendABrokenCommand, so
        // callers of Serialize have two kinds of failure to expect.
        ProtocolJson::Serialize(console);
        FAIL() << "expected the converter to refuse";
    } catch (const JsonError& e) {
        EXPECT_STREQ(e.what(), "undefined ConsoleLevel");
    }
}

// Each record carries two faults; the listed order of checks decides which one is reported.
TEST(DevToolsChecks, TwoFaultsPinTheOrder) {
    // The order of checks is not the order of the members. CmdNetworkList takes limit ahead of
    // after, and OverridesResult takes rules ahead of viewport, yet in both the later member is
    // reported first. Moving a check changes the message even though the set of accepted records
    // stays the same.
    RunCases({
        {"after before limit",
         [] {
             // The capitals are outside a-z and 2-7, and the limit of 0 is below 1; after is
             // reported although it is the later initialiser.
             return Violation(CmdNetworkList{kReq, kPage, 0, "ABCDEFGH.1"});
         },
         R"(after does not match ^[a-z2-7]{8}\.[0-9]{1,9}\z)"},
        {"recordingId before requests",
         [] {
             // recordingId is the last initialiser and the 501 summaries are one too many, but the
             // id is looked at first.
             NetworkListResult r{kReq, true, std::vector<NetworkRequestSummary>(501, ValidSummary()), 0, "abc"};
             return Violation(r);
         },
         R"(recordingId does not match ^[a-z2-7]{8}\z)"},
        {"requestRef before url",
         [] {
             auto s = ValidSummary();
             s.RequestRef = "abcdefgh1";
             s.Url = Chars(2001);
             return Violation(s);
         },
         R"(requestRef does not match ^[a-z2-7]{8}\.[0-9]{1,9}\z)"},
        {"mimeType before start",
         [] {
             auto s = ValidSummary();
             s.MimeType = Chars(201);
             s.Start = -1;
             return Violation(s);
         },
         "mimeType longer than 200"},
        {"console url before time",
         [] {
             auto m = ValidConsoleMessage();
             m.Url = Chars(2001);
             m.Time = -1;
             return Violation(m);
         },
         "url longer than 2000"},
        {"console line before time",
         [] {
             auto m = ValidConsoleMessage();
             m.Line = -1;
             m.Time = -1;
             return Violation(m);
         },
         "line below 0"},
        {"third console message alone, unprefixed",
         [] {
             // Three faults: text in the third message, time in the fourth, dropped in the result.
             // Items are checked in list order and ahead of dropped. The message carries the bare
             // member name, so it does not tell which item was at fault.
             std::vector<ConsoleMessage> messages(5, ValidConsoleMessage());
             messages[2].Text = Chars(2001);
             messages[3].Time = -1;
             return Violation(ConsoleResult{kReq, messages, -1});
         },
         "text longer than 2000"},
        {"requests counted before any summary is looked at",
         [] {
             // The count is settled before the items, so the negative start of the first summary
             // goes unreported.
             std::vector<NetworkRequestSummary> requests(501, ValidSummary());
             requests[0].Start = -1;
             return Violation(NetworkListResult{kReq, true, requests, 0});
         },
         "requests has more than 500 items"},
        {"request summary before header count",
         [] {
             // The nested summary is checked ahead of the header lists, so its size is reported in
             // spite of the 65 headers.
             auto s = ValidSummary();
             s.Size = -1;
             return Violation(
                 NetworkRequestResult{kReq, s, std::vector<NetworkHeader>(65, NetworkHeader{"a", "b"}), {}, false});
         },
         "size below 0"},
        {"request headers before response headers",
         [] {
             // The first list holds one name of 257 characters, the second 65 headers. The request
             // list is finished, items included, before the response list is counted.
             return Violation(NetworkRequestResult{kReq,
                                                   ValidSummary(),
                                                   {NetworkHeader{Chars(257), ""}},
                                                   std::vector<NetworkHeader>(65, NetworkHeader{"a", "b"}),
                                                   false});
         },
         "name longer than 256"},
        {"valueJson before exception",
         [] {
             return Violation(EvaluateResult{kReq, true, Chars(100001), Chars(2001)});
         },
         "valueJson longer than 100000"},
        {"snapshotId before args",
         [] {
             return Violation(CmdEvaluate{kReq, kPage, "() => 1", "snap_x", std::vector<std::string>{"A0"}});
         },
         R"(snapshotId does not match ^snap_[a-z2-7]{16}\z)"},
        {"site tool name before inputJson",
         [] {
             // Three faults at once: an empty name, an input one unit too long and a timeout of 1,
             // which is below 1000. The name comes first.
             return Violation(CmdCallSiteTool{kReq, kPage, "", Chars(65537), 1});
         },
         R"(name does not match ^[\s\S]+\z)"},
        {"first of two bad site tools",
         [] {
             // The description of the second tool ends the scan, so the empty name of the third is
             // not reached.
             return Violation(
                 SiteToolsResult{kReq, {SiteTool{"ok", ""}, SiteTool{"a", Chars(2001)}, SiteTool{"", ""}}, false});
         },
         "description longer than 2000"},
        {"path before receivedBytes",
         [] {
             auto d = ValidDownload();
             d.Path = Chars(4097);
             d.ReceivedBytes = -1;
             return Violation(d);
         },
         "path longer than 4096"},
        {"danger before error",
         [] {
             // bad_1 has an underscore and a digit where danger takes letters, and bad has small
             // letters where error takes capitals.
             auto d = ValidDownload();
             d.Danger = "bad_1";
             d.Error = "bad";
             return Violation(d);
         },
         R"(danger does not match ^[A-Za-z]{1,64}\z)"},
        {"startedAt before endedAt",
         [] {
             auto d = ValidDownload();
             d.StartedAt = -1;
             d.EndedAt = -2;
             return Violation(d);
         },
         "startedAt below 0"},
        {"downloadRef before timeoutMs",
         [] {
             // Ten digits follow the dot, one more than a reference may have. timeoutMs stands
             // first in the record and is one above its ceiling, yet the reference is reported.
             return Violation(CmdWaitDownload{kReq, kPage, 30001, "abcdefgh.0123456789"});
         },
         R"(downloadRef does not match ^[a-z2-7]{8}\.[0-9]{1,9}\z)"},
        {"after before timeoutMs",
         [] {
             // The eighth character is 1, which a-z and 2-7 leave out. The empty braces skip
             // downloadRef so that the text reaches after.
             return Violation(CmdWaitDownload{kReq, kPage, -1, {}, "abcdefg1.1"});
         },
         R"(after does not match ^[a-z2-7]{8}\.[0-9]{1,9}\z)"},
        {"nested download of the wait result, unprefixed",
         [] {
             // The wait result hands on the violation of the nested download as it is, without
             // naming the member that holds it.
             auto d = ValidDownload();
             d.TotalBytes = 0;
             return Violation(DownloadWaitResult{kReq, "abcdefgh", true, 10, d});
         },
         "totalBytes below 1"},
        {"viewport before rules",
         [] {
             // viewport is checked ahead of the 21 rules although it follows them in the record;
             // its width of 100 is below 200.
             OverridesResult r{kReq, {}, std::vector<RuleState>(21, ValidRuleState()), OverridesViewport{100, 300}};
             return Violation(r);
         },
         "width below 200"},
        {"emulation before viewport",
         [] {
             OverridesResult r{kReq, Emulation{.DeviceScalePercent = 401}, {}, OverridesViewport{100, 300}};
             return Violation(r);
         },
         "deviceScalePercent above 400"},
        {"rules before conditions",
         [] {
             auto s = ValidRuleState();
             s.Hits = -1;
             return Violation(OverridesResult{kReq, {}, {s}, {}, NetworkConditions{.LatencyMs = 10001}});
         },
         "hits below 0"},
        {"conditions before unknown",
         [] {
             // Ten parts exceed the nine allowed for unknown, but the nested conditions are looked
             // at first.
             return Violation(OverridesResult{kReq,
                                              {},
                                              {},
                                              {},
                                              NetworkConditions{.UploadKbps = 1000001},
                                              std::vector<OverridePart>(10, OverridePart::Touch)});
         },
         "uploadKbps above 1000000"},
        {"rule status before hits",
         [] {
             auto s = ValidRuleState();
             s.Status = 600;
             s.Hits = -1;
             return Violation(s);
         },
         "status above 599"},
        {"rule bodyBytes before hits",
         [] {
             auto s = ValidRuleState();
             s.BodyBytes = 1000001;
             s.Hits = -1;
             return Violation(s);
         },
         "bodyBytes above 1000000"},
        {"header names: items under name[]",
         [] {
             // X-Ok passes, and the space in the second name breaks the pattern. The brackets in
             // headerNames[] mark a fault in an item, as opposed to one in the list.
             auto s = ValidRuleState();
             s.HeaderNames = std::vector<std::string>{"X-Ok", "Bad Name"};
             s.Status = 1;
             return Violation(s);
         },
         R"(headerNames[] does not match ^[!#$%&'*+.^_`|~0-9A-Za-z-]{1,100}\z)"},
        {"header names counted first",
         [] {
             // 31 names that are bad one by one: the count message shows that no item was tried
             // first.
             auto s = ValidRuleState();
             s.HeaderNames = std::vector<std::string>(31, "bad name");
             return Violation(s);
         },
         "headerNames has more than 30 items"},
        {"rule header before status",
         [] {
             // 0x7f lies one past ~, the end of the allowed range, so a control character above
             // the printable ones is refused as well.
             return Violation(NetworkRule{"*", RuleAction::Mock, std::vector<RuleHeader>{{"X-A", "\x7f"}}, 100});
         },
         R"(value does not match ^[\t -~]*\z)"},
        {"rules before conditions in the command",
         [] {
             return Violation(CmdNetworkRules{
                 kReq, kPage, {NetworkRule{"", RuleAction::Block}}, NetworkConditions{.LatencyMs = -1}});
         },
         R"(urlPattern does not match ^[!-~]{1,1024}\z)"},
        {"userAgent before deviceScalePercent",
         [] { return Violation(Emulation{.UserAgent = "\t", .DeviceScalePercent = 0}); },
         R"(userAgent does not match ^[ -~]{1,512}\z)"},
        {"geolocation before timezone",
         [] {
             // A timezone must start with a letter, so 9 is a fault too, but the nested
             // geolocation is checked ahead of it.
             return Violation(Emulation{.Geolocation = EmulatedGeolocation{0, 0, -1}, .Timezone = "9"});
         },
         "accuracyMeters below 0"},
        {"pageId before emulation",
         [] {
             return Violation(CmdEmulate{kReq, "page_x", Emulation{.Locale = "x"}});
         },
         R"(pageId does not match ^page_[a-z2-7]{16}\z)"},
        {"elapsedMs before url",
         [] {
             return Violation(ConditionResult{kReq, false, -1, Chars(2049)});
         },
         "elapsedMs below 0"},
    });
}

TEST(DevToolsWire, FullMessagesRoundTripByteForByte) {
    NetworkRule block{"*://ads.test/*", RuleAction::Block};
    // The body is itself JSON text, so its quotes have to arrive escaped inside the outer string.
    NetworkRule mock{"https://api.test/v1/*", RuleAction::Mock,
                     std::vector<RuleHeader>{{"Content-Type", "application/json"}}, 201, R"({"ok":true})"};
    const CmdNetworkRules rules{kReq, kPage, {block, mock}, NetworkConditions{.Offline = false, .LatencyMs = 150}};
    // The texts are compared as whole strings, so member order, the lack of spaces and the place
    // of type at the end are all pinned. Unset optional members are left out: the block rule has
    // no headers, status or body on the wire.
    const std::string rulesJson =
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","rules":[)"
        R"({"urlPattern":"*://ads.test/*","action":"block"},)"
        R"({"urlPattern":"https://api.test/v1/*","action":"mock","headers":[{"name":"Content-Type","value":"application/json"}],)"
        R"("status":201,"body":"{\"ok\":true}"}],"conditions":{"offline":false,"latencyMs":150},"type":"CMD_NETWORK_RULES"})";

    // An empty emulation is the empty object, and clears every emulation.
    const CmdEmulate emulate{kReq, kPage, {}};
    const std::string emulateJson =
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","emulation":{},"type":"CMD_EMULATE"})";

    // Part of the emulation is set by name, and the empty braces stand for conditions. Neither
    // timezone nor conditions may then appear in the text, while the emulation that is set keeps
    // its declared order.
    OverridesResult overrides{kReq,
                              Emulation{.UserAgent = "UA/1.0",
                                        .Touch = true,
                                        .DeviceScalePercent = 101,
                                        .ColorScheme = ColorScheme::Dark,
                                        .Geolocation = EmulatedGeolocation{10762622, 106660172},
                                        .Locale = "vi-VN"},
                              {RuleState{"*://ads.test/*", RuleAction::Headers, 3, std::vector<std::string>{"X-Test"}}},
                              OverridesViewport{1280, 800},
                              {},
                              std::vector<OverridePart>{OverridePart::ColorScheme, OverridePart::Rules}};
    const std::string overridesJson =
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","emulation":{"userAgent":"UA/1.0","touch":true,"deviceScalePercent":101,)"
        R"("colorScheme":"dark","geolocation":{"latitudeE6":10762622,"longitudeE6":106660172},"locale":"vi-VN"},)"
        R"("rules":[{"urlPattern":"*://ads.test/*","action":"headers","hits":3,"headerNames":["X-Test"]}],)"
        R"("viewport":{"width":1280,"height":800},"unknown":["colorScheme","rules"],"type":"OVERRIDES_RESULT"})";

    // Booleans are written as given: readOnly false is not left out.
    const SiteToolsResult tools{kReq, {SiteTool{"search", "", R"({"type":"object"})", false}}, true};
    const std::string toolsJson =
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","tools":[{"name":"search","description":"",)"
        R"("inputSchemaJson":"{\"type\":\"object\"}","readOnly":false}],"truncated":true,"type":"SITE_TOOLS_RESULT"})";

    // matched is false below and a download is attached all the same; the record has to carry both
    // as given.
    auto download = ValidDownload();
    download.Mime = "application/zip";
    const DownloadWaitResult wait{kReq, "abcdefgh", false, 30000, download};
    const std::string waitJson =
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","watchId":"abcdefgh","matched":false,"elapsedMs":30000,)"
        R"("download":{"downloadRef":"abcdefgh.123456789","url":"https://x.test/f.zip","suggestedFilename":"f.zip",)"
        R"("state":"in_progress","receivedBytes":0,"startedAt":0,"mime":"application/zip"},"type":"DOWNLOAD_WAIT_RESULT"})";

    const CmdConsole console{kReq, kPage, 100, std::vector<ConsoleLevel>{ConsoleLevel::Warning, ConsoleLevel::Error}};
    const std::string consoleJson =
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","limit":100,"levels":["warning","error"],"type":"CMD_CONSOLE"})";

    // Each record converts to IMessage, so one loop serves six kinds of message and exercises the
    // choice of the type text as well.
    const std::pair<IMessage, std::string> rows[] = {{rules, rulesJson},         {emulate, emulateJson},
                                                     {overrides, overridesJson}, {tools, toolsJson},
                                                     {wait, waitJson},           {console, consoleJson}};
    for (const auto& [message, json] : rows) {
        EXPECT_EQ(ProtocolJson::Serialize(message), json);
        // Reading the expected text back and comparing records catches a member that is written
        // correctly but read into the wrong place.
        const auto back = ProtocolJson::Parse(json);
        ASSERT_NE(back.AsOk(), nullptr) << ToString(back);
        EXPECT_EQ(back.AsOk()->Message, message) << json;
    }
}

TEST(DevToolsWire, ReadingRefusesForeignEnumStringsNullsAndBrokenReplies) {
    // Failures of reading: only the kind of result is fixed, not the reason text.
    const char* unreadable[] = {
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","messages":[{"level":"warn","source":"console","text":"t","time":0}],"dropped":0,"type":"CONSOLE_RESULT"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","messages":[{"level":"Warning","source":"console","text":"t","time":0}],"dropped":0,"type":"CONSOLE_RESULT"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","status":"Completed","type":"SITE_TOOL_RESULT"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","answer":"Done","type":"HUMAN_RESULT"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","watchId":"abcdefgh","downloads":[{"downloadRef":"abcdefgh.1","url":"u","suggestedFilename":"",)"
        R"("state":"in-progress","receivedBytes":0,"startedAt":0}],"type":"DOWNLOADS_RESULT"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","rules":[],"type":"OVERRIDES_RESULT"})", // emulation missing
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","emulation":{"zoom":1},"rules":[],"type":"OVERRIDES_RESULT"})", // undeclared, nested
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","emulation":{},"rules":[],"unknown":["Rules"],"type":"OVERRIDES_RESULT"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","truncated":false,"valueJson":1,"type":"EVALUATE_RESULT"})",
    };
    // Each text is close to a readable one: a foreign or wrongly cased enum string, a hyphen for
    // the underscore of in_progress, a missing or undeclared member, a number where valueJson
    // takes text.
    for (const char* text : unreadable) EXPECT_NE(ProtocolJson::Parse(text).AsInvalid(), nullptr) << text;

    // An unset download is expressed by leaving the member out. An explicit null is not accepted
    // as another spelling of that.
    EXPECT_EQ(
        InvalidReason(
            R"({"requestId":"req_aaaaaaaaaaaaaaaa","watchId":"abcdefgh","matched":false,"elapsedMs":1,"download":null,"type":"DOWNLOAD_WAIT_RESULT"})"),
        "null is not allowed");
    // The ten strings are all known parts, so reading succeeds and the item count is what gives
    // the exact reason.
    EXPECT_EQ(
        InvalidReason(
            R"({"requestId":"req_aaaaaaaaaaaaaaaa","emulation":{},"rules":[],"unknown":["touch","touch","touch","touch","touch",)"
            R"("touch","touch","touch","touch","touch"],"type":"OVERRIDES_RESULT"})"),
        "unknown has more than 9 items");
    // A fault inside the nested download surfaces from Parse in the same unprefixed words that
    // Violation gives.
    EXPECT_EQ(
        InvalidReason(
            R"({"requestId":"req_aaaaaaaaaaaaaaaa","watchId":"abcdefgh","matched":true,"elapsedMs":1,"download":)"
            R"({"downloadRef":"abcdefgh.1","url":"u","suggestedFilename":"","state":"complete","receivedBytes":0,)"
            R"("startedAt":0,"totalBytes":0},"type":"DOWNLOAD_WAIT_RESULT"})"),
        "totalBytes below 1");
    // Ties between members are not the records' business: both pass.
    EXPECT_NE(
        ProtocolJson::Parse(
            R"({"requestId":"req_aaaaaaaaaaaaaaaa","request":{"requestRef":"abcdefgh.1","kind":"navigation","url":"",)"
            R"("start":0},"requestHeaders":[],"responseHeaders":[],"hasPostData":false,"bodyTruncated":true,)"
            R"("bodyUnavailable":"pending","type":"NETWORK_REQUEST_RESULT"})")
            .AsOk(),
        nullptr);
    // A completed status with no further member parses, so whoever handles the result cannot count
    // on an output being there.
    EXPECT_NE(
        ProtocolJson::Parse(R"({"requestId":"req_aaaaaaaaaaaaaaaa","status":"completed","type":"SITE_TOOL_RESULT"})")
            .AsOk(),
        nullptr);
}

TEST(DevToolsWire, RefusesToSendABrokenCommand) {
    // Turns both outcomes into text. The leading "sent" cannot be mistaken for a refusal, and an
    // exception of an unrelated type escapes and fails the test.
    const auto refusal = [](const IMessage& message) -> std::string {
        try {
            return "sent " + ProtocolJson::Serialize(message);
        } catch (const InvalidOperationError& e) {
            return e.what();
        }
    };
    // The refusal names the kind in its wire form and then repeats the text of the violation, so a
    // log line tells which command was held back and why.
    EXPECT_EQ(refusal(CmdCallSiteTool{kReq, kPage, "t", "{}", 999}),
              "refusing to send CMD_CALL_SITE_TOOL: timeoutMs below 1000");
    EXPECT_EQ(refusal(CmdNetworkRules{kReq, kPage, std::vector<NetworkRule>(21, NetworkRule{"*", RuleAction::Block})}),
              "refusing to send CMD_NETWORK_RULES: rules has more than 20 items");
    // \z matches at the true end of the text, so the final line feed is refused. An anchor of $
    // would let it pass in many regex engines.
    EXPECT_EQ(refusal(CmdNetworkGet{kReq, kPage, "abcdefgh.1\n", true}),
              R"(refusing to send CMD_NETWORK_GET: requestRef does not match ^[a-z2-7]{8}\.[0-9]{1,9}\z)");
    // The record accepts combinations that only the tools refuse.
    EXPECT_EQ(
        refusal(CmdNetworkRecord{kReq, kPage, true, "abcdefgh"}),
        R"(sent {"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","on":true,"recordingId":"abcdefgh","type":"CMD_NETWORK_RECORD"})");
    // Both references are given at once and the message still goes out. Five characters are enough
    // to tell sent from refused, so the rest is not compared.
    EXPECT_EQ(refusal(CmdWaitDownload{kReq, kPage, 0, "abcdefgh.1", "abcdefgh.2"}).substr(0, 5), "sent ");
}

// The facts about one command on which the library's tables must agree: first version, reply kind
// and action membership.
struct CommandRow {
    const char* Type;
    std::int32_t Since;
    const char* Reply;
    bool Action;
};

TEST(DevToolsVersions, MinimumsRepliesAndActionMembership) {
    // CMD_EMULATE, CMD_NETWORK_RULES and CMD_OVERRIDES share one reply kind, so a reply cannot be
    // traced back to its command by kind. The first two are actions and the third is not.
    const CommandRow commands[] = {
        {"CMD_CONSOLE", 5, "CONSOLE_RESULT", false},
        {"CMD_NETWORK_RECORD", 5, "NETWORK_RECORD_RESULT", false},
        {"CMD_NETWORK_LIST", 5, "NETWORK_LIST_RESULT", false},
        {"CMD_NETWORK_GET", 5, "NETWORK_REQUEST_RESULT", false},
        {"CMD_EVALUATE", 6, "EVALUATE_RESULT", true},
        {"CMD_WAIT_CONDITION", 7, "CONDITION_RESULT", true},
        {"CMD_DOWNLOADS", 9, "DOWNLOADS_RESULT", false},
        {"CMD_WAIT_DOWNLOAD", 9, "DOWNLOAD_WAIT_RESULT", false},
        {"CMD_EMULATE", 10, "OVERRIDES_RESULT", true},
        {"CMD_NETWORK_RULES", 10, "OVERRIDES_RESULT", true},
        {"CMD_OVERRIDES", 10, "OVERRIDES_RESULT", false},
        {"CMD_REQUEST_HUMAN", 16, "HUMAN_RESULT", true},
        {"CMD_SITE_TOOLS", 18, "SITE_TOOLS_RESULT", false},
        {"CMD_CALL_SITE_TOOL", 18, "SITE_TOOL_RESULT", true},
    };
    for (const auto& c : commands) {
        // at() throws for an unknown key, so presence is asserted first.
        ASSERT_TRUE(ProtocolInfo::KindMinimums().contains(c.Type)) << c.Type;
        EXPECT_EQ(ProtocolInfo::KindMinimums().at(c.Type), c.Since) << c.Type;
        // Wrapping Reply in an optional string_view compares by content and fails on an empty
        // answer in the same step.
        EXPECT_EQ(ProtocolInfo::ReplyOf(c.Type), std::optional<std::string_view>(c.Reply)) << c.Type;
        EXPECT_EQ(ProtocolInfo::ActionCommandTypes().contains(c.Type), c.Action) << c.Type;
        // Support starts exactly at Since: for CMD_EMULATE 9 is too old and 10 is enough.
        EXPECT_FALSE(ProtocolInfo::Supports(c.Type, c.Since - 1)) << c.Type;
        EXPECT_TRUE(ProtocolInfo::Supports(c.Type, c.Since)) << c.Type;
        // None of these kinds has a member with a later version of its own. The next test rests on
        // this: with no such member, filling in optional ones cannot raise the version.
        EXPECT_FALSE(ProtocolInfo::MemberMinimums().contains(c.Type)) << c.Type;
        // The reply starts with the command's own version, and answers nothing itself.
        EXPECT_EQ(ProtocolInfo::KindMinimums().at(c.Reply), c.Since) << c.Reply;
        EXPECT_FALSE(ProtocolInfo::ReplyOf(c.Reply)) << c.Reply;
        EXPECT_FALSE(ProtocolInfo::ActionCommandTypes().contains(c.Reply)) << c.Reply;
        EXPECT_FALSE(ProtocolInfo::MemberMinimums().contains(c.Reply)) << c.Reply;
    }
}

TEST(DevToolsVersions, NeededVersionIsTheKindMinimumWhateverIsPresent) {
    const CmdEvaluate bare{kReq, kPage, "() => 1"};
    // The same kind as bare with snapshotId and args filled in. Both need 6, since neither member
    // is newer than the command.
    const CmdEvaluate full{kReq, kPage, "(a) => a", "snap_abcdefghijklmnop", std::vector<std::string>{"A1"}};
    EXPECT_EQ(ProtocolInfo::NeededVersion(bare), 6);
    // Passed as an IMessage here and as a plain record above; the answer must not depend on that.
    EXPECT_EQ(ProtocolInfo::NeededVersion(IMessage{full}), 6);
    EXPECT_EQ(ProtocolInfo::NeededVersion(IMessage{CmdWaitDownload{kReq, kPage, 0, "abcdefgh.1", "abcdefgh.2"}}), 9);
    EXPECT_EQ(
        ProtocolInfo::NeededVersion(IMessage{CmdNetworkRules{kReq, kPage, {}, NetworkConditions{.Offline = true}}}),
        10);
    EXPECT_EQ(ProtocolInfo::NeededVersion(IMessage{CmdRequestHuman{kReq, kPage, "r", 0}}), 16);
    // Results are versioned like commands: the reply to CMD_CALL_SITE_TOOL needs 18, just as the
    // command does.
    EXPECT_EQ(ProtocolInfo::NeededVersion(IMessage{SiteToolResult{kReq, SiteToolStatus::Error, {}, true, "m"}}), 18);
    EXPECT_EQ(ProtocolInfo::NeededVersion(IMessage{CmdNetworkList{kReq, kPage, 1, "abcdefgh.1", "x"}}), 5);
}

} // namespace
} // namespace Tovra::Bridge::Protocol
