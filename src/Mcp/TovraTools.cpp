#include "Mcp/TovraTools.hpp"

#include <stdexcept>

#include "Mcp/CallerScope.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolMethods.hpp"
#include "Net/HttpContext.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Registry/RelayErrors.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Net::McpCallContext;
using Net::McpToolResult;
using Protocol::ErrorCode;

constexpr std::string_view BrowserIdDescription = "A browserId returned by browser_list.";
constexpr std::string_view PageIdDescription =
    "A pageId returned by page_list. A page another agent (another Tovra token) opened answers "
    "PERMISSION_DENIED: open your own with page_open.";

std::vector<ToolDeclaration> makeDeclarations() {
    using P = ToolParameter;
    const auto browserId = TovraTools::BrowserIdParameter();
    const auto pageId = TovraTools::PageIdParameter();
    std::vector<ToolDeclaration> tools;
    tools.push_back(ToolDeclaration{
        "browser_list",
        "Lists the browsers connected to Tovra (the user's own running Chrome, Edge, Brave, ...). Use a browserId "
        "from here for every other tool. A browser reached through a cloud relay may answer any tool with "
        "QUOTA_EXCEEDED (suggestedAction retry_later): the command was not sent; call again after the seconds the "
        "message names.",
        ToolDeclaration::Hints(true, true, false, false),
        {}});
    tools.push_back(ToolDeclaration{
        "page_list",
        "Lists the open pages (tabs) of one browser, ordered by window then position. A page another agent (another "
        "Tovra token) opened says \"owner\": \"other\" \xE2\x80\x94 its tools answer PERMISSION_DENIED; one you "
        "opened says \"owner\": \"you\".",
        ToolDeclaration::Hints(true, true, false, false),
        {browserId}});
    tools.push_back(ToolDeclaration{
        "page_snapshot",
        "Reads one page as compact lines: interactive elements carry a ref ([A1] button \"Save\") usable with "
        "page_get_text, content lines (headings, table rows, list items, status text) carry none. The first block "
        "is JSON {snapshotId, url, title, truncated, cursor?, elementCount}; the second block is the lines. When "
        "truncated, call again with the cursor to get the next part of the same snapshot. Each page keeps its 8 "
        "newest snapshots; an older snapshotId or cursor answers STALE_REFERENCE. A date / time / datetime-local / "
        "month / week input's line shows the value's format (format=\"YYYY-MM\" \xE2\x80\x94 month and week also "
        "print the role datetime), and a date-like or number input's min=\"\xE2\x80\xA6\" / max=\"\xE2\x80\xA6\" "
        "when the page sets valid ones (best effort: no hint does not mean no limit).",
        ToolDeclaration::Hints(true, false, false, true),
        {browserId, pageId,
         P::WithDefault("mode", ParamType::String(), "\"full\"",
                        "\"full\" (default): elements with refs and text content; \"interactive\": only elements "
                        "with refs."),
         P::WithDefault("viewportOnly", ParamType::Boolean(), "false",
                        "Only elements and text inside the visible viewport. Default false."),
         P::WithDefault("maxElements", ParamType::Integer(), "300",
                        "Lines with a ref per result part, 1-2000. Default 300."),
         P::WithDefault("maxTextChars", ParamType::Integer(), "20000",
                        "UTF-16 units of lines without a ref per result part, 1000-100000. Default 20000."),
         P::Optional("cursor", ParamType::String(),
                     "The cursor of a truncated result, to read the next part of that snapshot.")}});
    tools.push_back(ToolDeclaration{
        "page_get_text",
        "Returns the innerText of the whole page, or of one element by its ref from a page_snapshot result (ref "
        "needs that snapshotId), as JSON {text, truncated}. Use it to read a long block the snapshot cut.",
        ToolDeclaration::Hints(true, true, false, true),
        {browserId, pageId,
         P::Optional("snapshotId", ParamType::String(), "The snapshotId the ref comes from. Required with ref."),
         P::Optional("ref", ParamType::String(), "A ref such as A12 from that snapshot. Omit to read the whole page."),
         P::WithDefault("maxChars", ParamType::Integer(), "20000",
                        "Maximum characters (UTF-16 units) returned, 1-100000. Default 20000.")}});
    tools.push_back(ToolDeclaration{
        "page_screenshot",
        "Captures the visible viewport (default), the full page or one element (snapshotId + ref) as an image, each "
        "side at most 2000 px, plus JSON {width, height, truncated, cssWidth?, cssHeight?}. A full page or an "
        "element taller than 2000 px is cut (truncated: true): use page_snapshot or the viewport for long pages. An "
        "element image shows whatever covers it. Only a viewport image carries cssWidth, cssHeight (the viewport in "
        "CSS px): a point of it is x = imageX \xC3\x97 cssWidth / width, y = imageY \xC3\x97 cssHeight / height "
        "for page_click / page_hover; a full-page or element image does not map to x, y (and under pinch zoom "
        "there is no cssWidth). A minimized window cannot be captured: call page_activate first. An element needs "
        "an up-to-date extension (else UNSUPPORTED_COMMAND).",
        ToolDeclaration::Hints(true, true, false, true),
        {browserId, pageId,
         P::WithDefault("fullPage", ParamType::Boolean(), "false",
                        "Capture the whole page instead of the viewport. Default false. Not with ref."),
         P::WithDefault("format", ParamType::String(), "\"png\"", "\"png\" (default) or \"jpeg\"."),
         P::Optional("snapshotId", ParamType::String(),
                     "With ref: capture that element only. The snapshotId the ref comes from (page_snapshot)."),
         P::Optional("ref", ParamType::String(), "With snapshotId: a ref such as A12 from that snapshot.")}});
    return tools;
}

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
    static const std::vector<ToolDeclaration> tools = makeDeclarations();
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

ToolParameter TovraTools::BrowserIdParameter() {
    return ToolParameter::Required("browserId", ParamType::String(), std::string(BrowserIdDescription));
}

ToolParameter TovraTools::PageIdParameter() {
    return ToolParameter::Required("pageId", ParamType::String(), std::string(PageIdDescription));
}

void TovraTools::CheckBrowserId(std::string_view browserId) {
    if (!Protocol::ProtocolValidation::Matches(Protocol::Pattern::BrowserIdForm, browserId)) {
        throw ToolArguments::Invalid("browserId must be a browserId returned by browser_list");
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
