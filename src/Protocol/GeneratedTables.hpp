#pragma once

// The tables that the generator derives from schema/: patterns, the discriminator
// binders of each channel, and the link kinds with their versions and replies.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "Tovra/Bridge/Protocol/Messages.hpp"

namespace Tovra::Bridge::Protocol::Generated {

struct PatternEntry {
    const char* Name;
    const char* Text;
    const char* Posix; // the form in force on POSIX systems, or nullptr when the same
};
const std::array<PatternEntry, PatternCount>& Patterns();

template <class Group>
struct Binder {
    std::string_view Type;
    Group (*Bind)(const boost::json::object& object);
};
const std::vector<Binder<IMessage>>& IMessageBinders();
const std::vector<Binder<INativeMessage>>& INativeMessageBinders();
const std::vector<Binder<IRelayMessage>>& IRelayMessageBinders();

struct KindEntry {
    std::string_view Type;
    std::int32_t Since;
    bool Action;
    const char* Reply; // the reply kind that completes the command, or nullptr
    bool Queued;       // a write that takes the page's turn
    const char* Waits; // the member holding the command's own time-out (a waiting kind), or nullptr
    std::vector<std::pair<std::string_view, std::int32_t>> MemberMinimums;
};
const std::vector<KindEntry>& LinkKinds();

// The page a command acts on; nothing for a command that names no page (CMD_OPEN_PAGE,
// CMD_CANCEL) and for anything that is not a command.
std::optional<std::string_view> CommandPageId(const IMessage& message);
// The request id of a link message that carries one (commands and their replies); empty otherwise.
std::string_view RequestIdOf(const IMessage& message);

// The own time-out of a waiting kind (its `Waits` member); nothing for any other message.
std::optional<std::int64_t> WaitTimeoutOf(const IMessage& message);

// The versions at which the command road changed.
struct RoadVersions {
    std::int32_t NotDispatched; // refusals carry actionDispatched false for kinds of this version on
    std::int32_t Resend;        // a sent command may go again over the browser's next connection
    std::int32_t Cancel;        // a command given up is withdrawn with CMD_CANCEL
};
const RoadVersions& Road();

// The names of every record type of the catalogue, in declaration order.
const std::vector<std::string_view>& RecordNames();

} // namespace Tovra::Bridge::Protocol::Generated
