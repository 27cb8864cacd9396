#include "Mcp/TovraTools.hpp"

#include <stdexcept>

#include "Mcp/CallerScope.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolMethods.hpp"
#include "Mcp/ToolRunner.hpp"
#include "Mcp/ToolTable.hpp"
#include "Net/HttpContext.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Registry/RelayErrors.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Net::McpCallContext;
using Net::McpToolResult;
using Protocol::ErrorCode;

const ToolDeclaration& declaration(std::string_view name) {
    return ToolDeclaration::Named(TovraTools::Declarations(), name);
}

} // namespace

TovraTools::TovraTools(std::shared_ptr<const Registry::BrowserRegistry> registry,
                       std::shared_ptr<const PageCommands> commands, std::shared_ptr<PageOwners> owners,
                       std::shared_ptr<const Platform::Clock> clock, std::shared_ptr<const Registry::RelayQuota> quota)
    : registry_(std::move(registry)), commands_(std::move(commands)), owners_(std::move(owners)),
      clock_(std::move(clock)), quota_(std::move(quota)) {
    if (!registry_ || !commands_ || !owners_ || !clock_) {
        throw std::invalid_argument("registry, commands, owners and clock are required");
    }
}

const std::vector<ToolDeclaration>& TovraTools::Declarations() {
    static const std::vector<ToolDeclaration> tools = ToolTable::Group("TovraTools");
    return tools;
}

void TovraTools::Register(const std::shared_ptr<const TovraTools>& tools, Net::McpServer& server) {
    ToolMethods::Add<TovraTools>(tools, server, Declarations(),
                                 {{"browser_list", &TovraTools::BrowserListAsync},
                                  {"page_list", &TovraTools::PageListAsync},
                                  {"page_snapshot", &TovraTools::PageSnapshotAsync},
                                  {"page_get_text", &TovraTools::PageGetTextAsync},
                                  {"page_screenshot", &TovraTools::PageScreenshotAsync}});
}

void TovraTools::CheckBrowserId(std::string_view browserId) {
    if (auto checked = ToolRunner::CheckBrowserId(browserId); !checked) {
        throw ToolArguments::Invalid(checked.error().Message);
    }
}

Net::McpContent TovraTools::Text(std::string text) { return Net::McpContent::MakeText(std::move(text)); }

Net::McpToolResult TovraTools::Error(const Protocol::TovraError& error) {
    Net::McpToolResult result;
    result.Content.push_back(Text(McpJson::Write(error)));
    result.IsError = true;
    return result;
}

boost::asio::awaitable<Commands::CommandOutcome>
TovraTools::SendToPageAsync(const PageCommands& commands, McpCallContext& call, std::string browserId,
                            std::optional<std::string> pageId, Protocol::IMessage command, PageTurn turn) {
    if (turn == PageTurn::Queued && !pageId) {
        throw std::logic_error("only a page has a turn");
    }
    auto context = CallerScope::Current(call.Http);
    // Awaited by the tool, under the request's cancellation: a client that goes away withdraws
    // the command.
    if (turn == PageTurn::Queued) {
        return commands.SendQueuedAsync(std::move(context), std::move(browserId), std::move(*pageId),
                                        std::move(command));
    }
    return commands.SendAsync(std::move(context), std::move(browserId), std::move(pageId), std::move(command));
}

boost::asio::awaitable<McpToolResult> TovraTools::BrowserListAsync(McpCallContext& call) const {
    const auto context = CallerScope::Current(call.Http);
    co_return Ok(BrowserListAnswer{registry_->ListBrowsers(context.Relay)});
}

boost::asio::awaitable<McpToolResult> TovraTools::PageListAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_list"), call.Arguments);
    const auto browserId = args.String("browserId");
    CheckBrowserId(browserId);
    const auto context = CallerScope::Current(call.Http);
    auto listed = registry_->ListPages(context.Relay, browserId);
    if (!listed.Pages) {
        if (quota_) {
            if (const auto until = quota_->BlockedUntil(context.Relay, browserId)) {
                co_return Error(Registry::RelayErrors::QuotaExceeded(*until - clock_->UtcNow()));
            }
        }
        co_return Error(*Commands::CommandOutcome::Failed(ErrorCode::BrowserNotFound,
                                                          "No connected browser has this browserId.", "browser_list")
                             .Error);
    }
    if (!context.Caller) {
        co_return Ok(PageListAnswer{std::move(*listed.Pages)});
    }
    Protocol::JsonWriter writer;
    writer.BeginObject();
    writer.Key("pages");
    writer.BeginArray();
    for (const auto& page : *listed.Pages) {
        auto json = McpJson::Write(page);
        const auto ownership = owners_->View(browserId, page.PageId, *context.Caller);
        if (ownership != PageOwners::Ownership::None) {
            // The page's own object, with "owner" as its last member.
            json.pop_back();
            json += ownership == PageOwners::Ownership::Caller ? R"(,"owner":"you"})" : R"(,"owner":"other"})";
        }
        writer.Raw(json);
    }
    writer.EndArray();
    writer.EndObject();
    McpToolResult result;
    result.Content.push_back(Text(writer.Take()));
    co_return result;
}

boost::asio::awaitable<McpToolResult> TovraTools::PageSnapshotAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_snapshot"), call.Arguments);
    auto browserId = args.String("browserId");
    CheckBrowserId(browserId);
    auto pageId = args.String("pageId");
    auto command = Checked(Protocol::CmdSnapshot{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .Mode = WireEnum<Protocol::SnapshotMode>(args.String("mode"), "mode"),
        .ViewportOnly = args.Bool("viewportOnly"),
        .MaxElements = args.Int("maxElements"),
        .MaxTextChars = args.Int("maxTextChars"),
        .Cursor = args.OptionalString("cursor"),
    });
    auto pending = SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId), std::move(command),
                                   PageTurn::Queued);
    const auto outcome = co_await std::move(pending);
    if (outcome.Error) co_return Error(*outcome.Error);
    const auto& reply = ReplyAs<Protocol::SnapshotResult>(outcome);
    Protocol::JsonWriter header;
    header.BeginObject();
    header.Key("snapshotId");
    header.String(reply.SnapshotId);
    header.Key("url");
    header.String(reply.Url);
    header.Key("title");
    header.String(reply.Title);
    header.Key("truncated");
    header.Bool(reply.Truncated);
    if (reply.Cursor) {
        header.Key("cursor");
        header.String(*reply.Cursor);
    }
    header.Key("elementCount");
    header.Int(reply.ElementCount);
    header.EndObject();
    McpToolResult result;
    result.Content.push_back(Text(header.Take()));
    result.Content.push_back(Text(reply.Lines));
    co_return result;
}

boost::asio::awaitable<McpToolResult> TovraTools::PageGetTextAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_get_text"), call.Arguments);
    auto browserId = args.String("browserId");
    CheckBrowserId(browserId);
    auto snapshotId = args.OptionalString("snapshotId");
    auto ref = args.OptionalString("ref");
    if (ref && !snapshotId) {
        throw ToolArguments::Invalid("ref requires the snapshotId it comes from");
    }
    auto pageId = args.String("pageId");
    auto command = Checked(Protocol::CmdGetText{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .MaxChars = args.Int("maxChars"),
        .SnapshotId = std::move(snapshotId),
        .Ref = std::move(ref),
    });
    // Not queued: a long read must not hold the page's turn.
    auto pending = SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId), std::move(command),
                                   PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    if (outcome.Error) co_return Error(*outcome.Error);
    const auto& reply = ReplyAs<Protocol::TextResult>(outcome);
    co_return Ok(TextAnswer{reply.Text, reply.Truncated});
}

boost::asio::awaitable<McpToolResult> TovraTools::PageScreenshotAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_screenshot"), call.Arguments);
    auto browserId = args.String("browserId");
    CheckBrowserId(browserId);
    auto snapshotId = args.OptionalString("snapshotId");
    auto ref = args.OptionalString("ref");
    const auto fullPage = args.Bool("fullPage");
    if (snapshotId.has_value() != ref.has_value() || (fullPage && ref)) {
        throw ToolArguments::Invalid("give snapshotId and ref together, or neither; not with fullPage");
    }
    auto pageId = args.String("pageId");
    auto command = Checked(Protocol::CmdScreenshot{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .FullPage = fullPage,
        .Format = WireEnum<Protocol::ImageFormat>(args.String("format"), "format"),
        .SnapshotId = std::move(snapshotId),
        .Ref = std::move(ref),
    });
    auto pending = SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId), std::move(command),
                                   PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    if (outcome.Error) co_return Error(*outcome.Error);
    const auto& reply = ReplyAs<Protocol::ScreenshotResult>(outcome);
    McpToolResult result;
    // The reply's format names the image, whatever was asked for.
    result.Content.push_back(Net::McpContent::MakeImage(
        reply.Data, reply.Format == Protocol::ImageFormat::Jpeg ? "image/jpeg" : "image/png"));
    result.Content.push_back(Text(
        McpJson::Write(ScreenshotSize{reply.Width, reply.Height, reply.Truncated, reply.CssWidth, reply.CssHeight})));
    co_return result;
}

} // namespace Tovra::Bridge::Mcp
