#include "Mcp/TovraDevTools.hpp"

#include <stdexcept>

#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolMethods.hpp"
#include "Mcp/TovraTools.hpp"
#include "Mcp/TovraWriteTools.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Net::McpCallContext;
using Net::McpToolResult;

std::vector<ToolDeclaration> makeDeclarations() {
    using P = ToolParameter;
    const auto browserId = TovraTools::BrowserIdParameter();
    const auto pageId = TovraTools::PageIdParameter();
    const auto reads = ToolDeclaration::Hints(true, true, false, true);
    std::vector<ToolDeclaration> tools;
    tools.push_back(ToolDeclaration{
        "page_get_console_messages",
        "Returns console messages (console API calls and uncaught exceptions) of the main frame, its same-process "
        "frames and up to 20 cross-site iframes, from sites the user allowed, as JSON {messages: [{level, source, "
        "text, url?, line?, time}], dropped}. Order: each cross-site iframe's messages, oldest first, then the page's "
        "own, oldest first \xE2\x80\x94 not sorted by time across them; `limit` keeps the last ones of that list, so "
        "the page's own newest messages are kept first. The browser keeps only about the newest 1000 messages per "
        "frame process; workers and browser messages (CORS, CSP, failed loads) are not included, and a cross-site "
        "iframe whose site cannot be judged or that does not answer within 2 s is left out. Text is clipped to 2000 "
        "characters and not redacted. Reading turns the Runtime domain on briefly in the page and in each allowed "
        "cross-site iframe (payment or captcha frames too), which they can detect.",
        reads,
        {browserId, pageId,
         P::WithDefault("limit", ParamType::Integer(), "100", "Maximum messages returned, 1-500. Default 100."),
         P::Optional("levels", ParamType::ArrayOf(ParamType::String()),
                     "Only these levels (one or more): any of \"log\", \"info\", \"warning\", \"error\", \"debug\". "
                     "Omit for all.")}});
    tools.push_back(ToolDeclaration{
        "page_network_record",
        "Starts (on: true) or stops (on: false, with the recordingId it returned) recording the page's network "
        "requests. Nothing is recorded before you start. Returns JSON {recording, recordingId?, since?}; on: true "
        "while recording returns the same recording. on: false always answers (also when paused, not allowed or under "
        "a dialog) with the current state; a stale recordingId stops nothing. Recording ends by itself when the tab "
        "closes, DevTools or a pause detaches Tovra, the page goes to a page Tovra may not read (a browser page, a "
        "file: page), or the extension restarts \xE2\x80\x94 then recording is false: start again (a new "
        "recordingId). Recording also turns network capture on in up to 20 cross-site iframes (payment or captcha "
        "frames too), which they can detect; on a page with such iframes on: true fails with INTERNAL_ERROR if the "
        "extension cannot note that it did.",
        ToolDeclaration::Hints(false, false, false, true),
        {browserId, pageId, P::Required("on", ParamType::Boolean(), "true to start, false to stop."),
         P::Optional("recordingId", ParamType::String(),
                     "Required with on: false \xE2\x80\x94 the recordingId to stop. Not allowed with on: true.")}});
    tools.push_back(ToolDeclaration{
        "page_list_network_requests",
        "Lists the requests recorded since page_network_record started, oldest first, as JSON {recording, "
        "recordingId?, requests: [{requestRef, kind, url, method?, resourceType?, status?, mimeType?, start, "
        "durationMs?, size?, failed?}], dropped}. The newest 500 requests per page are kept (fewer under a global "
        "memory limit); dropped counts the older ones evicted. URLs lose userinfo, fragment and query values with "
        "secret-looking names; secrets in the path or in one-letter query names are not caught. Covers the page's own "
        "frames and up to 20 cross-site iframes (the first by load order; a freed place goes to the next), not "
        "workers; an iframe's requests sent before recording reached it are missing, and requests of a page Tovra may "
        "not read are never listed. A busy iframe shares the 500 and can push the page's own older requests out. Page "
        "through with after = the last requestRef.",
        reads,
        {browserId, pageId, P::Optional("after", ParamType::String(), "Only requests after this requestRef."),
         P::WithDefault("limit", ParamType::Integer(), "100", "Maximum requests returned, 1-500. Default 100."),
         P::Optional("urlContains", ParamType::String(), "Only requests whose (redacted) URL contains this text.")}});
    tools.push_back(ToolDeclaration{
        "page_get_network_request",
        "Returns one recorded request as JSON {request, requestHeaders, responseHeaders, hasPostData, body?, "
        "bodyTruncated?, bodyUnavailable?}. Header values that may carry secrets (Cookie, Authorization, tokens, ...) "
        "are [redacted]; a request body is never returned. With body: true, the response body as text (at most 100000 "
        "characters, not redacted) or bodyUnavailable with the reason (navigated also when the request's iframe moved "
        "to another page or process). Kept headers such as etag may still carry per-user ids. An unknown, evicted or "
        "other recording's requestRef answers STALE_REFERENCE.",
        reads,
        {browserId, pageId,
         P::Required("requestRef", ParamType::String(), "A requestRef from page_list_network_requests."),
         P::WithDefault("body", ParamType::Boolean(), "false", "Also return the response body. Default false.")}});
    return tools;
}

const ToolDeclaration& declaration(std::string_view name) {
    return ToolDeclaration::Named(TovraDevTools::Declarations(), name);
}

// The levels asked for, in the order given (repeats kept); none when the argument is left out.
std::optional<std::vector<Protocol::ConsoleLevel>> readLevels(const ToolArgs& args) {
    const auto given = args.OptionalStringList("levels");
    if (!given) {
        return std::nullopt;
    }
    if (given->empty()) {
        throw ToolArguments::Invalid("levels must name at least one level; omit it for all");
    }
    std::vector<Protocol::ConsoleLevel> levels;
    for (const auto& entry : *given) {
        levels.push_back(TovraTools::WireEnum<Protocol::ConsoleLevel>(entry.value_or(""), "levels"));
    }
    return levels;
}

} // namespace

TovraDevTools::TovraDevTools(std::shared_ptr<const PageCommands> commands) : commands_(std::move(commands)) {
    if (!commands_) {
        throw std::invalid_argument("commands are required");
    }
}

const std::vector<ToolDeclaration>& TovraDevTools::Declarations() {
    static const std::vector<ToolDeclaration> tools = makeDeclarations();
    return tools;
}

void TovraDevTools::Register(const std::shared_ptr<const TovraDevTools>& tools, Net::McpServer& server) {
    ToolMethods::Add<TovraDevTools>(tools, server, Declarations(),
                                    {{"page_get_console_messages", &TovraDevTools::PageGetConsoleMessagesAsync},
                                     {"page_network_record", &TovraDevTools::PageNetworkRecordAsync},
                                     {"page_list_network_requests", &TovraDevTools::PageListNetworkRequestsAsync},
                                     {"page_get_network_request", &TovraDevTools::PageGetNetworkRequestAsync}});
}

boost::asio::awaitable<McpToolResult> TovraDevTools::PageGetConsoleMessagesAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_get_console_messages"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto levels = readLevels(args);
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdConsole{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .Limit = args.Int("limit"),
        .Levels = std::move(levels),
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

boost::asio::awaitable<McpToolResult> TovraDevTools::PageNetworkRecordAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_network_record"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    const auto on = args.Bool("on");
    // An empty recordingId counts as given: its form is the command check's to judge.
    auto recordingId = args.OptionalString("recordingId");
    if (on && recordingId) {
        throw ToolArguments::Invalid("recordingId is only for on: false");
    }
    if (!on && !recordingId) {
        throw ToolArguments::Invalid("on: false needs the recordingId to stop");
    }
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdNetworkRecord{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .On = on,
        .RecordingId = std::move(recordingId),
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

boost::asio::awaitable<McpToolResult> TovraDevTools::PageListNetworkRequestsAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_list_network_requests"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdNetworkList{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .Limit = args.Int("limit"),
        .After = args.OptionalString("after"),
        .UrlContains = args.OptionalString("urlContains"),
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

boost::asio::awaitable<McpToolResult> TovraDevTools::PageGetNetworkRequestAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_get_network_request"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdNetworkGet{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .RequestRef = args.String("requestRef"),
        .Body = args.Bool("body"),
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

} // namespace Tovra::Bridge::Mcp
