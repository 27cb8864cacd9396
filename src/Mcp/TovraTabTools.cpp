#include "Mcp/TovraTabTools.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "Mcp/CallerScope.hpp"
#include "Mcp/McpJson.hpp"
#include "Mcp/RefLineFilter.hpp"
#include "Mcp/SiteToolAnswers.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolArguments.hpp"
#include "Mcp/ToolMethods.hpp"
#include "Mcp/ToolTable.hpp"
#include "Mcp/ToolParamRecords.hpp"
#include "Mcp/TovraTools.hpp"
#include "Mcp/TovraWriteTools.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "Protocol/Utf8.hpp"
#include "Storage/IdentifierPatterns.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Net::McpCallContext;
using Net::McpToolResult;

// What page_find asks of the page: one snapshot part as large as the browser gives.
constexpr std::int64_t FindMaxElements = 2000;
constexpr std::int64_t FindMaxTextChars = 100000;
constexpr std::size_t MaxRoleLength = 32;
constexpr std::int64_t MaxFindText = 200;
constexpr std::int64_t MaxFindResults = 500;
// U+00B7 MIDDLE DOT between the product and the agent's name.
constexpr std::string_view GroupTitlePrefix = "Tovra \xC2\xB7 ";

const ToolDeclaration& declaration(std::string_view name) {
    return ToolDeclaration::Named(TovraTabTools::Declarations(), name);
}

std::string placeholder() { return std::string(PageCommands::PlaceholderRequestId); }

// The roles a snapshot prints are lower-case words.
bool isPrintedRole(std::string_view role) {
    return !role.empty() && role.size() <= MaxRoleLength &&
           std::all_of(role.begin(), role.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The matching lines, then the notes, one per line (no line end after the last).
std::string foundLines(const RefLineFilter::Result& found) {
    std::string out;
    bool first = true;
    for (const auto* lines : {&found.Matches, &found.Notes}) {
        for (const auto& line : *lines) {
            if (!first) {
                out += '\n';
            }
            first = false;
            out += line;
        }
    }
    return out;
}

// A wait's element: role and name both given.
std::optional<WaitElement> waitElement(const Protocol::RawJson* value, const std::string& name) {
    if (value == nullptr) {
        return std::nullopt;
    }
    auto element = ToolParamRecords::ReadElement(*value, name);
    if (!element.Role || !element.Name) {
        throw ToolArguments::Invalid("an element condition needs role and name");
    }
    return element;
}

std::int32_t count(std::size_t size) { return static_cast<std::int32_t>(std::min<std::size_t>(size, INT32_MAX)); }

} // namespace

TovraTabTools::TovraTabTools(std::shared_ptr<const PageCommands> commands, std::shared_ptr<PageOwners> owners)
    : commands_(std::move(commands)), owners_(std::move(owners)) {
    if (!commands_ || !owners_) {
        throw std::invalid_argument("commands and owners are required");
    }
}

const std::vector<ToolDeclaration>& TovraTabTools::Declarations() {
    static const std::vector<ToolDeclaration> tools = ToolTable::Group("TovraTabTools");
    return tools;
}

void TovraTabTools::Register(const std::shared_ptr<const TovraTabTools>& tools, Net::McpServer& server) {
    ToolMethods::Add<TovraTabTools>(tools, server, Declarations(),
                                    {{"page_find", &TovraTabTools::PageFindAsync},
                                     {"page_list_site_tools", &TovraTabTools::PageListSiteToolsAsync},
                                     {"page_open", &TovraTabTools::PageOpenAsync},
                                     {"page_activate", &TovraTabTools::PageActivateAsync},
                                     {"page_close", &TovraTabTools::PageCloseAsync},
                                     {"page_navigate", &TovraTabTools::PageNavigateAsync},
                                     {"page_reload", &TovraTabTools::PageReloadAsync},
                                     {"page_back", &TovraTabTools::PageBackAsync},
                                     {"page_forward", &TovraTabTools::PageForwardAsync},
                                     {"page_wait", &TovraTabTools::PageWaitAsync},
                                     {"page_request_human", &TovraTabTools::PageRequestHumanAsync},
                                     {"page_call_site_tool", &TovraTabTools::PageCallSiteToolAsync},
                                     {"page_handle_dialog", &TovraTabTools::PageHandleDialogAsync},
                                     {"page_resize", &TovraTabTools::PageResizeAsync}});
}

std::string TovraTabTools::GroupTitle(std::string_view agentName) {
    return std::string(GroupTitlePrefix) + std::string(agentName);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageFindAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_find"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    const auto role = args.OptionalString("role");
    const auto text = args.OptionalString("text");
    if (!role && !text) {
        throw ToolArguments::Invalid("give role, text or both");
    }
    if (role && !isPrintedRole(*role)) {
        throw ToolArguments::Invalid("role must be a printed role such as button");
    }
    if (text && (text->empty() || Protocol::Utf16Length(*text) > MaxFindText)) {
        throw ToolArguments::Invalid("text must be 1-200 characters");
    }
    const auto maxResults = args.Int("maxResults");
    if (maxResults < 1 || maxResults > MaxFindResults) {
        throw ToolArguments::Invalid("maxResults must be 1-500");
    }
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdSnapshot{.RequestId = placeholder(),
                                                             .PageId = pageId,
                                                             .Mode = Protocol::SnapshotMode::Interactive,
                                                             .ViewportOnly = args.Bool("viewportOnly"),
                                                             .MaxElements = FindMaxElements,
                                                             .MaxTextChars = FindMaxTextChars});
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Queued);
    const auto outcome = co_await std::move(pending);
    if (outcome.Error) {
        co_return TovraTools::Error(*outcome.Error);
    }
    const auto& reply = TovraTools::ReplyAs<Protocol::SnapshotResult>(outcome);
    const auto found = RefLineFilter::Find(reply.Lines, role, text, static_cast<std::int32_t>(maxResults));
    const auto matched = count(found.Matches.size());
    // A snapshot the browser cut may hold more matches than it showed.
    const FindAnswer answer{.SnapshotId = reply.SnapshotId,
                            .Url = reply.Url,
                            .Title = reply.Title,
                            .Matched = matched,
                            .Total = found.Total,
                            .More = matched < found.Total || reply.Truncated || reply.Cursor.has_value(),
                            .FramesNotRead = count(found.Notes.size())};
    McpToolResult result;
    result.Content.push_back(TovraTools::Text(McpJson::Write(answer)));
    result.Content.push_back(TovraTools::Text(foundLines(found)));
    co_return result;
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageListSiteToolsAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_list_site_tools"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdSiteTools{.RequestId = placeholder(), .PageId = pageId});
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::AnswerAs<Protocol::SiteToolsResult>(outcome, &SiteToolAnswers::List);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageOpenAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_open"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    const auto context = CallerScope::Current(call.Http);
    std::optional<std::string> groupTitle;
    // Only a named agent gets a group, and only from a browser that knows tab groups.
    if (context.Caller && context.Caller->Name &&
        Storage::IdentifierPatterns::NamePattern.IsMatch(*context.Caller->Name) &&
        commands_->Channel().BrowserVersion(context, browserId) >=
            Protocol::ProtocolInfo::MemberMinimums().at(Protocol::CmdOpenPage::Type).at("groupTitle")) {
        groupTitle = GroupTitle(*context.Caller->Name);
    }
    auto command = TovraTools::Checked(Protocol::CmdOpenPage{.RequestId = placeholder(),
                                                             .Background = args.Bool("background"),
                                                             .Url = args.OptionalString("url"),
                                                             .GroupTitle = std::move(groupTitle)});
    auto pending = TovraTools::SendToPageAsync(*commands_, call, browserId, std::nullopt, std::move(command),
                                               TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    if (context.Caller && outcome.Result) {
        // No page id: the browser opened the tab but tracks no more; there is nothing to claim.
        const auto* reply = std::get_if<Protocol::ActionResult>(&*outcome.Result);
        if (reply != nullptr && reply->PageId) {
            owners_->Claim(browserId, *reply->PageId, *context.Caller);
        }
    }
    co_return TovraWriteTools::Answer(outcome);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::TabAsync(McpCallContext& call, std::string_view tool,
                                                              Protocol::TabAction action) const {
    const ToolArgs args(declaration(tool), call.Arguments);
    Protocol::CmdTab command{.RequestId = placeholder(), .PageId = args.String("pageId"), .Action = action};
    auto pending = TovraWriteTools::QueuedAsync(*commands_, call, args.String("browserId"), std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageActivateAsync(McpCallContext& call) const {
    auto pending = TabAsync(call, "page_activate", Protocol::TabAction::Activate);
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageCloseAsync(McpCallContext& call) const {
    auto pending = TabAsync(call, "page_close", Protocol::TabAction::Close);
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::NavigateAsync(McpCallContext& call, std::string_view tool,
                                                                   Protocol::NavigateAction action) const {
    const ToolArgs args(declaration(tool), call.Arguments);
    Protocol::CmdNavigate command{.RequestId = placeholder(), .PageId = args.String("pageId"), .Action = action};
    if (action == Protocol::NavigateAction::Url) {
        command.Url = args.String("url");
    }
    auto pending = TovraWriteTools::QueuedAsync(*commands_, call, args.String("browserId"), std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageNavigateAsync(McpCallContext& call) const {
    auto pending = NavigateAsync(call, "page_navigate", Protocol::NavigateAction::Url);
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageReloadAsync(McpCallContext& call) const {
    auto pending = NavigateAsync(call, "page_reload", Protocol::NavigateAction::Reload);
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageBackAsync(McpCallContext& call) const {
    auto pending = NavigateAsync(call, "page_back", Protocol::NavigateAction::Back);
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageForwardAsync(McpCallContext& call) const {
    auto pending = NavigateAsync(call, "page_forward", Protocol::NavigateAction::Forward);
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageWaitAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_wait"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto text = args.OptionalString("text");
    auto textGone = args.OptionalString("textGone");
    const auto* element = args.Value("element");
    const auto* elementGone = args.Value("elementGone");
    const auto urlChange = args.OptionalBool("urlChange");
    const auto networkIdle = args.OptionalBool("networkIdle");
    const int given = int(text.has_value()) + int(textGone.has_value()) + int(element != nullptr) +
                      int(elementGone != nullptr) + int(urlChange.has_value()) + int(networkIdle.has_value());
    if (given != 1 || urlChange == false || networkIdle == false) {
        throw ToolArguments::Invalid("give exactly one condition: text, textGone, element, elementGone, urlChange: "
                                     "true or networkIdle: true");
    }
    auto wanted =
        waitElement(element != nullptr ? element : elementGone, element != nullptr ? "element" : "elementGone");
    Protocol::WaitKind kind = Protocol::WaitKind::NetworkIdle;
    if (text) {
        kind = Protocol::WaitKind::Text;
    } else if (textGone) {
        kind = Protocol::WaitKind::TextGone;
    } else if (element != nullptr) {
        kind = Protocol::WaitKind::Element;
    } else if (elementGone != nullptr) {
        kind = Protocol::WaitKind::ElementGone;
    } else if (urlChange) {
        kind = Protocol::WaitKind::UrlChange;
    }
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdWait{.RequestId = placeholder(),
                                                         .PageId = pageId,
                                                         .Kind = kind,
                                                         .TimeoutMs = args.Int("timeoutMs"),
                                                         .Text = text ? std::move(text) : std::move(textGone),
                                                         .Role = wanted ? wanted->Role : std::nullopt,
                                                         .Name = wanted ? wanted->Name : std::nullopt});
    // Not queued: a wait must not hold the page's turn.
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageRequestHumanAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_request_human"), call.Arguments);
    Protocol::CmdRequestHuman command{.RequestId = placeholder(),
                                      .PageId = args.String("pageId"),
                                      .Reason = args.String("reason"),
                                      .TimeoutMs = args.Int("timeoutMs")};
    auto pending = TovraWriteTools::QueuedAsync(*commands_, call, args.String("browserId"), std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageCallSiteToolAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_call_site_tool"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    const auto* input = args.Value("input");
    if (input != nullptr && !input->IsObject()) {
        throw ToolArguments::Invalid("input must be one JSON object that can be written as JSON");
    }
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdCallSiteTool{.RequestId = placeholder(),
                                                                 .PageId = pageId,
                                                                 .Name = args.String("name"),
                                                                 .InputJson = input != nullptr ? input->ToJson() : "{}",
                                                                 .TimeoutMs = args.Int("timeoutMs")});
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Queued);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::AnswerAs<Protocol::SiteToolResult>(outcome, &SiteToolAnswers::Call);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageHandleDialogAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_handle_dialog"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdHandleDialog{.RequestId = placeholder(),
                                                                 .PageId = pageId,
                                                                 .Accept = args.Bool("accept"),
                                                                 .PromptText = args.OptionalString("promptText")});
    // Not queued: the dialog blocks the commands that wait for the page's turn.
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

boost::asio::awaitable<McpToolResult> TovraTabTools::PageResizeAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_resize"), call.Arguments);
    const auto reset = args.OptionalBool("reset");
    const auto width = args.OptionalInt("width");
    const auto height = args.OptionalInt("height");
    if (reset == true ? (width || height) : !(width && height)) {
        throw ToolArguments::Invalid("give width and height, or reset: true");
    }
    Protocol::CmdResize command{.RequestId = placeholder(),
                                .PageId = args.String("pageId"),
                                .Reset = reset == true,
                                .Width = width,
                                .Height = height};
    auto pending = TovraWriteTools::QueuedAsync(*commands_, call, args.String("browserId"), std::move(command));
    co_return co_await std::move(pending);
}

} // namespace Tovra::Bridge::Mcp
