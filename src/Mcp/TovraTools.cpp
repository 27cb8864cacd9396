/*
 * Answers the reading tools: the lists of browsers and pages, and a page's snapshot, text and
 * screenshot. The two lists are coroutine methods that answer from the registry without sending a
 * command to a browser. The three page reads are rows in Steps(), each pairing a function that
 * builds a command with one that shapes the reply, and ToolRunner runs them. Register adds both
 * kinds to the server from one list of declarations. Text and Error build the content and the
 * error results that these tools share.
 */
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
#include "Tovra/Bridge/Protocol/ToolNames.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Net::McpCallContext;
using Net::McpToolResult;
using Protocol::ErrorCode;

ArgumentResult<Protocol::IMessage> snapshotCommand(const ToolArgs& args) {
    // The mode arrives as a string; one that WireEnum cannot map ends the call with its error
    // before a command is built. The size limits and the cursor are passed on as read.
    const auto mode = ToolRunner::WireEnum<Protocol::SnapshotMode>(args.String("mode"), "mode");
    if (!mode) {
        return std::unexpected(mode.error());
    }
    return Protocol::CmdSnapshot{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = args.String("pageId"),
        .Mode = *mode,
        .ViewportOnly = args.Bool("viewportOnly"),
        .MaxElements = args.Int("maxElements"),
        .MaxTextChars = args.Int("maxTextChars"),
        .Cursor = args.OptionalString("cursor"),
    };
}

// Two text blocks: what the snapshot is, then its lines.
ToolAnswer snapshotAnswer(const ToolArgs&, const Protocol::IMessage& message) {
    const auto& reply = ToolRunner::ReplyAs<Protocol::SnapshotResult>(message);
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
    // Without a cursor the key is left out, not written as null.
    if (reply.Cursor) {
        header.Key("cursor");
        header.String(*reply.Cursor);
    }
    header.Key("elementCount");
    header.Int(reply.ElementCount);
    header.EndObject();
    auto answer = ToolRunner::TextBlock(header.Take());
    // The lines go out as a block of their own, so their line breaks stay as they are instead of
    // being escaped inside the JSON header.
    answer.Result.Content.push_back(TovraTools::Text(reply.Lines));
    return answer;
}

ArgumentResult<Protocol::IMessage> getTextCommand(const ToolArgs& args) {
    auto snapshotId = args.OptionalString("snapshotId");
    auto ref = args.OptionalString("ref");
    // A ref has meaning only within its snapshot. The reverse, a snapshotId without a ref, is
    // accepted here, while screenshotCommand refuses it.
    if (ref && !snapshotId) {
        return std::unexpected(ArgumentError{"ref requires the snapshotId it comes from"});
    }
    return Protocol::CmdGetText{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = args.String("pageId"),
        .MaxChars = args.Int("maxChars"),
        .SnapshotId = std::move(snapshotId),
        .Ref = std::move(ref),
    };
}

std::string getTextAnswer(const Protocol::IMessage& message) {
    const auto& reply = ToolRunner::ReplyAs<Protocol::TextResult>(message);
    return McpJson::Write(TextAnswer{reply.Text, reply.Truncated});
}

ArgumentResult<Protocol::IMessage> screenshotCommand(const ToolArgs& args) {
    auto snapshotId = args.OptionalString("snapshotId");
    auto ref = args.OptionalString("ref");
    const auto fullPage = args.Bool("fullPage");
    // The first test refuses one of the pair without the other. So in the second test ref alone
    // stands for the pair: fullPage with both is refused, fullPage with neither is fine.
    if (snapshotId.has_value() != ref.has_value() || (fullPage && ref)) {
        return std::unexpected(ArgumentError{"give snapshotId and ref together, or neither; not with fullPage"});
    }
    // Read after the combination check, so a call with both mistakes is told about the combination
    // first.
    const auto format = ToolRunner::WireEnum<Protocol::ImageFormat>(args.String("format"), "format");
    if (!format) {
        return std::unexpected(format.error());
    }
    return Protocol::CmdScreenshot{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = args.String("pageId"),
        .FullPage = fullPage,
        .Format = *format,
        .SnapshotId = std::move(snapshotId),
        .Ref = std::move(ref),
    };
}

// The image, then its size as one text block.
ToolAnswer screenshotAnswer(const ToolArgs&, const Protocol::IMessage& message) {
    const auto& reply = ToolRunner::ReplyAs<Protocol::ScreenshotResult>(message);
    ToolAnswer answer;
    // The reply's format names the image, whatever was asked for.
    answer.Result.Content.push_back(Net::McpContent::MakeImage(
        reply.Data, reply.Format == Protocol::ImageFormat::Jpeg ? "image/jpeg" : "image/png"));
    // The size and the truncated flag come from the reply, so they describe the image that was
    // delivered and not the one requested.
    answer.Result.Content.push_back(TovraTools::Text(
        McpJson::Write(ScreenshotSize{reply.Width, reply.Height, reply.Truncated, reply.CssWidth, reply.CssHeight})));
    return answer;
}

} // namespace

TovraTools::TovraTools(std::shared_ptr<const Registry::BrowserRegistry> registry,
                       std::shared_ptr<const PageCommands> commands, std::shared_ptr<PageOwners> owners,
                       std::shared_ptr<const Platform::Clock> clock, std::shared_ptr<const Registry::RelayQuota> quota)
    : registry_(std::move(registry)), commands_(std::move(commands)), owners_(std::move(owners)),
      clock_(std::move(clock)), quota_(std::move(quota)) {
    // The quota is left out of this test because it may be null; PageListAsync then does without a
    // blocked time. The members are tested since the parameters have been moved from.
    if (!registry_ || !commands_ || !owners_ || !clock_) {
        throw std::invalid_argument("registry, commands, owners and clock are required");
    }
}

// One list serves both registrations in Register, and PageListAsync looks its own declaration up
// in it to read its arguments.
const std::vector<ToolDeclaration>& TovraTools::Declarations() {
    static const std::vector<ToolDeclaration> tools = ToolTable::Group("TovraTools");
    return tools;
}

// The snapshot is the one read here that queues for the page's turn. Reply is used where the
// answer has two content blocks, Answer where it is a single string.
const std::vector<ToolSteps>& TovraTools::Steps() {
    using Turn = PageTurn;
    static const std::vector<ToolSteps> steps{
        {.Name = Protocol::ToolNames::PageSnapshot,
         .Turn = Turn::Queued,
         .Command = &snapshotCommand,
         .Answer = nullptr,
         .Reply = &snapshotAnswer},
        // Not queued: a long read must not hold the page's turn.
        {Protocol::ToolNames::PageGetText, Turn::Direct, &getTextCommand, &getTextAnswer},
        {.Name = Protocol::ToolNames::PageScreenshot,
         .Turn = Turn::Direct,
         .Command = &screenshotCommand,
         .Answer = nullptr,
         .Reply = &screenshotAnswer},
    };
    return steps;
}

// A tool of this class is run either by a method named in the table here or by a row in Steps(). A
// new one needs an entry in one of the two besides its declaration.
void TovraTools::Register(const std::shared_ptr<const TovraTools>& tools, Net::McpServer& server) {
    ToolMethods::Add<TovraTools>(tools, server, Declarations(),
                                 {{Protocol::ToolNames::BrowserList, &TovraTools::BrowserListAsync},
                                  {Protocol::ToolNames::PageList, &TovraTools::PageListAsync}});
    ToolRunner::Add(tools->commands_, server, Declarations(), Steps());
}

Net::McpContent TovraTools::Text(std::string text) { return Net::McpContent::MakeText(std::move(text)); }

// A refusal made this way is an ordinary result with IsError set and the error as JSON text.
// Malformed arguments take another path: PageListAsync throws for them.
Net::McpToolResult TovraTools::Error(const Protocol::TovraError& error) {
    Net::McpToolResult result;
    result.Content.push_back(Text(McpJson::Write(error)));
    result.IsError = true;
    return result;
}

boost::asio::awaitable<McpToolResult> TovraTools::BrowserListAsync(McpCallContext& call) const {
    const auto context = CallerScope::Current(call.Http);
    co_return Ok(BrowserListAnswer{registry_->ListBrowsers(context.Relay)});
}

// Pairs each page with its owner as seen by the caller. An empty ownership function is allowed and
// leaves the owner of each page unset, the same as Ownership::None.
PageListAnswer TovraTools::ListPages(std::vector<Protocol::Page> pages,
                                    const std::function<PageOwners::Ownership(std::string_view pageId)>& ownership) {
    PageListAnswer answer;
    answer.Pages.reserve(pages.size());
    for (auto& page : pages) {
        std::optional<PageOwner> owner;
        // The function is tested before the call because calling an empty std::function throws.
        // The page id is read here, before the page is moved into the answer below.
        switch (ownership ? ownership(page.PageId) : PageOwners::Ownership::None) {
        case PageOwners::Ownership::None:
            break;
        case PageOwners::Ownership::Caller:
            owner = PageOwner::You;
            break;
        case PageOwners::Ownership::Other:
            owner = PageOwner::Other;
            break;
        }
        answer.Pages.emplace_back(std::move(page), owner);
    }
    return answer;
}

// Chooses the reason a browser has no page list: a given blocked time makes it a quota error
// carrying that time, none makes it BrowserNotFound, which also names the browser list tool.
Protocol::TovraError TovraTools::PageListRefusal(std::optional<std::chrono::nanoseconds> blockedFor) {
    if (blockedFor) {
        return Registry::RelayErrors::QuotaExceeded(*blockedFor);
    }
    return *Commands::CommandOutcome::Failed(ErrorCode::BrowserNotFound, "No connected browser has this browserId.",
                                             std::string(Protocol::ToolNames::BrowserList))
                .Error;
}

boost::asio::awaitable<McpToolResult> TovraTools::PageListAsync(McpCallContext& call) const {
    const ToolArgs args(ToolDeclaration::Named(Declarations(), call.ToolName), call.Arguments);
    const auto browserId = args.String("browserId");
    // Checked before the registry is asked, so a malformed id is reported as an argument error and
    // not as an unknown browser.
    if (auto checked = ToolRunner::CheckBrowserId(browserId); !checked) {
        throw ToolArguments::Invalid(checked.error().Message);
    }
    const auto context = CallerScope::Current(call.Http);
    auto listed = registry_->ListPages(context.Relay, browserId);
    // This means the registry gave no list at all. A browser with an empty list goes on and gets
    // an answer without pages.
    if (!listed.Pages) {
        std::optional<std::chrono::nanoseconds> blockedFor;
        // Without a quota, or with no block on this browser, blockedFor stays empty and the
        // refusal is BrowserNotFound. A block ending 30 seconds after the clock's present time
        // gives 30 seconds.
        if (quota_) {
            if (const auto until = quota_->BlockedUntil(context.Relay, browserId)) {
                blockedFor = *until - clock_->UtcNow();
            }
        }
        co_return Error(PageListRefusal(blockedFor));
    }
    std::function<PageOwners::Ownership(std::string_view)> ownership;
    // Ownership is relative to a caller, so without one the function stays empty and ListPages
    // marks no owners.
    if (context.Caller) {
        // Captures browserId and context by reference. That holds because ListPages calls the
        // function before it returns, while both still live in this coroutine's frame; it must not
        // be stored for later use.
        ownership = [&](std::string_view pageId) { return owners_->View(browserId, pageId, *context.Caller); };
    }
    co_return Ok(ListPages(std::move(*listed.Pages), ownership));
}

} // namespace Tovra::Bridge::Mcp
