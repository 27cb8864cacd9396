#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Protocol/Message.hpp"

namespace Tovra::Bridge::Protocol {

// The protocol versions the daemon supports, the first version of each extension-link
// kind and of some members, the commands with side effects, and the reply that
// completes each command. All fixed in the program.
class ProtocolInfo {
public:
    static constexpr std::int64_t MinVersion = 1;
    static constexpr std::int64_t MaxVersion = 19;

    using MemberMap = std::unordered_map<std::string_view, std::int32_t>;

    static bool IsSupported(std::int64_t version) noexcept { return version >= MinVersion && version <= MaxVersion; }
    // False for a kind outside the table, a version below the kind's minimum or an unsupported version.
    static bool Supports(std::string_view type, std::int64_t version);
    // The lowest version that has the message's kind and every member it carries
    // (present top-level members only).
    static std::int32_t NeededVersion(const IMessage& message);
    template <LinkMessage T>
    static std::int32_t NeededVersion(const T& message) {
        return NeededVersionOf(message);
    }

    static const std::unordered_map<std::string_view, std::int32_t>& KindMinimums();
    static const std::unordered_map<std::string_view, MemberMap>& MemberMinimums();
    static const std::unordered_set<std::string_view>& ActionCommandTypes();
    // The reply kind that completes a command; nothing for CMD_CANCEL and for non-commands.
    static std::optional<std::string_view> ReplyOf(std::string_view commandType);
    // Whether `kind` answers a command: a reply kind of some command, or COMMAND_ERROR.
    static bool IsAnswerKind(std::string_view kind);
    // A write that takes the page's turn.
    static bool IsQueuedWrite(std::string_view kind);
    // A kind whose answer time is its own time-out member plus the slack.
    static bool IsWaitingKind(std::string_view kind);
    // Whether the bridge's refusal of `kind` says actionDispatched false (kinds of the road's
    // not-dispatched version or later; older kinds leave the member out).
    static bool RefusalSaysNotDispatched(std::string_view kind);
    // The versions at which the command road changed.
    static std::int32_t ResendVersion();
    static std::int32_t CancelVersion();
    // The range as its two ends joined by "..", as texts that name it quote it.
    static constexpr std::string_view RangeText = "1..19";
};

} // namespace Tovra::Bridge::Protocol
