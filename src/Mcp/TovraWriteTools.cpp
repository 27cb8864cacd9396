#include "Mcp/TovraWriteTools.hpp"

#include <array>
#include <set>
#include <stdexcept>

#include "Protocol/KeyChords.hpp"
#include "Mcp/McpJson.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolArguments.hpp"
#include "Mcp/ToolMethods.hpp"
#include "Mcp/ToolTable.hpp"
#include "Mcp/ToolParamRecords.hpp"
#include "Mcp/TovraTools.hpp"
#include "Protocol/GeneratedTables.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Protocol/Message.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "Protocol/Utf8.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Net::McpCallContext;
using Net::McpToolResult;
using Protocol::KeyChords;

// What the wheel scrolls when the agent names no amount.
constexpr std::int64_t DefaultScrollAmount = 600;
// The most a slow typing may take: characters x (delayMs + 5) ms.
constexpr std::int64_t MaxTypingMs = 10000;
constexpr std::int64_t TypingOverheadMs = 5;

const ToolDeclaration& declaration(std::string_view name) {
    return ToolDeclaration::Named(TovraWriteTools::Declarations(), name);
}

std::string placeholder() { return std::string(PageCommands::PlaceholderRequestId); }

// One end of a drag: a ref alone, or both coordinates and no ref.
void checkDragEnd(const std::optional<std::string>& ref, const std::optional<std::int64_t>& x,
                  const std::optional<std::int64_t>& y, std::string_view refName, std::string_view pointNames) {
    const bool byRef = ref && !x && !y;
    const bool byPoint = !ref && x && y;
    if (!byRef && !byPoint) {
        throw ToolArguments::Invalid("give " + std::string(refName) + ", or " + std::string(pointNames) + " together");
    }
}

// The FILL_FORM_RESULT as the agent reads it: the page's own change flags are not in the reply,
// so they are written as fixed values; each field carries its range note, if any.
std::string fillFormAnswer(const Protocol::FillFormResult& reply) {
    Protocol::JsonWriter writer;
    writer.BeginObject();
    writer.Key("pageChanged");
    writer.Bool(false);
    writer.Key("newPageIds");
    writer.BeginArray();
    writer.EndArray();
    writer.Key("fields");
    writer.BeginArray();
    for (const auto& field : reply.Fields) {
        auto json = McpJson::Write(field);
        const Protocol::FieldRangeNote* note = nullptr;
        if (reply.OutOfRange) {
            for (const auto& candidate : *reply.OutOfRange) {
                if (candidate.Ref == field.Ref) {
                    note = &candidate;
                    break;
                }
            }
        }
        if (note != nullptr) {
            // The field's own object, with "outOfRange" as its last member.
            json.pop_back();
            json += ",\"outOfRange\":" + McpJson::Write(Protocol::RangeNote{note->Side, note->Min, note->Max}) + "}";
        }
        writer.Raw(json);
    }
    writer.EndArray();
    writer.EndObject();
    return writer.Take();
}

} // namespace

TovraWriteTools::TovraWriteTools(std::shared_ptr<const PageCommands> commands, std::shared_ptr<PageOwners> owners)
    : commands_(std::move(commands)), owners_(std::move(owners)) {
    if (!commands_ || !owners_) {
        throw std::invalid_argument("commands and owners are required");
    }
}

const std::vector<ToolDeclaration>& TovraWriteTools::Declarations() {
    static const std::vector<ToolDeclaration> tools = ToolTable::Group("TovraWriteTools");
    return tools;
}

void TovraWriteTools::Register(const std::shared_ptr<const TovraWriteTools>& tools, Net::McpServer& server) {
    ToolMethods::Add<TovraWriteTools>(tools, server, Declarations(),
                                      {{"page_click", &TovraWriteTools::PageClickAsync},
                                       {"page_hover", &TovraWriteTools::PageHoverAsync},
                                       {"page_scroll_to_ref", &TovraWriteTools::PageScrollToRefAsync},
                                       {"page_fill", &TovraWriteTools::PageFillAsync},
                                       {"page_select_option", &TovraWriteTools::PageSelectOptionAsync},
                                       {"page_type", &TovraWriteTools::PageTypeAsync},
                                       {"page_press_key", &TovraWriteTools::PagePressKeyAsync},
                                       {"page_scroll", &TovraWriteTools::PageScrollAsync},
                                       {"page_drag", &TovraWriteTools::PageDragAsync},
                                       {"page_fill_form", &TovraWriteTools::PageFillFormAsync}});
}

bool TovraWriteTools::IsQueuedWrite(std::string_view kind) noexcept {
    return Protocol::ProtocolInfo::IsQueuedWrite(kind);
}

Net::McpToolResult TovraWriteTools::Answer(const Commands::CommandOutcome& outcome) {
    if (outcome.Error) {
        return TovraTools::Error(*outcome.Error);
    }
    if (!outcome.Result) {
        throw std::logic_error("a command outcome holds neither a reply nor an error");
    }
    Net::McpToolResult result;
    result.Content.push_back(TovraTools::Text(McpJson::WriteReply(*outcome.Result)));
    return result;
}

boost::asio::awaitable<Net::McpToolResult> TovraWriteTools::QueuedAsync(const PageCommands& commands,
                                                                        McpCallContext& call, std::string browserId,
                                                                        Protocol::IMessage command) {
    TovraTools::CheckBrowserId(browserId);
    if (auto violation = Protocol::ProtocolValidation::FirstViolation(command)) {
        throw ToolArguments::Invalid(*violation);
    }
    const auto kind = Protocol::TypeOf(command);
    const auto pageView = Protocol::Generated::CommandPageId(command);
    if (!IsQueuedWrite(kind) || !pageView) {
        throw std::invalid_argument(std::string(kind) + " is not a queued write");
    }
    std::string pageId(*pageView);
    auto pending = TovraTools::SendToPageAsync(commands, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Queued);
    const auto outcome = co_await std::move(pending);
    co_return Answer(outcome);
}

Protocol::CmdPointer TovraWriteTools::PointerCommand(std::string pageId, Protocol::PointerAction action,
                                                     std::optional<std::string> snapshotId,
                                                     std::optional<std::string> ref, std::optional<std::int64_t> x,
                                                     std::optional<std::int64_t> y) {
    const bool element = snapshotId || ref;
    const bool point = x || y;
    if (element == point) {
        throw ToolArguments::Invalid("give snapshotId and ref, or x and y");
    }
    if (element && !(snapshotId && ref)) {
        throw ToolArguments::Invalid("give snapshotId and ref together");
    }
    if (point && !(x && y)) {
        throw ToolArguments::Invalid("give x and y together");
    }
    return Protocol::CmdPointer{.RequestId = placeholder(),
                                .PageId = std::move(pageId),
                                .Action = action,
                                .SnapshotId = std::move(snapshotId),
                                .Ref = std::move(ref),
                                .X = x,
                                .Y = y};
}

std::int32_t TovraWriteTools::ModifierMask(const std::optional<std::vector<std::optional<std::string>>>& modifiers) {
    std::int32_t mask = 0;
    if (!modifiers) {
        return mask;
    }
    for (const auto& name : *modifiers) {
        const auto bit = name ? KeyChords::ModifierBit(*name) : std::nullopt;
        if (!bit || (mask & *bit) != 0) {
            throw ToolArguments::Invalid("modifiers must be distinct names of Alt, Control, Meta, Shift");
        }
        mask |= *bit;
    }
    return mask;
}

boost::asio::awaitable<McpToolResult> TovraWriteTools::PageClickAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_click"), call.Arguments);
    auto command =
        PointerCommand(args.String("pageId"), Protocol::PointerAction::Click, args.OptionalString("snapshotId"),
                       args.OptionalString("ref"), args.OptionalInt("x"), args.OptionalInt("y"));
    if (const auto button = args.OptionalString("button")) {
        // A left click, asked for or not, carries no button: a plain click suits every extension.
        const auto pressed = TovraTools::WireEnum<Protocol::MouseButton>(*button, "button");
        if (pressed != Protocol::MouseButton::Left) {
            command.Button = pressed;
        }
    }
    const auto mask = ModifierMask(args.OptionalStringList("modifiers"));
    if (const auto count = args.OptionalInt("clickCount"); count && *count != 1) {
        command.ClickCount = *count;
    }
    if (mask != 0) {
        command.Modifiers = mask;
    }
    auto pending = QueuedAsync(*commands_, call, args.String("browserId"), std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraWriteTools::PageHoverAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_hover"), call.Arguments);
    auto command =
        PointerCommand(args.String("pageId"), Protocol::PointerAction::Hover, args.OptionalString("snapshotId"),
                       args.OptionalString("ref"), args.OptionalInt("x"), args.OptionalInt("y"));
    auto pending = QueuedAsync(*commands_, call, args.String("browserId"), std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraWriteTools::PageScrollToRefAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_scroll_to_ref"), call.Arguments);
    Protocol::CmdPointer command{.RequestId = placeholder(),
                                 .PageId = args.String("pageId"),
                                 .Action = Protocol::PointerAction::ScrollIntoView,
                                 .SnapshotId = args.String("snapshotId"),
                                 .Ref = args.String("ref")};
    auto pending = QueuedAsync(*commands_, call, args.String("browserId"), std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraWriteTools::PageFillAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_fill"), call.Arguments);
    Protocol::CmdFill command{.RequestId = placeholder(),
                              .PageId = args.String("pageId"),
                              .SnapshotId = args.String("snapshotId"),
                              .Ref = args.String("ref"),
                              .Value = args.String("value")};
    auto pending = QueuedAsync(*commands_, call, args.String("browserId"), std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraWriteTools::PageSelectOptionAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_select_option"), call.Arguments);
    auto value = args.OptionalString("value");
    auto label = args.OptionalString("label");
    if (value.has_value() == label.has_value()) {
        throw ToolArguments::Invalid("give exactly one of value and label");
    }
    Protocol::CmdSelectOption command{.RequestId = placeholder(),
                                      .PageId = args.String("pageId"),
                                      .SnapshotId = args.String("snapshotId"),
                                      .Ref = args.String("ref"),
                                      .Value = std::move(value),
                                      .Label = std::move(label)};
    auto pending = QueuedAsync(*commands_, call, args.String("browserId"), std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraWriteTools::PageTypeAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_type"), call.Arguments);
    auto snapshotId = args.OptionalString("snapshotId");
    auto ref = args.OptionalString("ref");
    if (snapshotId.has_value() != ref.has_value()) {
        throw ToolArguments::Invalid("give snapshotId and ref together, or neither");
    }
    auto command = TovraTools::Checked(Protocol::CmdType{.RequestId = placeholder(),
                                                         .PageId = args.String("pageId"),
                                                         .Text = args.String("text"),
                                                         .DelayMs = args.Int("delayMs"),
                                                         .SnapshotId = std::move(snapshotId),
                                                         .Ref = std::move(ref)});
    // Characters typed one by one: a character outside the Basic Multilingual Plane is one key.
    if (command.DelayMs > 0 &&
        Protocol::ScalarCount(command.Text) * (command.DelayMs + TypingOverheadMs) > MaxTypingMs) {
        throw ToolArguments::Invalid(
            "text is too long for this delayMs: characters \xC3\x97 (delayMs + 5) must be at most 10000");
    }
    auto pending = QueuedAsync(*commands_, call, args.String("browserId"), std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraWriteTools::PagePressKeyAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_press_key"), call.Arguments);
    auto parsed = KeyChords::Parse(args.String("key"));
    if (!parsed) {
        throw ToolArguments::Invalid("key is not a supported key or combination");
    }
    Protocol::CmdPressKey command{.RequestId = placeholder(),
                                  .PageId = args.String("pageId"),
                                  .Key = parsed->Key,
                                  .Chord = std::move(parsed->Chord)};
    auto pending = QueuedAsync(*commands_, call, args.String("browserId"), std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraWriteTools::PageScrollAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_scroll"), call.Arguments);
    constexpr std::string_view oneForm = "give either direction (and optional amount) or both x and y";
    const auto direction = args.OptionalString("direction");
    const auto amount = args.OptionalInt("amount");
    const auto x = args.OptionalInt("x");
    const auto y = args.OptionalInt("y");
    auto snapshotId = args.OptionalString("snapshotId");
    auto ref = args.OptionalString("ref");
    const auto atX = args.OptionalInt("atX");
    const auto atY = args.OptionalInt("atY");
    Protocol::CmdScroll command{.RequestId = placeholder(), .PageId = args.String("pageId")};
    if (!direction) {
        if (amount || snapshotId || ref || atX || atY || !x || !y) {
            throw ToolArguments::Invalid(std::string(oneForm));
        }
        command.X = x;
        command.Y = y;
    } else {
        const bool refPlace = snapshotId || ref;
        const bool pointPlace = atX || atY;
        if (x || y) {
            throw ToolArguments::Invalid(std::string(oneForm));
        }
        if (refPlace && pointPlace) {
            throw ToolArguments::Invalid("give snapshotId and ref, or atX and atY, not both");
        }
        if (refPlace && !(snapshotId && ref)) {
            throw ToolArguments::Invalid("give snapshotId and ref together");
        }
        if (pointPlace && !(atX && atY)) {
            throw ToolArguments::Invalid("give atX and atY together");
        }
        command.Direction = TovraTools::WireEnum<Protocol::ScrollDirection>(*direction, "direction");
        command.Amount = amount.value_or(DefaultScrollAmount);
        command.SnapshotId = std::move(snapshotId);
        command.Ref = std::move(ref);
        command.AtX = atX;
        command.AtY = atY;
    }
    auto pending = QueuedAsync(*commands_, call, args.String("browserId"), std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraWriteTools::PageDragAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_drag"), call.Arguments);
    Protocol::CmdDrag command{.RequestId = placeholder(),
                              .PageId = args.String("pageId"),
                              .SnapshotId = args.OptionalString("snapshotId"),
                              .Ref = args.OptionalString("ref"),
                              .ToRef = args.OptionalString("toRef"),
                              .X = args.OptionalInt("x"),
                              .Y = args.OptionalInt("y"),
                              .ToX = args.OptionalInt("toX"),
                              .ToY = args.OptionalInt("toY")};
    checkDragEnd(command.Ref, command.X, command.Y, "ref", "x and y");
    checkDragEnd(command.ToRef, command.ToX, command.ToY, "toRef", "toX and toY");
    if (command.SnapshotId.has_value() != (command.Ref || command.ToRef)) {
        throw ToolArguments::Invalid("give snapshotId exactly when ref or toRef is given");
    }
    auto pending = QueuedAsync(*commands_, call, args.String("browserId"), std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraWriteTools::PageFillFormAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_fill_form"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto pageId = args.String("pageId");
    Protocol::CmdFillForm command{
        .RequestId = placeholder(), .PageId = pageId, .SnapshotId = args.String("snapshotId")};
    const auto* fields = args.Value("fields");
    for (auto& field :
         ToolParamRecords::ReadList<Protocol::FormField>(*fields, "fields", &ToolParamRecords::ReadFormField)) {
        // A null field reads as an empty one, which the record check refuses by its ref.
        command.Fields.push_back(field.value_or(Protocol::FormField{}));
    }
    command = TovraTools::Checked(std::move(command));
    std::set<std::string_view> refs;
    for (std::size_t i = 0; i < command.Fields.size(); ++i) {
        if (!refs.insert(command.Fields[i].Ref).second) {
            throw ToolArguments::Invalid("fields[" + std::to_string(i) + "] repeats the ref of an earlier field");
        }
    }
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Queued);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::AnswerAs<Protocol::FillFormResult>(outcome, &fillFormAnswer);
}

} // namespace Tovra::Bridge::Mcp
