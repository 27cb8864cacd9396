/*
 * Checks how the emulation and network-rule tools turn arguments into wire commands, and how the
 * state in force is written back as an answer. The first test goes the whole way from JSON to the
 * command or the refusal; the next ones call the single steps directly, with values at and just
 * past their limits. Decimal input travels as scaled integers, such as a latitude of 90 as
 * 90000000, and the answer turns it back into decimals. Order is part of the contract: where an
 * input breaks several rules, the tests fix which one is reported.
 */
#include "Mcp/TovraEmulationTools.hpp"

#include "Net/McpServer.hpp"
#include "support/ToolStepsTable.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::Mcp {
namespace {

using Protocol::RuleAction;
using Testing::OnPage;
using Testing::PageCommandJson;

// The text of the argument error, or "" when the check passes.
template <class T>
std::string refusal(const ArgumentResult<T>& result) {
    // Looks only at the error side, so it serves every result type. An empty text says that the
    // check passed, not what it produced; tests that care about the value compare it separately.
    return result ? "" : result.error().Message;
}

std::vector<std::optional<RuleArg>> rulesOf(std::string_view json) {
    const auto parsed = Protocol::RawJson::Parse(json);
    if (!parsed) {
        throw std::invalid_argument("bad JSON in a test: " + std::string(json));
    }
    // Uses the same readers as the tools' arguments, so null rules and missing members reach the
    // checks as empty optionals, just as they would in a call.
    return ToolParamRecords::ReadList<RuleArg>(*parsed, "rules", &ToolParamRecords::ReadRule);
}

// Builds the wire record directly and so skips the check that a rule has body or bodyBase64 but
// not both. Pass std::nullopt first to get a rule with only the base64 form.
Protocol::NetworkRule mock(std::optional<std::string> body, std::optional<std::string> base64 = std::nullopt) {
    return Protocol::NetworkRule{
        .UrlPattern = "*", .Action = RuleAction::Mock, .Body = std::move(body), .BodyBase64 = std::move(base64)};
}

// Rows with several faults fix the order of the checks. For page_emulate, acceptLanguage without
// userAgent is reported before a scale of 9, the scale before an unknown colorScheme, and the
// colorScheme before an incomplete geolocation. The pattern of userAgent belongs to the record and
// so comes after the scale. For page_network_rules, a rule without an action is reported before
// empty conditions.
TEST(TovraEmulationToolsTest, ArgumentsBecomeTheExactCommandOrTheExactRefusal) {
    struct Case {
        std::string Tool;
        std::string Arguments;
        std::string Expected;
    };
    // Joins the copies with commas and adds no brackets: repeated(3, "x") gives x,x,x. The callers
    // write the brackets, so another rule can stand in front of the copies.
    const auto repeated = [](int count, const std::string& item) {
        std::string list;
        for (int i = 0; i < count; ++i) {
            list += (i ? "," : "") + item;
        }
        return list;
    };
    const std::string headersRule = R"({"urlPattern":"*","action":"headers","headers":[{"name":"X","value":"1"}]})";
    const std::string blockRule = R"({"urlPattern":"*","action":"block"})";
    std::string twoByteText;
    std::string millionEscapes;
    // Builds two bodies in one loop. The first is 600000 characters of two bytes each, which
    // passes the record's limit of 1000000 characters and fails the limit of 1000000 bytes. The
    // second is a million six-character escapes; parsing makes each one a single control byte, so
    // the body is exactly 1000000 bytes long and grows to six million only when it is written
    // again.
    for (int i = 0; i < 1000000; ++i) {
        twoByteText += i < 600000 ? "\xC3\xA9" : "";
        millionEscapes += R"(\u0001)";
    }
    // The body is pasted into the JSON as it is and must already be escaped. That lets
    // millionEscapes arrive as escapes; raw control characters are not allowed inside a JSON
    // string.
    const auto mockRule = [](const std::string& body) {
        return R"({"urlPattern":"*","action":"mock","body":")" + body + R"("})";
    };
    // A few values worked out: the scale 1.005 is sent as 101 percent, the latitude -0.0000005 as
    // -1 and the accuracy 99999.5 as 100000. Arguments given as null, such as timezone, leave no
    // member in the command, and a page_emulate call without settings still sends an empty
    // emulation object. Five bodies of 900000 bytes each pass their own limit but make 4500000
    // together, over the shared 4000000. Four bodies of a million control bytes meet both limits
    // exactly and fail only on the sent size, at 24000000 bytes of escapes.
    const Case cases[] = {
        // page_emulate: the browserId first, then the tool's own checks in their order, then the record's.
        {"page_emulate", R"({"browserId":"","pageId":"page_aaaaaaaaaaaaaaaa","acceptLanguage":"vi"})",
         "error: browserId must be a browserId returned by browser_list"},
        {"page_emulate", OnPage(), PageCommandJson("CMD_EMULATE", R"(,"emulation":{})")},
        {"page_emulate",
         OnPage(R"(,"userAgent":"Agent/1","acceptLanguage":"vi-VN,vi","deviceScaleFactor":1.005,"colorScheme":"dark",)"
                R"("geolocation":{"latitude":90,"longitude":-180},"touch":true,"timezone":null,"locale":"vi-VN")"),
         PageCommandJson("CMD_EMULATE",
                         R"(,"emulation":{"userAgent":"Agent/1","acceptLanguage":"vi-VN,vi","touch":true,)"
                         R"("deviceScalePercent":101,"colorScheme":"dark","geolocation":{"latitudeE6":90000000,)"
                         R"("longitudeE6":-180000000},"locale":"vi-VN"})")},
        {"page_emulate", OnPage(R"(,"geolocation":{"latitude":-0.0000005,"longitude":0.1,"accuracy":99999.5})"),
         PageCommandJson(
             "CMD_EMULATE",
             R"(,"emulation":{"geolocation":{"latitudeE6":-1,"longitudeE6":100000,"accuracyMeters":100000}})")},
        {"page_emulate", OnPage(R"(,"acceptLanguage":"vi-VN","deviceScaleFactor":9,"colorScheme":"x")"),
         "error: acceptLanguage needs userAgent"},
        {"page_emulate", OnPage(R"(,"deviceScaleFactor":4.001,"colorScheme":"x")"),
         "error: deviceScaleFactor must be 0.5-4"},
        {"page_emulate", OnPage(R"(,"deviceScaleFactor":0.49)"), "error: deviceScaleFactor must be 0.5-4"},
        {"page_emulate", OnPage(R"(,"colorScheme":"Dark","geolocation":{})"),
         "error: colorScheme is not one of the allowed values"},
        {"page_emulate", OnPage(R"(,"geolocation":{"latitude":1})"), "error: geolocation needs latitude and longitude"},
        {"page_emulate", OnPage(R"(,"geolocation":{"latitude":1,"longitude":180.5})"),
         "error: geolocation.longitude must be -180-180"},
        {"page_emulate", OnPage(R"(,"geolocation":{"latitude":1,"longitude":1,"accuracy":100001})"),
         "error: geolocation.accuracy must be 0-100000"},
        {"page_emulate", OnPage(R"(,"userAgent":"A\u0001","deviceScaleFactor":9)"),
         "error: deviceScaleFactor must be 0.5-4"},
        {"page_emulate", OnPage(R"(,"userAgent":"A\u0001")"), R"(error: userAgent does not match ^[ -~]{1,512}\z)"},
        // page_network_rules: the rules, then the conditions, then the record, then the bodies and the sent size.
        {"page_network_rules", R"({"browserId":"","pageId":"page_aaaaaaaaaaaaaaaa","rules":null})",
         "error: browserId must be a browserId returned by browser_list"},
        {"page_network_rules", OnPage(R"(,"rules":[])"), PageCommandJson("CMD_NETWORK_RULES", R"(,"rules":[])")},
        {"page_network_rules",
         OnPage(
             R"(,"rules":[{"urlPattern":"*.png","action":"block","headers":null},)"
             R"({"urlPattern":"*/api/*","action":"mock","headers":[{"name":"Content-Type","value":"application/json"}],)"
             R"("status":404,"body":"{}"},{"urlPattern":"*","action":"headers","headers":[{"name":"X-Test","value":"1"}]},)"
             R"({"urlPattern":"*.gif","action":"mock","bodyBase64":"R0lG"}],)"
             R"("conditions":{"latencyMs":300,"offline":null})"),
         PageCommandJson(
             "CMD_NETWORK_RULES",
             R"(,"rules":[{"urlPattern":"*.png","action":"block"},{"urlPattern":"*/api/*","action":"mock",)"
             R"("headers":[{"name":"Content-Type","value":"application/json"}],"status":404,"body":"{}"},)"
             R"({"urlPattern":"*","action":"headers","headers":[{"name":"X-Test","value":"1"}]},)"
             R"({"urlPattern":"*.gif","action":"mock","bodyBase64":"R0lG"}],"conditions":{"latencyMs":300})")},
        {"page_network_rules", OnPage(R"(,"rules":null)"), "error: rules is required"},
        {"page_network_rules", OnPage(R"(,"rules":[null])"), "error: rules[0] is null"},
        {"page_network_rules",
         OnPage(R"(,"rules":[{"urlPattern":"*","action":"mock","headers":[{"name":"NEL","value":"x"}]}])"),
         "error: rules[0].headers[0] names a header Tovra never sets"},
        {"page_network_rules", OnPage(R"(,"rules":[],"conditions":{})"), "error: conditions needs at least one field"},
        {"page_network_rules", OnPage(R"(,"rules":[],"conditions":{"offline":null})"),
         "error: conditions needs at least one field"},
        {"page_network_rules", OnPage(R"(,"rules":[{"urlPattern":"*"}],"conditions":{})"),
         "error: rules[0] needs urlPattern and action"},
        {"page_network_rules", OnPage(R"(,"rules":[{"urlPattern":"","action":"block"}],"conditions":{})"),
         "error: conditions needs at least one field"},
        {"page_network_rules",
         OnPage(R"(,"rules":[)" + headersRule + "," + headersRule + R"(,{"urlPattern":"*","action":"headers"}])"),
         "error: rules[2] (headers) takes 1-20 headers and nothing else"},
        {"page_network_rules", OnPage(R"(,"rules":[)" + repeated(21, blockRule) + "]"),
         "error: rules has more than 20 items"},
        {"page_network_rules",
         OnPage(R"(,"rules":[{"urlPattern":"*","action":"mock","headers":[)" +
                repeated(31, R"({"name":"X","value":"1"})") + "]}]"),
         "error: headers has more than 30 items"},
        {"page_network_rules", OnPage(R"(,"rules":[],"conditions":{"uploadKbps":0})"), "error: uploadKbps below 1"},
        // The record's rules come before the bodies' sizes.
        {"page_network_rules",
         OnPage(R"(,"rules":[)" + mockRule(std::string(1000001, 'a')) + "," + repeated(20, blockRule) + "]"),
         "error: rules has more than 20 items"},
        {"page_network_rules", OnPage(R"(,"rules":[)" + mockRule(std::string(1000001, 'a')) + "]"),
         "error: body longer than 1000000"},
        // 600000 characters, 1200000 bytes.
        {"page_network_rules", OnPage(R"(,"rules":[)" + mockRule(twoByteText) + "]"),
         "error: rules[0] body is larger than 1000000 bytes"},
        {"page_network_rules", OnPage(R"(,"rules":[{"urlPattern":"*","action":"mock","bodyBase64":"YQ="}])"),
         "error: rules[0].bodyBase64 is not base64"},
        {"page_network_rules", OnPage(R"(,"rules":[)" + repeated(5, mockRule(std::string(900000, 'a'))) + "]"),
         "error: the mock bodies are larger than 4000000 bytes together"},
        // Control characters are sent as six-byte escapes.
        {"page_network_rules", OnPage(R"(,"rules":[)" + repeated(4, mockRule(millionEscapes)) + "]"),
         "error: the rules are larger than 12000000 bytes once sent"},
        // page_get_overrides
        {"page_get_overrides", OnPage(), PageCommandJson("CMD_OVERRIDES")},
        {"page_get_overrides", R"({"browserId":"","pageId":"page_aaaaaaaaaaaaaaaa"})",
         "error: browserId must be a browserId returned by browser_list"},
        {"page_get_overrides", R"({"browserId":"chrome-abcdefgh","pageId":"page_A"})",
         R"(error: pageId does not match ^page_[a-z2-7]{16}\z)"},
    };
    for (const auto& c : cases) {
        // The arguments are cut in the message because some rows run to many megabytes, up to
        // about 24 for the four escaped bodies.
        EXPECT_EQ(Testing::Prepared<TovraEmulationTools>(c.Tool, c.Arguments), c.Expected)
            << c.Tool << " " << c.Arguments.substr(0, 300);
    }
}

TEST(TovraEmulationToolsTest, ScaledChecksTheRangeThenConvertsExactly) {
    struct Case {
        double Value, Min, Max;
        std::int64_t Factor;
        std::string Name;
        std::int64_t Expected;
        std::string Refusal;
    };
    // The range is checked on the value as given, before scaling: 4.001 would round to an allowed
    // 400 and is still refused. The row with 1.005 is the one that a plain multiplication gets
    // wrong. The nearest double lies just below 1.005, so times 100 it gives slightly less than
    // 100.5 and would round to 100; the expected 101 follows the decimal as it was written. Halves
    // go away from zero, so -0.0000005 becomes -1 and not 0.
    const Case cases[] = {
        {4, 0.5, 4, 100, "deviceScaleFactor", 400, ""},
        {0.5, 0.5, 4, 100, "deviceScaleFactor", 50, ""},
        {1.005, 0.5, 4, 100, "deviceScaleFactor", 101, ""},
        {4.001, 0.5, 4, 100, "deviceScaleFactor", 0, "deviceScaleFactor must be 0.5-4"},
        {0.49, 0.5, 4, 100, "deviceScaleFactor", 0, "deviceScaleFactor must be 0.5-4"},
        {90, -90, 90, 1000000, "geolocation.latitude", 90000000, ""},
        {-90.000001, -90, 90, 1000000, "geolocation.latitude", 0, "geolocation.latitude must be -90-90"},
        {-0.0000005, -90, 90, 1000000, "geolocation.latitude", -1, ""},
        {181, -180, 180, 1000000, "geolocation.longitude", 0, "geolocation.longitude must be -180-180"},
        {99999.5, 0, 100000, 1, "geolocation.accuracy", 100000, ""},
        {-1, 0, 100000, 1, "geolocation.accuracy", 0, "geolocation.accuracy must be 0-100000"},
    };
    for (const auto& c : cases) {
        const auto scaled = TovraEmulationTools::Scaled(c.Value, c.Min, c.Max, c.Factor, c.Name);
        EXPECT_EQ(refusal(scaled), c.Refusal) << c.Value;
        // Refused rows list 0 as their expected value to match this fallback, and the line above
        // tells them apart from a real 0.
        EXPECT_EQ(scaled.value_or(0), c.Expected) << c.Value;
    }
}

TEST(TovraEmulationToolsTest, GeolocationNeedsBothCoordinatesAndKeepsAccuracyOptional) {
    EXPECT_EQ(refusal(TovraEmulationTools::Wire(GeolocationArg{.Latitude = 10})),
              "geolocation needs latitude and longitude");
    // The coordinates are checked before the accuracy.
    EXPECT_EQ(refusal(TovraEmulationTools::Wire(GeolocationArg{.Latitude = 91, .Longitude = 0, .Accuracy = -1})),
              "geolocation.latitude must be -90-90");
    // Both ends of the two ranges are allowed, and an accuracy that was not given stays unset in
    // the wire form instead of becoming 0.
    const auto wire = TovraEmulationTools::Wire(GeolocationArg{.Latitude = 90, .Longitude = -180});
    EXPECT_EQ(wire, (Protocol::EmulatedGeolocation{.LatitudeE6 = 90000000, .LongitudeE6 = -180000000}));
    // 0 is a real coordinate and must not be taken for a missing one. The accuracy is sent in
    // whole metres, so 1.5 becomes 2.
    EXPECT_EQ(TovraEmulationTools::Wire(GeolocationArg{.Latitude = 0, .Longitude = 0, .Accuracy = 1.5}),
              (Protocol::EmulatedGeolocation{.LatitudeE6 = 0, .LongitudeE6 = 0, .AccuracyMeters = 2}));
}

TEST(TovraEmulationToolsTest, RulesAreCheckedRuleByRuleInTheFixedOrder) {
    const std::string block = R"({"urlPattern":"*","action":"block"})";
    // Wraps a list of headers in a single rule with the headers action. The list brings its own
    // square brackets; the rule's outer brackets are added here.
    const auto headers = [](const std::string& list) {
        return R"([{"urlPattern":"*","action":"headers","headers":)" + list + "}]";
    };
    std::string twentyOne = "[";
    // One header more than the 20 that the headers action takes. The limit belongs to that action:
    // in the first test a mock rule with 31 headers gets past this step and is refused by the
    // record, whose limit is 30.
    for (int i = 0; i < 21; ++i) {
        twentyOne += std::string(i ? "," : "") + R"({"name":"X-A","value":"1"})";
    }
    twentyOne += "]";
    struct Case {
        std::string Rules;
        std::string Refusal;
    };
    // What counts is whether a member is present, not whether it holds something: a block rule
    // with headers as [] is refused like one with a status. Indexes start at 0, so
    // rules[0].headers[1] is the second header of the first rule. A null header and a header
    // without a value get the same text. The two deny lists differ: Set-Cookie passes under
    // headers and is refused under mock, and Cookie is the other way round. A header called Proxy
    // passes because the denied prefix includes the dash.
    const Case cases[] = {
        {"[]", ""},
        {"[" + block + ",null]", "rules[1] is null"},
        {R"([{"action":"block"}])", "rules[0] needs urlPattern and action"},
        {R"([{"urlPattern":"*"}])", "rules[0] needs urlPattern and action"},
        // A null rule is named before a later rule's fault, a missing member before the action.
        {R"([null,{"urlPattern":"*"}])", "rules[0] is null"},
        {R"([{"urlPattern":"*","action":"Block"}])", "rules[0].action is not one of the allowed values"},
        {"[" + block + R"(,{"urlPattern":"*","action":"headers","headers":[{"name":"X-A"}]}])",
         "rules[1].headers[0] needs name and value"},
        {R"([{"urlPattern":"*","action":"headers","headers":[{"name":"X-A","value":"1"},null]}])",
         "rules[0].headers[1] needs name and value"},
        {R"([{"urlPattern":"*","action":"block","status":200}])", "rules[0] (block) takes no headers, status or body"},
        {R"([{"urlPattern":"*","action":"block","headers":[]}])", "rules[0] (block) takes no headers, status or body"},
        {R"([{"urlPattern":"*","action":"block","body":""}])", "rules[0] (block) takes no headers, status or body"},
        {R"([{"urlPattern":"*","action":"headers"}])", "rules[0] (headers) takes 1-20 headers and nothing else"},
        {headers("[]"), "rules[0] (headers) takes 1-20 headers and nothing else"},
        {headers(twentyOne), "rules[0] (headers) takes 1-20 headers and nothing else"},
        {R"([{"urlPattern":"*","action":"headers","headers":[{"name":"X-A","value":"1"}],"body":"x"}])",
         "rules[0] (headers) takes 1-20 headers and nothing else"},
        {R"([{"urlPattern":"*","action":"mock","body":"a","bodyBase64":"YQ=="}])",
         "rules[0] (mock) takes body or bodyBase64, not both"},
        // The deny lists ignore letter case; "proxy-" is a prefix; each list belongs to its action.
        {headers(R"([{"name":"X-A","value":"1"},{"name":"Proxy-Authorization","value":"x"}])"),
         "rules[0].headers[1] names a header Tovra never sets"},
        {headers(R"([{"name":"HOST","value":"x"}])"), "rules[0].headers[0] names a header Tovra never sets"},
        {headers(R"([{"name":"Keep-Alive","value":"x"}])"), "rules[0].headers[0] names a header Tovra never sets"},
        {headers(R"([{"name":"Set-Cookie","value":"x"}])"), ""},
        {headers(R"([{"name":"Proxy","value":"x"}])"), ""},
        {R"([{"urlPattern":"*","action":"mock","headers":[{"name":"Set-Cookie","value":"a=b"}]}])",
         "rules[0].headers[0] names a header Tovra never sets"},
        {R"([{"urlPattern":"*","action":"mock","headers":[{"name":"public-key-pins-report-only","value":"x"}]}])",
         "rules[0].headers[0] names a header Tovra never sets"},
        {R"([{"urlPattern":"*","action":"mock","headers":[{"name":"Cookie","value":"a=b"}],"status":404,"body":"x"}])",
         ""},
        {headers(R"([{"name":"Cookie","value":"a"}])"), "rules[0].headers[0] names a header Tovra never sets"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(TovraEmulationTools::Wire(rulesOf(c.Rules))), c.Refusal) << c.Rules;
    }
    // A rule that passes is copied over member by member. The base64 body stays encoded text, and
    // Body stays unset, so the record carries just the form that was given.
    const auto wire = TovraEmulationTools::Wire(rulesOf(
        R"([{"urlPattern":"*.png","action":"mock","headers":[{"name":"Content-Type","value":"image/png"}],"status":201,"bodyBase64":"AA=="}])"));
    // Must hold before the next lines dereference the result.
    ASSERT_TRUE(wire);
    ASSERT_EQ(wire->size(), 1u);
    EXPECT_EQ((*wire)[0],
              (Protocol::NetworkRule{.UrlPattern = "*.png",
                                     .Action = RuleAction::Mock,
                                     .Headers = std::vector<Protocol::RuleHeader>{{"Content-Type", "image/png"}},
                                     .Status = 201,
                                     .BodyBase64 = "AA=="}));
}

TEST(TovraEmulationToolsTest, MockBodiesAreMeasuredInBytesPerRuleAndPerCall) {
    // 600000 characters of two UTF-8 bytes each.
    std::string twoByteText;
    for (int i = 0; i < 600000; ++i) {
        twoByteText += "\xC3\xA9";
    }
    const std::string almostMillion(900000, 'a');
    struct Case {
        std::vector<Protocol::NetworkRule> Rules;
        std::string Refusal;
    };
    // Base64 packs 3 bytes into 4 characters. 1333336 characters are 333334 groups, or 1000002
    // bytes; two padding signs take off 2 and leave exactly the limit, while the same length
    // without padding is 2 bytes over. Four bodies of 1000000 bytes fill the shared limit of
    // 4000000 exactly. Malformed padding is refused in each of its forms: a length that is no
    // multiple of four, signs in the middle, three signs, and a character after a sign. The text
    // names the first rule at fault, so two bad bodies give rules[0].
    const Case cases[] = {
        {{mock(std::string(1000000, 'a'))}, ""},
        {{mock(std::string(1000001, 'a'))}, "rules[0] body is larger than 1000000 bytes"},
        {{mock("x"), mock(twoByteText)}, "rules[1] body is larger than 1000000 bytes"},
        {std::vector<Protocol::NetworkRule>(4, mock(std::string(1000000, 'a'))), ""},
        {std::vector<Protocol::NetworkRule>(5, mock(almostMillion)),
         "the mock bodies are larger than 4000000 bytes together"},
        // 1000000 bytes decode from 1333336 characters with two padding signs.
        {{mock(std::nullopt, std::string(1333332, 'A') + "AA==")}, ""},
        {{mock(std::nullopt, std::string(1333336, 'A'))}, "rules[0] body is larger than 1000000 bytes"},
        {{mock(std::nullopt, "")}, ""},
        {{mock(std::nullopt, "YQ="), mock(std::nullopt, "A=")}, "rules[0].bodyBase64 is not base64"},
        {{mock(std::nullopt, "YQ==YQ==")}, "rules[0].bodyBase64 is not base64"},
        {{mock(std::nullopt, "Y===")}, "rules[0].bodyBase64 is not base64"},
        {{mock(std::nullopt, "YQ=A")}, "rules[0].bodyBase64 is not base64"},
    };
    // Loops by index so that a failure can name its row by number; the bodies themselves are far
    // too long to print.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(refusal(TovraEmulationTools::CheckBodies(cases[i].Rules)), cases[i].Refusal) << i;
    }
}

TEST(TovraEmulationToolsTest, TheRulesMayNotOutgrowTheirSentForm) {
    Protocol::CmdNetworkRules command{.RequestId = "req_aaaaaaaaaaaaaaaa", .PageId = "page_aaaaaaaaaaaaaaaa"};
    // Plain letters take one byte each when written, so four bodies of a million send a little
    // over 4000000 bytes, well under the limit of 12000000.
    command.Rules.assign(4, mock(std::string(1000000, 'a')));
    EXPECT_EQ(refusal(TovraEmulationTools::CheckSentSize(command)), "");
    // Control characters are written as six-byte escapes: 4000000 bytes of body become 24000000.
    command.Rules.assign(4, mock(std::string(1000000, '\x01')));
    // The same rules pass the body check, which counts the bytes before escaping. The limit on the
    // sent form therefore needs its own measurement of the whole command and cannot be derived
    // from the body sizes.
    EXPECT_EQ(refusal(TovraEmulationTools::CheckBodies(command.Rules)), "");
    EXPECT_EQ(refusal(TovraEmulationTools::CheckSentSize(command)),
              "the rules are larger than 12000000 bytes once sent");
}

TEST(TovraEmulationToolsTest, TheOverridesAnswerWritesTheEmulationInDecimals) {
    // The values are picked for their decimal form: 150 percent must read 1.5, and a longitude of
    // -1 millionth must read -0.000001 and not use an exponent, as common number formatting would
    // for so small a value.
    Protocol::OverridesResult reply{
        .RequestId = "req_bbbbbbbbbbbbbbbb",
        .Emulation = {.UserAgent = "Agent/1",
                      .DeviceScalePercent = 150,
                      .ColorScheme = Protocol::ColorScheme::Dark,
                      .Geolocation = Protocol::EmulatedGeolocation{.LatitudeE6 = 90000000, .LongitudeE6 = -1},
                      .Locale = "vi-VN"},
        .Rules = {Protocol::RuleState{.UrlPattern = "*", .Action = RuleAction::Block, .Hits = 3}},
        .Viewport = Protocol::OverridesViewport{.Width = 800, .Height = 600},
        .Unknown = std::vector<Protocol::OverridePart>{Protocol::OverridePart::Rules},
    };
    // All three tools answer with what is in force.
    for (const auto& tool : TovraEmulationTools::Steps()) {
        EXPECT_EQ(
            Testing::Answered(tool, reply),
            R"({"emulation":{"userAgent":"Agent/1","deviceScaleFactor":1.5,"colorScheme":"dark","geolocation":{"latitude":90,"longitude":-0.000001},"locale":"vi-VN"},"rules":[{"urlPattern":"*","action":"block","hits":3}],"viewport":{"width":800,"height":600},"unknown":["rules"]})")
            << tool.Name;
    }

    // Assigning a whole new value also clears the user agent, colour scheme and locale of the
    // first reply, because members that the initializer does not name fall back to their defaults.
    // A whole number is written without a fraction, so 200 percent gives 2, and there are no
    // trailing zeros, so 10500000 gives 10.5.
    reply.Emulation = {.DeviceScalePercent = 200,
                       .Geolocation = Protocol::EmulatedGeolocation{
                           .LatitudeE6 = 10500000, .LongitudeE6 = 106700000, .AccuracyMeters = 100}};
    // Unset members disappear from the answer, here viewport and unknown, while the emptied rules
    // list below stays visible as [].
    reply.Viewport.reset();
    reply.Unknown.reset();
    reply.Rules.clear();
    EXPECT_EQ(
        Testing::Answered(Testing::StepsOf<TovraEmulationTools>("page_get_overrides"), reply),
        R"({"emulation":{"deviceScaleFactor":2,"geolocation":{"latitude":10.5,"longitude":106.7,"accuracy":100}},"rules":[]})");

    // Covers the failure path for all of the tools, which must not depend on the overrides that a
    // successful reply carries.
    Testing::ExpectErrorsBecomeErrorResults(TovraEmulationTools::Steps());
    // Another reply kind is the command road's fault, not an answer.
    EXPECT_THROW(Testing::Answered(Testing::StepsOf<TovraEmulationTools>("page_emulate"),
                                   Protocol::ActionResult{.RequestId = "req_bbbbbbbbbbbbbbbb"}),
                 std::logic_error);
}

TEST(TovraEmulationToolsTest, SettingWaitsForThePagesTurnAndReadingDoesNot) {
    // The two tools that change the page are queued, so their calls take turns on it.
    // page_get_overrides is direct and is not held back by them. The list also fixes the order of
    // the tools.
    EXPECT_EQ(
        Testing::TurnsOf<TovraEmulationTools>(),
        (std::vector<std::string>{"page_emulate queued", "page_network_rules queued", "page_get_overrides direct"}));
}

} // namespace
} // namespace Tovra::Bridge::Mcp
