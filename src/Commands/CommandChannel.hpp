#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Config/BridgeOptions.hpp"
#include "Commands/CallContext.hpp"
#include "Commands/CommandBook.hpp"
#include "Commands/CommandOutcome.hpp"
#include "Commands/ICommandLinkFinder.hpp"
#include "Platform/Clock.hpp"
#include "Registry/BrowserRegistry.hpp"
#include "Registry/RelayQuota.hpp"
#include "Registry/RouteResult.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"

namespace Tovra::Bridge::Commands {

// The one road by which a page command reaches a browser. It gives the command a fresh request id,
// refuses at once what cannot be delivered (unknown browser or page, a relay whose quota is used
// up, an extension too old for the command), picks the connection from the browser registry,
// works out how long the browser may take, and hands the command to the command book. It keeps no
// state of its own; the caller's relay scope comes with the call context.
class CommandChannel {
public:
    using SteadyTime = Platform::Clock::SteadyTime;
    using Duration = std::chrono::milliseconds;
    // Builds the command record from the request id the channel made.
    using Build = std::function<Protocol::IMessage(const std::string& requestId)>;

    // The route a command would take and, when it may not be sent, the refusal.
    struct GateResult {
        Registry::RouteResult Route;
        std::optional<CommandOutcome> Refusal;
    };

    // `quota` may be null: then no quota refusal is made.
    CommandChannel(std::shared_ptr<const Registry::BrowserRegistry> registry,
                   std::shared_ptr<const ICommandLinkFinder> hub, std::shared_ptr<const Config::BridgeOptions> options,
                   std::shared_ptr<CommandBook> book, std::shared_ptr<const Platform::Clock> clock,
                   std::shared_ptr<const Registry::RelayQuota> quota = nullptr);

    // Sends the command that `build` makes to `browserId` (and `pageId`, none for a command aimed
    // at the browser as a whole) and waits for its outcome; nothing happens for it after
    // `deadline`. Refusals are outcomes; cancelling the awaiting coroutine ends with the cancellation error after the
    // book has cancelled the command. Broken calling rules throw std::invalid_argument at the call.
    boost::asio::awaitable<CommandOutcome> SendAsync(CallContext context, std::string browserId,
                                                     std::optional<std::string> pageId, Build build,
                                                     SteadyTime deadline) const;

    // The refusal SendAsync would make before sending `command`, or nothing.
    std::optional<CommandOutcome> Refusal(const CallContext& context, std::string_view browserId,
                                          std::optional<std::string_view> pageId,
                                          const Protocol::IMessage& command) const;

    GateResult Gate(const CallContext& context, std::string_view browserId, std::optional<std::string_view> pageId,
                    std::string_view kind, std::int32_t minimumVersion) const;

    // The protocol version `command` needs; a network-idle CMD_WAIT needs what CMD_CANCEL needs.
    static std::int32_t MinVersionOf(const Protocol::IMessage& command);

    // How long the browser may take to answer `command`.
    Duration TimeoutFor(const Protocol::IMessage& command) const;
    // The same by kind; the five waiting kinds add WaitSlack to their own `waitTimeoutMs` (required
    // for them: std::invalid_argument without it, std::out_of_range beyond a representable span).
    Duration TimeoutFor(std::string_view kind, std::optional<std::int64_t> waitTimeoutMs) const;

    // The protocol version of a browser the caller can see, else 0.
    std::int64_t BrowserVersion(const CallContext& context, std::string_view browserId) const;

    // Whether the call goes through a relay: the caller is relay-scoped, or the browser's current
    // connection came through a relay.
    bool ViaRelay(const CallContext& context, std::string_view browserId) const;

    // "req_" + 16 lower-case base32 characters from 10 random bytes.
    static std::string NewRequestId();

private:
    std::shared_ptr<const Registry::BrowserRegistry> registry_;
    std::shared_ptr<const ICommandLinkFinder> hub_;
    std::shared_ptr<const Config::BridgeOptions> options_;
    std::shared_ptr<CommandBook> book_;
    std::shared_ptr<const Platform::Clock> clock_;
    std::shared_ptr<const Registry::RelayQuota> quota_;
};

} // namespace Tovra::Bridge::Commands
