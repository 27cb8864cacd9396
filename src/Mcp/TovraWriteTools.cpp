#include "Mcp/TovraWriteTools.hpp"

#include <array>
#include <set>
#include <stdexcept>

#include "Protocol/KeyChords.hpp"
#include "Mcp/McpJson.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolArguments.hpp"
#include "Mcp/ToolMethods.hpp"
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

std::vector<ToolDeclaration> makeDeclarations() {
    using P = ToolParameter;
    const auto browserId = TovraTools::BrowserIdParameter();
    const auto pageId = TovraTools::PageIdParameter();
    // The element or point that the pointer tools aim at, then the tool's own options.
    const auto withPointer = [&](std::vector<ToolParameter> options) {
        std::vector<ToolParameter> parameters{
            browserId,
            pageId,
            P::Optional("snapshotId", ParamType::String(),
                        "The snapshotId the ref comes from (page_snapshot). Not with x, y."),
            P::Optional("ref", ParamType::String(), "A ref such as A12 from that snapshot. Not with x, y."),
            P::Optional("x", ParamType::Integer(),
                        "With y: a point in CSS px of the viewport (0-10000), instead of snapshotId + ref. From a "
                        "viewport page_screenshot: x = imageX \xC3\x97 cssWidth / width."),
            P::Optional("y", ParamType::Integer(),
                        "With x: the point's vertical position, CSS px of the viewport (0-10000).")};
        parameters.insert(parameters.end(), options.begin(), options.end());
        return parameters;
    };
    const auto snapshotId =
        P::Required("snapshotId", ParamType::String(), "The snapshotId the ref comes from (page_snapshot).");
    const auto ref = P::Required("ref", ParamType::String(), "A ref such as A12 from that snapshot.");
    std::vector<ToolDeclaration> tools;
    tools.push_back(ToolDeclaration{
        "page_click",
        "Clicks like a user's mouse: the element of a ref from page_snapshot (snapshotId + ref), or the point x, y in "
        "the viewport (CSS px). A point clicks whatever is there, covered or not, and a page that moves can make it "
        "miss; a point outside the viewport answers ELEMENT_NOT_INTERACTABLE. Options: button (left default, middle, "
        "right \xE2\x80\x94 Tovra keeps Chrome's own context menu and autoscroll off the user's screen, unless the "
        "page stops the event without preventing it; a right or middle click the user makes at that moment is "
        "swallowed too), clickCount 1-3 (2 = double click), modifiers (Alt, Control, Meta, Shift \xE2\x80\x94 a "
        "modifier click may open a tab or window). Returns JSON {pageChanged, newPageIds, url?}: newPageIds lists tabs "
        "the click opened in the same window or with this page as opener. A covered element answers "
        "ELEMENT_NOT_INTERACTABLE; a dialog the click opened answers DIALOG_OPEN (use page_handle_dialog). Never "
        "retried by Tovra: after OUTCOME_UNKNOWN call page_snapshot before trying again. A point or a non-default "
        "option needs an up-to-date extension (else UNSUPPORTED_COMMAND).",
        ToolDeclaration::Hints(false, false, false, true),
        withPointer(
            {P::Optional("button", ParamType::String(), "\"left\" (default), \"middle\" or \"right\"."),
             P::Optional("clickCount", ParamType::Integer(), "1 (default), 2 (double click) or 3."),
             P::Optional(
                 "modifiers", ParamType::ArrayOf(ParamType::String().OrNull()),
                 "Keys held during the click: any of \"Alt\", \"Control\", \"Meta\", \"Shift\", each once. Default none.")})});
    tools.push_back(ToolDeclaration{
        "page_hover",
        "Moves the mouse over the element of a ref (snapshotId + ref) or to the point x, y in the viewport (CSS px, as "
        "page_click) \xE2\x80\x94 opens hover menus and tooltips. Returns JSON {pageChanged, newPageIds}. A point "
        "needs an up-to-date extension (else UNSUPPORTED_COMMAND).",
        ToolDeclaration::Hints(false, true, false, true), withPointer({})});
    tools.push_back(ToolDeclaration{"page_scroll_to_ref",
                                    "Scrolls the element of a ref into view. Returns JSON {pageChanged, newPageIds}.",
                                    ToolDeclaration::Hints(false, true, false, true),
                                    {browserId, pageId, snapshotId, ref}});
    tools.push_back(ToolDeclaration{
        "page_fill",
        "Replaces the value of a field of a ref. A text field (input, textarea, contenteditable) gets the events a "
        "user's typing makes (works with React/Vue/Angular). A date, time, datetime-local, month, week, color or range "
        "input is set instead \xE2\x80\x94 focus, its value, then input + change, no key events \xE2\x80\x94 in its "
        "own format: date 2026-11-09, time 19:30, datetime-local 2026-11-09T19:30, month 2026-11, week 2026-W45, color "
        "#336699, range a number (the input may clamp or round it); a value not in that format is refused and the "
        "field is left as it was. Returns JSON {pageChanged, newPageIds, value} with the value read back (the page may "
        "reformat it); no value for a password field. A date-like or number input still gets a value past its min / "
        "max, but the answer then adds outOfRange {side: \"above\" | \"below\", min?, max?}: the page's form will "
        "refuse it.",
        ToolDeclaration::Hints(false, true, false, true),
        {browserId, pageId, snapshotId, ref,
         P::Required("value", ParamType::String(),
                     "The new value, at most 10000 characters. \"\" clears the field (not a color or range input).")}});
    tools.push_back(ToolDeclaration{
        "page_select_option",
        "Selects an option of a <select> of a ref, by its value or by its visible label (exactly one). Returns JSON "
        "{pageChanged, newPageIds, value} with the selected option's value.",
        ToolDeclaration::Hints(false, true, false, true),
        {browserId, pageId, snapshotId, ref,
         P::Optional("value", ParamType::String(), "The option's value attribute. Give value or label, not both."),
         P::Optional("label", ParamType::String(), "The option's visible text. Give value or label, not both.")}});
    tools.push_back(ToolDeclaration{
        "page_type",
        "Types text into the element of a ref after focusing it (snapshotId + ref), or without a ref into whatever has "
        "focus now \xE2\x80\x94 which may not be the field you mean: pass a ref to be sure. Unlike page_fill it adds "
        "to what is there. With delayMs > 0 each character is typed separately; characters \xC3\x97 (delayMs + 5) must "
        "stay within 10000 ms. Only into a frame of an allowed site; the focus is checked once before typing, so a "
        "page that moves focus while typing gets the rest where focus went.",
        ToolDeclaration::Hints(false, false, false, true),
        {browserId, pageId, P::Required("text", ParamType::String(), "The text, at most 10000 characters."),
         P::WithDefault("delayMs", ParamType::Integer(), "0",
                        "Delay between characters in ms, 0-500. Default 0 (all at once)."),
         P::Optional("snapshotId", ParamType::String(), "The snapshotId of ref. Give both or neither."),
         P::Optional("ref", ParamType::String(), "A ref to focus first. Give both or neither.")}});
    tools.push_back(ToolDeclaration{
        "page_press_key",
        "Presses one key or key combination on the focused element: modifiers Alt, Control, Meta, Shift (each at most "
        "once, joined with +), then one key: a-z, 0-9, F1-F12, Enter, Escape, Tab, Backspace, Delete, Insert, ArrowUp, "
        "ArrowDown, ArrowLeft, ArrowRight, Home, End, PageUp, PageDown, Space \xE2\x80\x94 e.g. Enter, Shift+Tab, "
        "Control+A, Control+Shift+ArrowLeft, F5. A letter's case never adds Shift: \"A\" types \"a\", a capital is "
        "Shift+A (or use page_type). Keys go to the page, not to the browser's own shortcuts (measured on Chrome); "
        "typed characters assume a US keyboard layout. Control+V pastes the user's clipboard, which may hold something "
        "private. A combination other than Enter, Escape, Tab, Shift+Tab, Backspace, Delete, the arrows, Home, End, "
        "PageUp, PageDown, Space and Control+A/C/V/X/Z needs an up-to-date extension (else UNSUPPORTED_COMMAND).",
        ToolDeclaration::Hints(false, false, false, true),
        {browserId, pageId,
         P::Required("key", ParamType::String(),
                     "A key or combination as described, spelled as listed (letters in either case).")}});
    tools.push_back(ToolDeclaration{
        "page_scroll",
        "Scrolls by a direction (up, down, left, right) and amount in px (default 600) like a mouse wheel, or to an "
        "absolute x and y of the window. Give one form. The wheel turns at the middle of the viewport, or over the "
        "element of a ref (snapshotId + ref, as it is now \xE2\x80\x94 Tovra scrolls nothing first, so use an item in "
        "view) or at the viewport point atX, atY (CSS px, as page_click): the browser scrolls the innermost area there "
        "that can still move \xE2\x80\x94 a list or panel with its own scroll bar \xE2\x80\x94 and at its end the next "
        "one out, maybe the window. Refs are given to controls, not to plain lists: wheel over an item of the list, or "
        "use atX, atY. A ref out of view, or scrolled out of its area, answers ELEMENT_NOT_INTERACTABLE; a place over "
        "a frame Tovra may not act on, or cannot check (e.g. a transformed cross-site iframe), answers "
        "PERMISSION_REQUIRED. Returns JSON {pageChanged, newPageIds, scrollX, scrollY} \xE2\x80\x94 the window's "
        "position, not an inner area's: read the page again (page_find / page_snapshot) to see what the area now "
        "shows. A wheel place needs an up-to-date extension (else UNSUPPORTED_COMMAND).",
        ToolDeclaration::Hints(false, false, false, true),
        {browserId, pageId, P::Optional("direction", ParamType::String(), "\"up\", \"down\", \"left\" or \"right\"."),
         P::Optional("amount", ParamType::Integer(), "Pixels for direction, 1-10000. Default 600."),
         P::Optional("x", ParamType::Integer(), "Window x to scroll to (with y)."),
         P::Optional("y", ParamType::Integer(), "Window y to scroll to (with x)."),
         P::Optional(
             "snapshotId", ParamType::String(),
             "The snapshotId the ref comes from (page_snapshot). With direction and ref: the wheel turns over that element. "
             "Not with atX, atY."),
         P::Optional("ref", ParamType::String(),
                     "A ref such as A12 from that snapshot. With direction and snapshotId. Not with atX, atY."),
         P::Optional("atX", ParamType::Integer(),
                     "With direction and atY: the wheel's point, CSS px of the viewport (0-10000), as page_click's x."),
         P::Optional("atY", ParamType::Integer(),
                     "With atX: the point's vertical position, CSS px of the viewport (0-10000).")}});
    tools.push_back(ToolDeclaration{
        "page_drag",
        "Drags with the mouse (press on the source, move, release on the target). Each end is EITHER the element of a "
        "ref from page_snapshot (ref / toRef, with snapshotId) OR a point in the viewport (x, y / toX, toY, CSS px as "
        "page_click \xE2\x80\x94 e.g. a slider, a canvas or a list item with no ref). Works for mouse-driven and HTML5 "
        "draggable lists. Ref ends must be visible and hit-testable; a target ref or a point outside the viewport "
        "answers ELEMENT_NOT_INTERACTABLE. With a point end nothing is scrolled first, and the drag must stay inside "
        "one frame: both ends in the same frame and the path not crossing an iframe, else ELEMENT_NOT_INTERACTABLE. "
        "Returns JSON {pageChanged, newPageIds}; take a new snapshot to see the result. A drag cut short is cancelled "
        "by releasing over the source, which a sortable list may still count as a drop there; if the extension "
        "restarts mid-drag the mouse button stays pressed until the user clicks. A point end needs an up-to-date "
        "extension (else UNSUPPORTED_COMMAND).",
        ToolDeclaration::Hints(false, false, false, true),
        {browserId, pageId,
         P::Optional("snapshotId", ParamType::String(),
                     "The snapshotId the ref comes from (page_snapshot). Only when ref or toRef is given."),
         P::Optional("ref", ParamType::String(),
                     "The ref of the element to drag, such as A12, from that snapshot. Not with x, y."),
         P::Optional("toRef", ParamType::String(),
                     "The ref of the element to drop it on, from the same snapshot. Not with toX, toY."),
         P::Optional("x", ParamType::Integer(),
                     "With y: the point to press, CSS px of the viewport (0-10000), instead of ref."),
         P::Optional("y", ParamType::Integer(), "With x: the press point's vertical position (0-10000)."),
         P::Optional("toX", ParamType::Integer(),
                     "With toY: the point to release, CSS px of the viewport (0-10000), instead of toRef."),
         P::Optional("toY", ParamType::Integer(), "With toX: the release point's vertical position (0-10000).")}});
    tools.push_back(ToolDeclaration{
        "page_fill_form",
        "Fills 1-20 fields of one page_snapshot in one call \xE2\x80\x94 text fields (input, textarea, "
        "contenteditable) and date / time / datetime-local / month / week / color / range inputs \xE2\x80\x94 each "
        "like page_fill, in the order given. Every field is checked before the first is filled: if any ref is stale, "
        "disabled, read-only, not such a field, or its value is not in its input's format, nothing is filled and the "
        "error names it as fields[i]. Returns JSON {pageChanged, newPageIds, fields: [{ref, value, outOfRange?}]} with "
        "each value read back (the page may reformat it; outOfRange as page_fill's, read once every field is filled); "
        "no value for a password field. The page can still change between two fills: a field that fails after the "
        "first fill answers OUTCOME_UNKNOWN naming fields[i] \xE2\x80\x94 the fields before it were filled; call "
        "page_snapshot before trying again. Never retried by Tovra. Only these fields: use page_select_option and "
        "page_click for the rest.",
        ToolDeclaration::Hints(false, false, false, true),
        {browserId, pageId, snapshotId,
         P::Required(
             "fields", ParamType::ArrayOf(ToolParamRecords::FormField()),
             "1-20 fields {ref, value}: a ref such as A12 from that snapshot, each ref once, and its new value (at most "
             "10000 characters; \"\" clears the field, not a color or range input).")}});

    return tools;
}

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
    static const std::vector<ToolDeclaration> tools = makeDeclarations();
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
