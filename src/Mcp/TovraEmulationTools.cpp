#include "Mcp/TovraEmulationTools.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "Mcp/DecimalNumber.hpp"
#include "Mcp/McpJson.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolMethods.hpp"
#include "Mcp/ToolTable.hpp"
#include "Mcp/TovraTools.hpp"
#include "Mcp/TovraWriteTools.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Protocol/ProtocolJson.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Net::McpCallContext;
using Net::McpToolResult;
using Protocol::RawJson;

// Request headers a "headers" rule may never set; besides these, every "proxy-" header.
constexpr std::array<std::string_view, 9> NeverSetRequestHeaders = {
    "cookie", "host", "content-length", "transfer-encoding", "connection", "upgrade", "te", "trailer", "keep-alive"};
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

const ToolDeclaration& declaration(std::string_view name) {
    return ToolDeclaration::Named(TovraEmulationTools::Declarations(), name);
}

// The exponent of a factor that must be a power of ten.
int decimalsOf(std::int64_t factor) {
    int decimals = 0;
    for (; factor > 1 && factor % 10 == 0; factor /= 10) {
        ++decimals;
    }
    if (factor != 1) {
        throw std::invalid_argument("a scaling factor must be a power of ten");
    }
    return decimals;
}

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
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    const auto letters = text.substr(0, text.size() - padding);
    if (!std::all_of(letters.begin(), letters.end(), isBase64Letter)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(text.size() / 4 * 3 - padding);
}

std::string ruleName(std::size_t index) { return "rules[" + std::to_string(index) + "]"; }

Protocol::NetworkRule wireRule(const RuleArg& rule, std::size_t index) {
    const auto name = ruleName(index);
    if (!rule.UrlPattern || !rule.Action) {
        throw ToolArguments::Invalid(name + " needs urlPattern and action");
    }
    const auto action = TovraTools::WireEnum<Protocol::RuleAction>(*rule.Action, name + ".action");
    std::optional<std::vector<Protocol::RuleHeader>> headers;
    if (rule.Headers) {
        headers.emplace();
        for (std::size_t j = 0; j < rule.Headers->size(); ++j) {
            const auto& header = (*rule.Headers)[j];
            if (!header || !header->Name || !header->Value) {
                throw ToolArguments::Invalid(name + ".headers[" + std::to_string(j) + "] needs name and value");
            }
            headers->push_back(Protocol::RuleHeader{*header->Name, *header->Value});
        }
    }
    const bool hasBody = rule.Body || rule.BodyBase64;
    switch (action) {
    case Protocol::RuleAction::Block:
        if (headers || rule.Status || hasBody) {
            throw ToolArguments::Invalid(name + " (block) takes no headers, status or body");
        }
        break;
    case Protocol::RuleAction::Headers:
        if (rule.Status || hasBody || !headers || headers->empty() || headers->size() > 20) {
            throw ToolArguments::Invalid(name + " (headers) takes 1-20 headers and nothing else");
        }
        break;
    case Protocol::RuleAction::Mock:
        if (rule.Body && rule.BodyBase64) {
            throw ToolArguments::Invalid(name + " (mock) takes body or bodyBase64, not both");
        }
        break;
    }
    if (headers) {
        for (std::size_t j = 0; j < headers->size(); ++j) {
            if (neverSet(action, (*headers)[j].Name)) {
                throw ToolArguments::Invalid(name + ".headers[" + std::to_string(j) +
                                             "] names a header Tovra never sets");
            }
        }
    }
    return Protocol::NetworkRule{
        .UrlPattern = *rule.UrlPattern,
        .Action = action,
        .Headers = std::move(headers),
        .Status = rule.Status,
        .Body = rule.Body,
        .BodyBase64 = rule.BodyBase64,
    };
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

void TovraEmulationTools::Register(const std::shared_ptr<const TovraEmulationTools>& tools, Net::McpServer& server) {
    ToolMethods::Add<TovraEmulationTools>(tools, server, Declarations(),
                                          {{"page_emulate", &TovraEmulationTools::PageEmulateAsync},
                                           {"page_network_rules", &TovraEmulationTools::PageNetworkRulesAsync},
                                           {"page_get_overrides", &TovraEmulationTools::PageGetOverridesAsync}});
}

std::int64_t TovraEmulationTools::Scaled(double value, double min, double max, std::int64_t factor,
                                         std::string_view name) {
    if (!(value >= min && value <= max)) {
        throw ToolArguments::Invalid(std::string(name) + " must be " + DecimalNumber::Of(min).PlainText() + "-" +
                                     DecimalNumber::Of(max).PlainText());
    }
    const auto scaled = DecimalNumber::Of(value).Shifted(decimalsOf(factor)).RoundedHalfAwayFromZero();
    if (!scaled) {
        throw std::out_of_range("a scaled argument does not fit a 64-bit integer");
    }
    return *scaled;
}

Protocol::EmulatedGeolocation TovraEmulationTools::Wire(const GeolocationArg& geolocation) {
    if (!geolocation.Latitude || !geolocation.Longitude) {
        throw ToolArguments::Invalid("geolocation needs latitude and longitude");
    }
    Protocol::EmulatedGeolocation wire;
    wire.LatitudeE6 = Scaled(*geolocation.Latitude, -90, 90, 1000000, "geolocation.latitude");
    wire.LongitudeE6 = Scaled(*geolocation.Longitude, -180, 180, 1000000, "geolocation.longitude");
    if (geolocation.Accuracy) {
        wire.AccuracyMeters = Scaled(*geolocation.Accuracy, 0, 100000, 1, "geolocation.accuracy");
    }
    return wire;
}

std::vector<Protocol::NetworkRule> TovraEmulationTools::Wire(const std::vector<std::optional<RuleArg>>& rules) {
    std::vector<Protocol::NetworkRule> wire;
    wire.reserve(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!rules[i]) {
            throw ToolArguments::Invalid(ruleName(i) + " is null");
        }
        wire.push_back(wireRule(*rules[i], i));
    }
    return wire;
}

void TovraEmulationTools::CheckBodies(const std::vector<Protocol::NetworkRule>& rules) {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        std::int64_t size = 0;
        if (rules[i].Body) {
            size = static_cast<std::int64_t>(rules[i].Body->size());
        } else if (rules[i].BodyBase64) {
            const auto decoded = base64Bytes(*rules[i].BodyBase64);
            if (!decoded) {
                throw ToolArguments::Invalid(ruleName(i) + ".bodyBase64 is not base64");
            }
            size = *decoded;
        }
        if (size > MaxBodyBytes) {
            throw ToolArguments::Invalid(ruleName(i) + " body is larger than 1000000 bytes");
        }
        total += size;
    }
    if (total > MaxBodyBytesPerCall) {
        throw ToolArguments::Invalid("the mock bodies are larger than 4000000 bytes together");
    }
}

void TovraEmulationTools::CheckSentSize(const Protocol::CmdNetworkRules& command) {
    if (Protocol::ProtocolJson::Serialize(command).size() > MaxCommandBytes) {
        throw ToolArguments::Invalid("the rules are larger than 12000000 bytes once sent");
    }
}

std::string TovraEmulationTools::Unscaled(std::int64_t value, std::int64_t factor) {
    return DecimalNumber::OfInteger(value).Shifted(-decimalsOf(factor)).ShortestJson();
}

RawJson TovraEmulationTools::Decimals(const RawJson& emulation) {
    const auto unscaled = [](const RawJson& value, std::int64_t factor) {
        const auto integer = value.AsInt64();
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
                degrees.push_back({"accuracy", *accuracy});
            }
            members.push_back({member.Name, RawJson::MakeObject(std::move(degrees))});
        } else {
            members.push_back(member);
        }
    }
    return RawJson::MakeObject(std::move(members));
}

McpToolResult TovraEmulationTools::Overrides(const Commands::CommandOutcome& outcome) {
    return TovraWriteTools::AnswerAs<Protocol::OverridesResult>(outcome, &OverridesJson);
}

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
        if (member.Name == "emulation" && member.Value.IsObject()) {
            Decimals(member.Value).Write(writer);
        } else {
            member.Value.Write(writer);
        }
    }
    writer.EndObject();
    return writer.Take();
}

boost::asio::awaitable<McpToolResult> TovraEmulationTools::PageEmulateAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_emulate"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto userAgent = args.OptionalString("userAgent");
    auto acceptLanguage = args.OptionalString("acceptLanguage");
    if (acceptLanguage && !userAgent) {
        throw ToolArguments::Invalid("acceptLanguage needs userAgent");
    }
    Protocol::Emulation emulation;
    if (const auto factor = args.OptionalNumber("deviceScaleFactor")) {
        emulation.DeviceScalePercent = Scaled(*factor, 0.5, 4, 100, "deviceScaleFactor");
    }
    if (const auto scheme = args.OptionalString("colorScheme")) {
        emulation.ColorScheme = TovraTools::WireEnum<Protocol::ColorScheme>(*scheme, "colorScheme");
    }
    if (const auto* geolocation = args.Value("geolocation")) {
        emulation.Geolocation = Wire(ToolParamRecords::ReadGeolocation(*geolocation, "geolocation"));
    }
    emulation.UserAgent = std::move(userAgent);
    emulation.AcceptLanguage = std::move(acceptLanguage);
    emulation.Touch = args.OptionalBool("touch");
    emulation.Timezone = args.OptionalString("timezone");
    emulation.Locale = args.OptionalString("locale");
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdEmulate{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .Emulation = std::move(emulation),
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Queued);
    const auto outcome = co_await std::move(pending);
    co_return Overrides(outcome);
}

boost::asio::awaitable<McpToolResult> TovraEmulationTools::PageNetworkRulesAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_network_rules"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    const auto* given = args.Value("rules");
    if (given == nullptr) {
        throw ToolArguments::Invalid("rules is required");
    }
    auto rules = Wire(ToolParamRecords::ReadList<RuleArg>(*given, "rules", &ToolParamRecords::ReadRule));
    std::optional<Protocol::NetworkConditions> conditions;
    if (const auto* value = args.Value("conditions")) {
        conditions = ToolParamRecords::ReadNetworkConditions(*value, "conditions");
        if (!conditions->Offline && !conditions->LatencyMs && !conditions->DownloadKbps && !conditions->UploadKbps) {
            throw ToolArguments::Invalid("conditions needs at least one field");
        }
    }
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdNetworkRules{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .Rules = std::move(rules),
        .Conditions = std::move(conditions),
    });
    CheckBodies(command.Rules);
    CheckSentSize(command);
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Queued);
    const auto outcome = co_await std::move(pending);
    co_return Overrides(outcome);
}

boost::asio::awaitable<McpToolResult> TovraEmulationTools::PageGetOverridesAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_get_overrides"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdOverrides{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return Overrides(outcome);
}

} // namespace Tovra::Bridge::Mcp
