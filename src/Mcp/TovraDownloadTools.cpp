#include "Mcp/TovraDownloadTools.hpp"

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
        "page_list_downloads",
        "Lists the downloads this page started while Tovra was attached to it, newest first, as JSON {watchId, "
        "downloads: [{downloadRef, url, suggestedFilename, path?, state (in_progress | complete | interrupted), "
        "receivedBytes, totalBytes?, mime?, danger?, error?, startedAt, endedAt?}]}. At most the newest 20 per page, "
        "kept in memory: a new watchId means the extension restarted and the list was lost. url is redacted like "
        "network request URLs. path is the file's real local path (it names the Windows user's folder; in Remote "
        "\"URL only\" mode the relay's hosted bridge reads it like every answer) once Chrome chose it \xE2\x80\x94 "
        "while in progress the bytes are in a .crdownload beside it; absent while Chrome waits for the user's \"Save "
        "as\" answer. Only this page's own downloads are listed, never the rest of the user's download history; a "
        "download of the same URL in another tab within 5 seconds may be taken for this page's. Downloads are seen as "
        "Chrome reports them to DevTools: not those started in a cross-site iframe, in a new tab or window, or before "
        "Tovra attached the page. Tovra never changes a download or how Chrome saves it: no tool cancels, opens, "
        "moves or accepts one, and Chrome's own \"Ask where to save\" and danger prompts stay the user's.",
        reads,
        {browserId, pageId}});
    tools.push_back(ToolDeclaration{
        "page_wait_download",
        "Waits until a download of this page ends (complete or interrupted) or timeoutMs passes, as JSON {watchId, "
        "matched, elapsedMs, download?} (download as in page_list_downloads). The download waited for: downloadRef; "
        "or the first one newer than after; or, with neither, the first one the page began after its latest click, "
        "key, typing, fill, option pick, drag, upload, navigation, dialog answer or script and after the last one a "
        "wait already returned \xE2\x80\x94 so call it right after the action, even in parallel with it (an earlier "
        "action's download that starts only after a later action is taken for the later one). At the timeout matched "
        "is false: with the download's current state when one began (Chrome may be waiting for the user's \"Save as\" "
        "or danger answer), without download when none began. A downloadRef or after that is unknown, of another "
        "watchId or no longer kept (beyond the newest 20) answers STALE_REFERENCE; a watchId different from before "
        "the click means the extension restarted \xE2\x80\x94 check page_list_downloads before clicking again. path "
        "is the file's real local path (it names the Windows user's folder; in Remote \"URL only\" mode the relay's "
        "hosted bridge reads it like every answer) once Chrome chose it \xE2\x80\x94 while in progress the bytes are "
        "in a .crdownload beside it; absent while Chrome waits for the user's \"Save as\" answer. Downloads are seen "
        "as Chrome reports them to DevTools: not those started in a cross-site iframe, in a new tab or window, or "
        "before Tovra attached the page. Tovra never changes a download or how Chrome saves it: no tool cancels, "
        "opens, moves or accepts one, and Chrome's own \"Ask where to save\" and danger prompts stay the user's.",
        reads,
        {browserId, pageId,
         P::Optional("downloadRef", ParamType::String(),
                     "Wait for this download (a downloadRef from page_list_downloads). Not with after."),
         P::Optional("after", ParamType::String(),
                     "Wait for the first download newer than this downloadRef. Not with downloadRef."),
         P::WithDefault("timeoutMs", ParamType::Integer(), "10000",
                        "How long to wait in ms, 0-30000. Default 10000.")}});
    return tools;
}

const ToolDeclaration& declaration(std::string_view name) {
    return ToolDeclaration::Named(TovraDownloadTools::Declarations(), name);
}

} // namespace

TovraDownloadTools::TovraDownloadTools(std::shared_ptr<const PageCommands> commands) : commands_(std::move(commands)) {
    if (!commands_) {
        throw std::invalid_argument("commands are required");
    }
}

const std::vector<ToolDeclaration>& TovraDownloadTools::Declarations() {
    static const std::vector<ToolDeclaration> tools = makeDeclarations();
    return tools;
}

void TovraDownloadTools::Register(const std::shared_ptr<const TovraDownloadTools>& tools, Net::McpServer& server) {
    ToolMethods::Add<TovraDownloadTools>(tools, server, Declarations(),
                                         {{"page_list_downloads", &TovraDownloadTools::PageListDownloadsAsync},
                                          {"page_wait_download", &TovraDownloadTools::PageWaitDownloadAsync}});
}

boost::asio::awaitable<McpToolResult> TovraDownloadTools::PageListDownloadsAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_list_downloads"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdDownloads{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

boost::asio::awaitable<McpToolResult> TovraDownloadTools::PageWaitDownloadAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_wait_download"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto downloadRef = args.OptionalString("downloadRef");
    auto after = args.OptionalString("after");
    if (downloadRef && after) {
        throw ToolArguments::Invalid("give downloadRef or after, not both");
    }
    auto pageId = args.String("pageId");
    // The channel waits for the reply at least the command's own timeoutMs.
    auto command = TovraTools::Checked(Protocol::CmdWaitDownload{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .TimeoutMs = args.Int("timeoutMs"),
        .DownloadRef = std::move(downloadRef),
        .After = std::move(after),
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

} // namespace Tovra::Bridge::Mcp
