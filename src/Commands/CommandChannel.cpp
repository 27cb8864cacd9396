/*
 * Turns a caller's build function into one routed command, or into a refusal that comes back as an
 * ordinary outcome. SendAsync makes the id, checks the built message, and lets Gate pick the route
 * and judge the version. It then finds the live link, works out the time-out and hands the message
 * to the command book. Refusal asks the same Gate without sending, so both judge a command alike.
 * The methods are const and work on pointers set by the constructor; the random pool in
 * NewRequestId belongs to the thread, not to the channel.
 */
#include "Commands/CommandChannel.hpp"

#include "Protocol/AsciiText.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/GeneratedTables.hpp"
#include "Protocol/Message.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "Registry/RelayErrors.hpp"
#include "Tovra/Bridge/Protocol/ToolNames.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace Tovra::Bridge::Commands {

namespace {

using Protocol::ErrorCode;
using Protocol::ProtocolInfo;

constexpr std::string_view RelayPrefix = "relay:";

// A kind counts as a command when the protocol has a reply for it, so messages without one are
// turned down.
bool isCommand(std::string_view kind) { return ProtocolInfo::ReplyOf(kind).has_value(); }

} // namespace

CommandChannel::CommandChannel(std::shared_ptr<const Registry::BrowserRegistry> registry,
                               std::shared_ptr<const ICommandLinkFinder> hub,
                               std::shared_ptr<const Config::BridgeOptions> options, std::shared_ptr<CommandBook> book,
                               std::shared_ptr<const Platform::Clock> clock,
                               std::shared_ptr<const Registry::RelayQuota> quota)
    : registry_(std::move(registry)), hub_(std::move(hub)), options_(std::move(options)), book_(std::move(book)),
      clock_(std::move(clock)), quota_(std::move(quota)) {
    // A null quota passes this check because Gate tests it before use.
    if (!registry_ || !hub_ || !options_ || !book_ || !clock_) {
        throw std::invalid_argument("registry, hub, options, book and clock are required");
    }
}

// This is a plain function that returns an awaitable, not a coroutine. The checks, the gate and
// the link lookup therefore run during the call, and a broken calling rule throws before anything
// is awaited.
boost::asio::awaitable<CommandOutcome> CommandChannel::SendAsync(CallContext context, std::string browserId,
                                                                 std::optional<std::string> pageId, Build build,
                                                                 SteadyTime deadline) const {
    if (!build) {
        throw std::invalid_argument("build is required");
    }
    // The id must exist before the message, since the build function writes it into the record and
    // the check below compares the two.
    const auto requestId = NewRequestId();
    auto command = build(requestId);
    const auto kind = Protocol::TypeOf(command);
    if (!isCommand(kind)) {
        throw std::invalid_argument(fmt::format("{} is not a command", CommandBook::RecordTypeName(kind)));
    }
    const auto commandPage = Protocol::Generated::CommandPageId(command);
    // Two absent pages match, and so do two equal ids. With a routed page "p1" and a command that
    // names no page, the presence test already gives false.
    const bool samePage = commandPage.has_value() == pageId.has_value() && (!commandPage || *commandPage == *pageId);
    if (Protocol::Generated::RequestIdOf(command) != requestId || !samePage) {
        throw std::invalid_argument("the command must carry the given requestId and the routed pageId");
    }

    const bool notDispatched = ProtocolInfo::RefusalSaysNotDispatched(kind);
    auto gate = Gate(context, browserId, pageId, kind, MinVersionOf(command));
    if (gate.Refusal) {
        return CommandOutcome::ReadyAsync(std::move(*gate.Refusal));
    }
    // The registry and the hub are asked one after the other, so the connection can end in
    // between. A null link is that case, and the caller is told to retry.
    auto link = hub_->FindLink(*gate.Route.ConnectionId);
    if (!link) {
        return CommandOutcome::ReadyAsync(CommandOutcome::NotSent(
            notDispatched, ErrorCode::ConnectionLost, "The browser connection closed before it answered.", "retry"));
    }
    const bool effectful = ProtocolInfo::ActionCommandTypes().contains(kind);
    // This reads the message, so it has to come before the message is moved into the book.
    const auto timeout = TimeoutFor(command);
    // Everything before the book is decided here; the book's wait is the caller's to await, with
    // no coroutine of this step's own in between.
    return book_->RunAsync(std::move(browserId), std::move(link), std::move(command), requestId, effectful, timeout,
                           deadline, context.Relay);
}

std::optional<CommandOutcome> CommandChannel::Refusal(const CallContext& context, std::string_view browserId,
                                                      std::optional<std::string_view> pageId,
                                                      const Protocol::IMessage& command) const {
    // The verdict holds for this moment only; SendAsync runs the gate again because the route may
    // have changed.
    return Gate(context, browserId, pageId, Protocol::TypeOf(command), MinVersionOf(command)).Refusal;
}

CommandChannel::GateResult CommandChannel::Gate(const CallContext& context, std::string_view browserId,
                                                std::optional<std::string_view> pageId, std::string_view kind,
                                                std::int32_t minimumVersion) const {
    const bool flag = ProtocolInfo::RefusalSaysNotDispatched(kind);
    GateResult result;
    result.Route = pageId ? registry_->Route(context.Relay, browserId, *pageId)
                          : registry_->RouteBrowser(context.Relay, browserId);
    // A refusal's last text names the next step for the caller: here the tool that lists pages,
    // further down the one that lists browsers.
    if (result.Route.Error == ErrorCode::PageNotFound) {
        result.Refusal =
            CommandOutcome::NotSent(flag, ErrorCode::PageNotFound, "This browser has no open page with this pageId.",
                                    std::string(Protocol::ToolNames::PageList));
    } else if (result.Route.Error == ErrorCode::BrowserNotFound) {
        // Only a browser that is missing (or hidden) can be missing because its relay is blocked.
        std::optional<Registry::RelayQuota::UtcTime> blockedUntil;
        if (quota_) {
            blockedUntil = quota_->BlockedUntil(context.Relay, browserId);
        }
        if (blockedUntil) {
            // The error carries the time left, not the end time: blocked until 12:05:00 and asked
            // at 12:03:30, it is given 90 seconds. It bypasses NotSent, so the flag has no effect
            // here.
            result.Refusal =
                CommandOutcome::FromError(Registry::RelayErrors::QuotaExceeded(*blockedUntil - clock_->UtcNow()));
        } else {
            result.Refusal =
                CommandOutcome::NotSent(flag, ErrorCode::BrowserNotFound, "No connected browser has this browserId.",
                                        std::string(Protocol::ToolNames::BrowserList));
        }
    } else {
        const auto version = result.Route.ProtocolVersion;
        // The first test judges the kind, the second this particular message. A CMD_WAIT can pass
        // as a kind and still be refused because its network-idle form needs a newer version.
        if (!ProtocolInfo::Supports(kind, version) || version < minimumVersion) {
            result.Refusal = CommandOutcome::NotSent(
                flag, ErrorCode::UnsupportedCommand,
                "The Tovra extension in this browser is too old for this tool. Reload or update the extension.",
                "reload_extension");
        }
    }
    return result;
}

std::int32_t CommandChannel::MinVersionOf(const Protocol::IMessage& command) {
    // The floor of 0 keeps a negative answer from the protocol table out of the comparison in
    // Gate.
    auto needed = std::max<std::int32_t>(0, ProtocolInfo::NeededVersion(command));
    if (const auto* wait = std::get_if<Protocol::CmdWait>(&command);
        wait && wait->Kind == Protocol::WaitKind::NetworkIdle) {
        // Waiting for network idle came with cancellation; an older extension would wait blind.
        needed = std::max(needed, ProtocolInfo::CancelVersion());
    }
    return needed;
}

CommandChannel::Duration CommandChannel::TimeoutFor(const Protocol::IMessage& command) const {
    const auto kind = Protocol::TypeOf(command);
    // This case comes first because it depends on the message's content, which the overload by
    // kind cannot see. An upload without URLs falls through to the rule for its kind.
    if (const auto* upload = std::get_if<Protocol::CmdUpload>(&command); upload && upload->Urls) {
        return options_->UploadUrlsTimeout;
    }
    if (ProtocolInfo::IsWaitingKind(kind)) {
        return TimeoutFor(kind, Protocol::Generated::WaitTimeoutOf(command));
    }
    return TimeoutFor(kind, std::nullopt);
}

CommandChannel::Duration CommandChannel::TimeoutFor(std::string_view kind,
                                                    std::optional<std::int64_t> waitTimeoutMs) const {
    if (kind == Protocol::CmdNavigate::Type) {
        return options_->NavigateTimeout;
    }
    if (ProtocolInfo::IsWaitingKind(kind)) {
        // There is no default for a waiting kind: without its own time the sum below would have no
        // base.
        if (!waitTimeoutMs) {
            throw std::invalid_argument(fmt::format("{} needs its timeoutMs", kind));
        }
        // Time-outs are later added to clock readings in nanoseconds: keep the sum representable.
        constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000 / 2;
        // The limit is half of the milliseconds that fit into 64-bit nanoseconds:
        // 4,611,686,018,427 ms, about 146 years. The other half is left for the clock reading.
        const auto slack = options_->WaitSlack.count();
        // Slack is taken from the limit instead of being added to the wait, because that sum could
        // overflow before it was compared.
        if (*waitTimeoutMs > limit - slack || *waitTimeoutMs < -limit) {
            throw std::out_of_range("waitTimeoutMs is beyond the range of a time span");
        }
        // With the default slack, a wait of 30,000 ms gives the browser 35,000 ms, so it can still
        // report that its own wait ran out.
        return Duration(*waitTimeoutMs) + options_->WaitSlack;
    }
    return options_->CommandTimeout;
}

std::int64_t CommandChannel::BrowserVersion(const CallContext& context, std::string_view browserId) const {
    const auto route = registry_->RouteBrowser(context.Relay, browserId);
    // A caller that compares this with a minimum above 0 treats an unseen browser like one that is
    // too old.
    return route.Error ? 0 : route.ProtocolVersion;
}

bool CommandChannel::ViaRelay(const CallContext& context, std::string_view browserId) const {
    // A relay-scoped caller needs no lookup, so the answer is true even for an unknown browser.
    if (context.Relay.IsActive()) {
        return true;
    }
    const auto route = registry_->RouteBrowser(context.Relay, browserId);
    if (!route.ConnectionId) {
        return false;
    }
    const auto link = hub_->FindLink(*route.ConnectionId);
    // A link that has ended since routing gives false.
    return link && link->ExtensionId().starts_with(RelayPrefix);
}

std::string CommandChannel::NewRequestId() {
    // The secure random source is drawn from in blocks: one draw per id cost a system call each
    // (the library checks for a fork on every draw).
    struct Pool {
        std::array<std::uint8_t, 640> Bytes{};
        // Starting at the full size marks the pool as used up, so the first call on a thread fills
        // it.
        std::size_t Used = Bytes.size();
    };
    // Each thread has its own pool, so no lock is needed and two threads cannot take the same
    // bytes.
    thread_local Pool pool;
    std::array<std::uint8_t, 10> bytes{};
    // One fill serves 64 ids (640 / 10). The equality test works because the pool size is a
    // multiple of the id size; changing either must keep that.
    if (pool.Used == pool.Bytes.size()) {
        // A failed draw throws before Used is reset, so the next call draws again and does not use
        // the buffer.
        if (RAND_bytes(pool.Bytes.data(), static_cast<int>(pool.Bytes.size())) != 1) {
            throw std::runtime_error("the secure random source failed");
        }
        pool.Used = 0;
    }
    std::copy_n(pool.Bytes.begin() + static_cast<std::ptrdiff_t>(pool.Used), bytes.size(), bytes.begin());
    // Bytes already handed out are wiped, so earlier ids do not stay readable in the pool.
    std::fill_n(pool.Bytes.begin() + static_cast<std::ptrdiff_t>(pool.Used), bytes.size(), std::uint8_t{0});
    pool.Used += bytes.size();
    // Ten bytes are 80 bits, which is exactly 16 base32 characters of 5 bits, so no padding
    // arises.
    return "req_" + Protocol::ToLowerAscii(Protocol::AuthCrypto::EncodeBase32(bytes));
}

} // namespace Tovra::Bridge::Commands
