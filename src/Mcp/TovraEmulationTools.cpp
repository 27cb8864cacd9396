/*
 * Turns emulation settings and network rules into protocol commands, and the browser's answer back
 * into the decimals the tools use. On the way in Scaled checks a decimal and makes it an integer;
 * on the way out Decimals undoes this through Unscaled, so a field needs the same factor in both
 * directions. Refused arguments travel as values, and the first one ends the step. Network rules
 * pass their form checks first, then the record's rules, the body sizes and last the size of the
 * written command. The tools that set and the one that reads share one answer function.
 */
#include "Mcp/TovraEmulationTools.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "Mcp/DecimalNumber.hpp"
#include "Mcp/McpJson.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolTable.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Tovra/Bridge/Protocol/ToolNames.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Protocol::RawJson;

// Request headers a "headers" rule may never set; besides these, every "proxy-" header.
constexpr std::array<std::string_view, 9> NeverSetRequestHeaders = {
    "cookie", "host", "content-length", "transfer-encoding", "connection", "upgrade", "te", "trailer", "keep-alive"};
// Compared with a name already in lower case, so this and the two header lists must stay in lower
// case.
constexpr std::string_view ProxyHeaderPrefix = "proxy-";
// Response headers a "mock" rule may never send back.
constexpr std::array<std::string_view, 12> NeverSentResponseHeaders = {"set-cookie",
                                                                       "set-cookie2",
                                                                       "clear-site-data",
                                                                       "strict-transport-security",
                                                                       "alt-svc",
                                                                       "nel",
                                                                       "report-to",
                                                                       "reporting-endpoints",
                                                                       "expect-ct",
                                                                       "public-key-pins",
                                                                       "public-key-pins-report-only",
                                                                       "service-worker-allowed"};

// The exponent of a factor that must be a power of ten.
int decimalsOf(std::int64_t factor) {
    // Divides by ten while that leaves no remainder: 1000000 gives 6, 100 gives 2 and 1 gives 0.
    // For 250 the loop stops at 25, which is not 1, so it throws; zero and negative factors skip
    // the loop and throw too.
    int decimals = 0;
    for (; factor > 1 && factor % 10 == 0; factor /= 10) {
        ++decimals;
    }
    if (factor != 1) {
        throw std::invalid_argument("a scaling factor must be a power of ten");
    }
    return decimals;
}

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the process
// locale. Header names are case-insensitive, and the lists are matched exactly.
std::string asciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, const std::string& lowerName) {
    return std::find(names.begin(), names.end(), lowerName) != names.end();
}

// The forbidden names depend on the direction: a headers rule is held to the request list and the
// proxy prefix, a mock rule to the response list. "Cookie" is thus refused in a headers rule but
// not by this check in a mock. For a block rule the answer is false.
bool neverSet(Protocol::RuleAction action, std::string_view name) {
    const auto lower = asciiLower(name);
    if (action == Protocol::RuleAction::Headers) {
        return listed(NeverSetRequestHeaders, lower) || lower.starts_with(ProxyHeaderPrefix);
    }
    return action == Protocol::RuleAction::Mock && listed(NeverSentResponseHeaders, lower);
}

bool isBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The byte count that padded standard base64 decodes to; nothing when the text is not such base64.
std::optional<std::int64_t> base64Bytes(std::string_view text) {
    // Padded base64 comes in groups of four characters. Empty text passes this test and counts as
    // 0 bytes.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // At most two padding characters are taken off, and the size test guards the index on short
    // text. In "====" two signs remain among the letters, so the text is refused.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    const auto letters = text.substr(0, text.size() - padding);
    if (!std::all_of(letters.begin(), letters.end(), isBase64Letter)) {
        return std::nullopt;
    }
    // Each group of four stands for three bytes, less one for each padding character: "TWE=" has
    // one group and one sign, so 1 * 3 - 1 = 2 bytes.
    return static_cast<std::int64_t>(text.size() / 4 * 3 - padding);
}

std::string ruleName(std::size_t index) { return "rules[" + std::to_string(index) + "]"; }

// Checks one rule in a fixed order: required fields, the action's name, the form of each header,
// what the action allows, and last the forbidden header names. The index serves the error texts
// alone, so that the caller can tell which rule was refused.
ArgumentResult<Protocol::NetworkRule> wireRule(const RuleArg& rule, std::size_t index) {
    const auto name = ruleName(index);
    const auto refused = [&name](const std::string& text) { return std::unexpected(ArgumentError{name + text}); };
    if (!rule.UrlPattern || !rule.Action) {
        return refused(" needs urlPattern and action");
    }
    const auto action = ToolRunner::WireEnum<Protocol::RuleAction>(*rule.Action, name + ".action");
    if (!action) {
        return std::unexpected(action.error());
    }
    std::optional<std::vector<Protocol::RuleHeader>> headers;
    if (rule.Headers) {
        headers.emplace();
        for (std::size_t j = 0; j < rule.Headers->size(); ++j) {
            const auto& header = (*rule.Headers)[j];
            // Three cases share one refusal: the entry itself is null, its name is absent, or its
            // value is absent. The null test must come first, as the others read through the
            // entry.
            if (!header || !header->Name || !header->Value) {
                return refused(".headers[" + std::to_string(j) + "] needs name and value");
            }
            headers->push_back(Protocol::RuleHeader{*header->Name, *header->Value});
        }
    }
    // Presence counts, not length: an empty body is still a body, so a block or headers rule that
    // has one is refused.
    const bool hasBody = rule.Body || rule.BodyBase64;
    switch (*action) {
    case Protocol::RuleAction::Block:
        if (headers || rule.Status || hasBody) {
            return refused(" (block) takes no headers, status or body");
        }
        break;
    case Protocol::RuleAction::Headers:
        // A missing list and an empty list are both refused, since a headers rule without headers
        // would do nothing. The null test stands before the size tests that read the list.
        if (rule.Status || hasBody || !headers || headers->empty() || headers->size() > 20) {
            return refused(" (headers) takes 1-20 headers and nothing else");
        }
        break;
    case Protocol::RuleAction::Mock:
        // Headers, status and body are each optional for a mock at this point; only two bodies at
        // once contradict each other.
        if (rule.Body && rule.BodyBase64) {
            return refused(" (mock) takes body or bodyBase64, not both");
        }
        break;
    }
    // Runs after the switch, so a rule of the wrong shape is told that first. A block rule has no
    // headers by now, which leaves the headers and mock actions to judge.
    if (headers) {
        for (std::size_t j = 0; j < headers->size(); ++j) {
            if (neverSet(*action, (*headers)[j].Name)) {
                return refused(".headers[" + std::to_string(j) + "] names a header Tovra never sets");
            }
        }
    }
    return Protocol::NetworkRule{
        .UrlPattern = *rule.UrlPattern,
        .Action = *action,
        .Headers = std::move(headers),
        .Status = rule.Status,
        .Body = rule.Body,
        .BodyBase64 = rule.BodyBase64,
    };
}

// The emulation asked for: the tool's own checks in their order, each decimal in the wire's units.
ArgumentResult<Protocol::Emulation> wireEmulation(const ToolArgs& args) {
    auto userAgent = args.OptionalString("userAgent");
    auto acceptLanguage = args.OptionalString("acceptLanguage");
    // Judged before the other arguments are read, so this refusal comes first when several things
    // are wrong.
    if (acceptLanguage && !userAgent) {
        return std::unexpected(ArgumentError{"acceptLanguage needs userAgent"});
    }
    Protocol::Emulation emulation;
    if (const auto factor = args.OptionalNumber("deviceScaleFactor")) {
        // The wire carries whole percent: 1.5 becomes 150. Decimals divides by the same 100 when
        // the answer comes back.
        const auto percent = TovraEmulationTools::Scaled(*factor, 0.5, 4, 100, "deviceScaleFactor");
        if (!percent) {
            return std::unexpected(percent.error());
        }
        emulation.DeviceScalePercent = *percent;
    }
    if (const auto scheme = args.OptionalString("colorScheme")) {
        const auto wire = ToolRunner::WireEnum<Protocol::ColorScheme>(*scheme, "colorScheme");
        if (!wire) {
            return std::unexpected(wire.error());
        }
        emulation.ColorScheme = *wire;
    }
    // A left-out geolocation leaves the field unset. One that is given must pass as a whole, or
    // the entire emulation is refused.
    if (const auto* geolocation = args.Value("geolocation")) {
        auto wire = TovraEmulationTools::Wire(ToolParamRecords::ReadGeolocation(*geolocation, "geolocation"));
        if (!wire) {
            return std::unexpected(wire.error());
        }
        emulation.Geolocation = *wire;
    }
    emulation.UserAgent = std::move(userAgent);
    emulation.AcceptLanguage = std::move(acceptLanguage);
    emulation.Touch = args.OptionalBool("touch");
    emulation.Timezone = args.OptionalString("timezone");
    emulation.Locale = args.OptionalString("locale");
    return emulation;
}

ArgumentResult<Protocol::IMessage> emulateCommand(const ToolArgs& args) {
    auto emulation = wireEmulation(args);
    if (!emulation) {
        return std::unexpected(emulation.error());
    }
    return Protocol::CmdEmulate{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = args.String("pageId"),
        .Emulation = std::move(*emulation),
    };
}

ArgumentResult<Protocol::IMessage> networkRulesCommand(const ToolArgs& args) {
    const auto* given = args.Value("rules");
    if (given == nullptr) {
        return std::unexpected(ArgumentError{"rules is required"});
    }
    // Two steps: the JSON is first read into optional fields, then Wire demands the ones that each
    // rule needs. This keeps "absent" apart from a value until the checks have run.
    auto rules =
        TovraEmulationTools::Wire(ToolParamRecords::ReadList<RuleArg>(*given, "rules", &ToolParamRecords::ReadRule));
    if (!rules) {
        return std::unexpected(rules.error());
    }
    std::optional<Protocol::NetworkConditions> conditions;
    if (const auto* value = args.Value("conditions")) {
        conditions = ToolParamRecords::ReadNetworkConditions(*value, "conditions");
        if (!conditions->Offline && !conditions->LatencyMs && !conditions->DownloadKbps && !conditions->UploadKbps) {
            return std::unexpected(ArgumentError{"conditions needs at least one field"});
        }
    }
    // The record's own rules (counts, lengths, forms) are named before the bodies are measured;
    // the runner's check of the record afterwards finds nothing more.
    auto command = ToolRunner::Checked(Protocol::CmdNetworkRules{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = args.String("pageId"),
        .Rules = std::move(*rules),
        .Conditions = std::move(conditions),
    });
    if (!command) {
        return std::unexpected(command.error());
    }
    // Bodies are measured before the whole command is written out, so a body that is too large is
    // reported with its rule's index rather than as a general size error.
    if (auto bodies = TovraEmulationTools::CheckBodies(command->Rules); !bodies) {
        return std::unexpected(bodies.error());
    }
    if (auto sent = TovraEmulationTools::CheckSentSize(*command); !sent) {
        return std::unexpected(sent.error());
    }
    // Moved into the message variant, as the rules may hold megabytes of body text that a copy
    // would duplicate.
    return std::move(*command);
}

ArgumentResult<Protocol::IMessage> overridesCommand(const ToolArgs& args) {
    return Protocol::CmdOverrides{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = args.String("pageId"),
    };
}

// Serves all three tools, so each must be answered with an OverridesResult; another reply kind
// makes ReplyAs throw.
std::string overridesAnswer(const Protocol::IMessage& reply) {
    return TovraEmulationTools::OverridesJson(ToolRunner::ReplyAs<Protocol::OverridesResult>(reply));
}

} // namespace

TovraEmulationTools::TovraEmulationTools(std::shared_ptr<const PageCommands> commands)
    : commands_(std::move(commands)) {
    if (!commands_) {
        throw std::invalid_argument("commands are required");
    }
}

const std::vector<ToolDeclaration>& TovraEmulationTools::Declarations() {
    static const std::vector<ToolDeclaration> tools = ToolTable::Group("TovraEmulationTools");
    return tools;
}

const std::vector<ToolSteps>& TovraEmulationTools::Steps() {
    using Turn = TovraTools::PageTurn;
    // Setting waits for the page's turn; reading what is in force goes straight to the page.
    static const std::vector<ToolSteps> steps{
        {Protocol::ToolNames::PageEmulate, Turn::Queued, &emulateCommand, &overridesAnswer},
        {Protocol::ToolNames::PageNetworkRules, Turn::Queued, &networkRulesCommand, &overridesAnswer},
        {Protocol::ToolNames::PageGetOverrides, Turn::Direct, &overridesCommand, &overridesAnswer},
    };
    return steps;
}

void TovraEmulationTools::Register(const std::shared_ptr<const TovraEmulationTools>& tools, Net::McpServer& server) {
    if (!tools) {
        throw std::invalid_argument("tools are required");
    }
    // The steps refer to plain functions and the handlers share the commands, so nothing
    // registered here points back to this object.
    ToolRunner::Add(tools->commands_, server, Declarations(), Steps());
}

ArgumentResult<std::int64_t> TovraEmulationTools::Scaled(double value, double min, double max, std::int64_t factor,
                                                         std::string_view name) {
    // Both bounds are allowed. The test is written as a negated "in range" because comparisons
    // with NaN are false: NaN is refused here, while "below min or above max" would let it
    // through.
    if (!(value >= min && value <= max)) {
        return std::unexpected(ArgumentError{std::string(name) + " must be " + DecimalNumber::Of(min).PlainText() +
                                             "-" + DecimalNumber::Of(max).PlainText()});
    }
    // The decimal point is moved by the factor's exponent, then the number is rounded with halves
    // going away from zero. With factor 100, 1.125 becomes 112.5 and then 113.
    const auto scaled = DecimalNumber::Of(value).Shifted(decimalsOf(factor)).RoundedHalfAwayFromZero();
    // The ranges used here cannot reach this: the largest, 180 degrees in millionths, is
    // 180000000. It guards against a new caller with a range or factor that is too large, hence an
    // exception and not an argument error.
    if (!scaled) {
        throw std::out_of_range("a scaled argument does not fit a 64-bit integer");
    }
    return *scaled;
}

// Latitude and longitude are required together and become millionths of a degree, so 52.5 becomes
// 52500000. The first coordinate out of range is the one reported.
ArgumentResult<Protocol::EmulatedGeolocation> TovraEmulationTools::Wire(const GeolocationArg& geolocation) {
    if (!geolocation.Latitude || !geolocation.Longitude) {
        return std::unexpected(ArgumentError{"geolocation needs latitude and longitude"});
    }
    const auto latitude = Scaled(*geolocation.Latitude, -90, 90, 1000000, "geolocation.latitude");
    if (!latitude) {
        return std::unexpected(latitude.error());
    }
    const auto longitude = Scaled(*geolocation.Longitude, -180, 180, 1000000, "geolocation.longitude");
    if (!longitude) {
        return std::unexpected(longitude.error());
    }
    Protocol::EmulatedGeolocation wire{.LatitudeE6 = *latitude, .LongitudeE6 = *longitude};
    if (geolocation.Accuracy) {
        // Factor 1 moves no decimal point, so this only checks the range and rounds to whole
        // metres: 12.5 becomes 13.
        const auto accuracy = Scaled(*geolocation.Accuracy, 0, 100000, 1, "geolocation.accuracy");
        if (!accuracy) {
            return std::unexpected(accuracy.error());
        }
        wire.AccuracyMeters = *accuracy;
    }
    return wire;
}

ArgumentResult<std::vector<Protocol::NetworkRule>>
TovraEmulationTools::Wire(const std::vector<std::optional<RuleArg>>& rules) {
    std::vector<Protocol::NetworkRule> wire;
    wire.reserve(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // A null list entry is refused with its position, not skipped, so the indexes in later
        // error texts still match the caller's list.
        if (!rules[i]) {
            return std::unexpected(ArgumentError{ruleName(i) + " is null"});
        }
        auto rule = wireRule(*rules[i], i);
        if (!rule) {
            return std::unexpected(rule.error());
        }
        wire.push_back(std::move(*rule));
    }
    return wire;
}

// Counts the bytes a body stands for, not the characters sent: plain text by its byte length,
// base64 by its decoded length. A rule without a body adds 0. Expects rules that passed Wire,
// which refuses a mock with both bodies; here the plain one would win.
ArgumentResult<void> TovraEmulationTools::CheckBodies(const std::vector<Protocol::NetworkRule>& rules) {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        std::int64_t size = 0;
        if (rules[i].Body) {
            size = static_cast<std::int64_t>(rules[i].Body->size());
        } else if (rules[i].BodyBase64) {
            const auto decoded = base64Bytes(*rules[i].BodyBase64);
            if (!decoded) {
                return std::unexpected(ArgumentError{ruleName(i) + ".bodyBase64 is not base64"});
            }
            size = *decoded;
        }
        // A body of exactly the limit passes, as does a total of exactly the limit below.
        if (size > MaxBodyBytes) {
            return std::unexpected(ArgumentError{ruleName(i) + " body is larger than 1000000 bytes"});
        }
        total += size;
    }
    // Needed besides the limit for one body: five bodies of 900000 bytes pass one by one but make
    // 4500000 together.
    if (total > MaxBodyBytesPerCall) {
        return std::unexpected(ArgumentError{"the mock bodies are larger than 4000000 bytes together"});
    }
    return {};
}

ArgumentResult<void> TovraEmulationTools::CheckSentSize(const Protocol::CmdNetworkRules& command) {
    // The written form can be far larger than the bodies just counted. Base64 takes four
    // characters for three bytes, and JSON spells a control character such as U+0001 with six, so
    // 3000000 of them would become 18000000 bytes.
    if (Protocol::ProtocolJson::Serialize(command).size() > MaxCommandBytes) {
        return std::unexpected(ArgumentError{"the rules are larger than 12000000 bytes once sent"});
    }
    return {};
}

// The inverse of Scaled, apart from what rounding dropped: 150 with factor 100 gives 1.5. Moving
// the decimal point avoids the binary error that a floating-point division could bring into the
// text.
std::string TovraEmulationTools::Unscaled(std::int64_t value, std::int64_t factor) {
    return DecimalNumber::OfInteger(value).Shifted(-decimalsOf(factor)).ShortestJson();
}

// Rebuilds the object member by member in its given order, renaming the scaled fields to the
// tools' argument names. Members it does not know at this level are kept as they are, but inside
// geolocation only the three named below are carried over.
RawJson TovraEmulationTools::Decimals(const RawJson& emulation) {
    const auto unscaled = [](const RawJson& value, std::int64_t factor) {
        const auto integer = value.AsInt64();
        // A value that is not an integer, such as null, is passed on unchanged rather than
        // refused.
        return integer ? RawJson::MakeNumber(Unscaled(*integer, factor)) : value;
    };
    std::vector<RawJson::Member> members;
    for (const auto& member : emulation.Members()) {
        if (member.Name == "deviceScalePercent") {
            members.push_back({"deviceScaleFactor", unscaled(member.Value, 100)});
        } else if (member.Name == "geolocation" && member.Value.IsObject()) {
            std::vector<RawJson::Member> degrees;
            if (const auto* latitude = member.Value.Find("latitudeE6")) {
                degrees.push_back({"latitude", unscaled(*latitude, 1000000)});
            }
            if (const auto* longitude = member.Value.Find("longitudeE6")) {
                degrees.push_back({"longitude", unscaled(*longitude, 1000000)});
            }
            if (const auto* accuracy = member.Value.Find("accuracyMeters")) {
                // Already in whole metres on the wire, so only the name changes.
                degrees.push_back({"accuracy", *accuracy});
            }
            members.push_back({member.Name, RawJson::MakeObject(std::move(degrees))});
        } else {
            members.push_back(member);
        }
    }
    return RawJson::MakeObject(std::move(members));
}

// Writes the record to JSON, reads that back and copies its members to a new object, so members
// other than emulation need no code of their own here. Their order stays that of the written
// reply.
std::string TovraEmulationTools::OverridesJson(const Protocol::OverridesResult& reply) {
    // Our own writer's output: it always reads back.
    const auto written = RawJson::Parse(McpJson::WriteReply(Protocol::IMessage(reply)));
    if (!written || !written->IsObject()) {
        throw std::logic_error("a reply record did not write as one JSON object");
    }
    Protocol::JsonWriter writer;
    writer.BeginObject();
    for (const auto& member : written->Members()) {
        writer.Key(member.Name);
        // An emulation that is not an object, null for one, has nothing to convert and takes the
        // plain branch.
        if (member.Name == "emulation" && member.Value.IsObject()) {
            Decimals(member.Value).Write(writer);
        } else {
            member.Value.Write(writer);
        }
    }
    writer.EndObject();
    return writer.Take();
}

} // namespace Tovra::Bridge::Mcp
