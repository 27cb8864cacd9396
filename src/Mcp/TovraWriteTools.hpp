#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "Commands/CallContext.hpp"
#include "Async/CancellationToken.hpp"
#include "Commands/CommandOutcome.hpp"
#include "Mcp/PageCommands.hpp"
#include "Net/McpServer.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"

namespace Tovra::Bridge::Mcp {

// The road most write tools take: a checked command, sent in the page's turn, answered with the
// browser's reply (or its error).
class TovraWriteTools {
public:
    // The tool result of an outcome: the error's JSON as an error result, or the reply's JSON
    // less "type" and "requestId" as one text block.
    static Net::McpToolResult Answer(const Commands::CommandOutcome& outcome);

    // Checks the browser id and the command, then sends it queued and answers. Only the queued
    // write kinds are accepted; another kind is a programming error (std::invalid_argument
    // "<TYPE> is not a queued write").
    static boost::asio::awaitable<Net::McpToolResult> QueuedAsync(const PageCommands& commands,
                                                                  Commands::CallContext context, std::string browserId,
                                                                  Protocol::IMessage command,
                                                                  Async::CancellationToken cancellation);

    // The command kinds that Queued accepts.
    static bool IsQueuedWrite(std::string_view kind) noexcept;
};

} // namespace Tovra::Bridge::Mcp
