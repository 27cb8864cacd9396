#include "Mcp/TovraWriteTools.hpp"

#include <array>
#include <stdexcept>

#include "Mcp/McpJson.hpp"
#include "Mcp/TovraTools.hpp"
#include "Protocol/GeneratedTables.hpp"
#include "Protocol/Message.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

constexpr std::array<std::string_view, 11> QueuedWrites = {
    Protocol::CmdTab::Type,      Protocol::CmdNavigate::Type,     Protocol::CmdPointer::Type,
    Protocol::CmdFill::Type,     Protocol::CmdSelectOption::Type, Protocol::CmdType::Type,
    Protocol::CmdPressKey::Type, Protocol::CmdScroll::Type,       Protocol::CmdDrag::Type,
    Protocol::CmdResize::Type,   Protocol::CmdRequestHuman::Type};

} // namespace

bool TovraWriteTools::IsQueuedWrite(std::string_view kind) noexcept {
    for (const auto queued : QueuedWrites) {
        if (queued == kind) {
            return true;
        }
    }
    return false;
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

boost::asio::awaitable<Net::McpToolResult>
TovraWriteTools::QueuedAsync(const PageCommands& commands, Commands::CallContext context, std::string browserId,
                             Protocol::IMessage command, Async::CancellationToken cancellation) {
    TovraTools::CheckBrowserId(browserId);
    if (auto violation = Protocol::ProtocolValidation::FirstViolation(command)) {
        throw ToolArguments::Invalid(*violation);
    }
    const auto kind = Protocol::TypeOf(command);
    if (!IsQueuedWrite(kind)) {
        throw std::invalid_argument(std::string(kind) + " is not a queued write");
    }
    const auto pageView = Protocol::Generated::CommandPageId(command);
    if (!pageView) {
        throw std::invalid_argument(std::string(kind) + " is not a queued write");
    }
    std::string pageId(*pageView);
    auto pending = commands.SendQueuedAsync(std::move(context), std::move(browserId), std::move(pageId),
                                            std::move(command), std::move(cancellation));
    const auto outcome = co_await std::move(pending);
    co_return Answer(outcome);
}

} // namespace Tovra::Bridge::Mcp
