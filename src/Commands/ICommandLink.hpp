#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Commands/CommandLinkState.hpp"
#include "Commands/SendResult.hpp"
#include "Tovra/Bridge/Protocol/MessagesFwd.hpp"

namespace Tovra::Bridge::Commands {

// One extension connection as the command book sees it; the extension session implements it.
// The book keeps links by std::shared_ptr and keeps its per-link state inside the link
// (BookState), never in a table keyed by the link's address.
//
// The getters are called under the book's lock: they must not block. ExtensionId and Protocol are
// fixed once the session is authenticated; LedgerEpoch is set before the session reports the link
// ready.
class ICommandLink {
public:
    virtual ~ICommandLink() = default;

    // Queues one message to go out as one frame after everything queued before it, without
    // waiting; refused when it breaks a rule. A session that is closing drops it. Callable from any
    // thread, and under the book's lock: it calls nothing back.
    virtual SendResult Send(const Protocol::IMessage& message) = 0;

    // The extension's id; "relay:" + relay id for a connection through a relay.
    virtual std::string ExtensionId() const = 0;
    // The negotiated protocol version.
    virtual std::int64_t Protocol() const = 0;
    // The `ledgerEpoch` of REGISTER_BROWSER, kept only for protocol 4 and later.
    virtual std::optional<std::string> LedgerEpoch() const = 0;

    // The command book's record of this link. Only the book touches it, under its lock.
    CommandLinkState& BookState() noexcept { return bookState_; }

protected:
    ICommandLink() = default;
    ICommandLink(const ICommandLink&) = delete;
    ICommandLink& operator=(const ICommandLink&) = delete;

private:
    CommandLinkState bookState_;
};

} // namespace Tovra::Bridge::Commands
