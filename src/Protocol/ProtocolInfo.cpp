/*
 * Answers questions about message kinds and versions from lookup tables filled in one pass over
 * the generated link kinds. The pass runs on first use, and afterwards the shared tables are only
 * read. NeededVersion takes another path: it visits the message and asks the overload for its
 * concrete type. The versions at which the command road changed come straight from the generated
 * road data.
 */
#include "Protocol/ProtocolInfo.hpp"

#include "Protocol/GeneratedTables.hpp"

#include <stdexcept>

namespace Tovra::Bridge::Protocol {

namespace {

// The keys are views, not copies, so the generated texts they point to must live as long as the
// program.
struct Tables {
    std::unordered_map<std::string_view, std::int32_t> Kinds;
    std::unordered_map<std::string_view, ProtocolInfo::MemberMap> Members;
    std::unordered_set<std::string_view> Actions;
    std::unordered_map<std::string_view, std::string_view> Replies;
    // Seeded by hand, because the pass adds only replies that some kind's entry names.
    std::unordered_set<std::string_view> Answers{"COMMAND_ERROR"};
    std::unordered_set<std::string_view> Queued;
    std::unordered_set<std::string_view> Waiting;

    Tables() {
        for (const auto& kind : Generated::LinkKinds()) {
            Kinds.emplace(kind.Type, kind.Since);
            if (!kind.MemberMinimums.empty()) {
                // Created only for kinds with at least one member minimum; a kind absent from
                // Members may still be a known kind.
                auto& members = Members[kind.Type];
                for (const auto& [name, since] : kind.MemberMinimums) members.emplace(name, since);
            }
            if (kind.Action) Actions.insert(kind.Type);
            if (kind.Queued) Queued.insert(kind.Type);
            if (kind.Waits != nullptr) Waiting.insert(kind.Type);
            if (kind.Reply != nullptr) {
                Replies.emplace(kind.Type, kind.Reply);
                Answers.insert(kind.Reply);
            }
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

} // namespace

bool ProtocolInfo::Supports(std::string_view type, std::int64_t version) {
    const auto& kinds = tables().Kinds;
    const auto found = kinds.find(type);
    // For a kind with minimum 5, version 4 fails here, while version 20 gets past this test and is
    // refused by the range check below.
    if (found == kinds.end() || version < found->second) return false;
    return IsSupported(version);
}

std::int32_t ProtocolInfo::NeededVersion(const IMessage& message) {
    return std::visit(
        [](const auto& m) -> std::int32_t {
            // Decided at compile time for each alternative: one without a NeededVersionOf still
            // builds and throws only when such a message is passed in.
            if constexpr (requires { NeededVersionOf(m); })
                return NeededVersionOf(m);
            else
                throw std::out_of_range("no protocol version for this kind");
        },
        message);
}

const std::unordered_map<std::string_view, std::int32_t>& ProtocolInfo::KindMinimums() { return tables().Kinds; }
const std::unordered_map<std::string_view, ProtocolInfo::MemberMap>& ProtocolInfo::MemberMinimums() {
    return tables().Members;
}
const std::unordered_set<std::string_view>& ProtocolInfo::ActionCommandTypes() { return tables().Actions; }

std::optional<std::string_view> ProtocolInfo::ReplyOf(std::string_view commandType) {
    const auto& replies = tables().Replies;
    const auto found = replies.find(commandType);
    if (found == replies.end()) return std::nullopt;
    return found->second;
}

bool ProtocolInfo::IsAnswerKind(std::string_view kind) { return tables().Answers.contains(kind); }
bool ProtocolInfo::IsQueuedWrite(std::string_view kind) { return tables().Queued.contains(kind); }
bool ProtocolInfo::IsWaitingKind(std::string_view kind) { return tables().Waiting.contains(kind); }

bool ProtocolInfo::RefusalSaysNotDispatched(std::string_view kind) {
    const auto& kinds = tables().Kinds;
    const auto found = kinds.find(kind);
    // A kind outside the table gives false, the same answer as a kind older than the
    // not-dispatched version.
    return found != kinds.end() && found->second >= Generated::Road().NotDispatched;
}

std::int32_t ProtocolInfo::ResendVersion() { return Generated::Road().Resend; }
std::int32_t ProtocolInfo::CancelVersion() { return Generated::Road().Cancel; }

} // namespace Tovra::Bridge::Protocol
