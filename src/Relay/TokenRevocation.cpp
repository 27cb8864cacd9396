/*
 * Ties the lifetime of relay tokens to the relay targets in two ways: a callback that revokes when
 * a target is removed, and a sweep that revokes tokens whose relay has no target. The two share no
 * state. Both log a std::system_error as a warning and carry on, while other exceptions pass
 * through to the caller.
 */
#include "Relay/TokenRevocation.hpp"

#include "Logging/Logging.hpp"
#include "Mcp/TokenStore.hpp"
#include "Platform/ErrorKind.hpp"
#include "Relay/RelayTargets.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <system_error>

namespace Tovra::Bridge::Relay {

void TokenRevocation::Wire(const std::shared_ptr<RelayTargets>& targets, std::shared_ptr<Mcp::TokenStore> tokens,
                           std::shared_ptr<spdlog::logger> log) {
    if (!targets) throw std::invalid_argument("targets is required");
    if (!tokens) throw std::invalid_argument("tokens is required");
    // The callback owns the token store and the logger, so both live as long as it does. It does
    // not capture the targets, which avoids an ownership cycle.
    targets->SubscribeRemoved([tokens = std::move(tokens), log = std::move(log)](const std::string& relayId) {
        try {
            tokens->RevokeByRelayId(relayId);
        } catch (const std::system_error& error) {
            Logging::Write(*log, Logging::LogLevel::Warning,
                           "Could not revoke the token of relay {RelayId} ({ExceptionType}); the next start retries",
                           fmt::arg("RelayId", relayId),
                           fmt::arg("ExceptionType", Platform::errorKindName(error.code())));
        }
    });
}

void TokenRevocation::Sweep(const std::shared_ptr<RelayTargets>& targets,
                            const std::shared_ptr<Mcp::TokenStore>& tokens, spdlog::logger& log) {
    if (!tokens) throw std::invalid_argument("tokens is required");
    if (!targets) throw std::invalid_argument("targets is required");
    try {
        // The predicate answers whether a relay still has a target. It borrows targets by
        // reference and is meant for this call only.
        tokens->RevokeOrphans([&targets](std::string_view relayId) { return targets->Contains(relayId); });
    } catch (const std::system_error& error) {
        Logging::Write(log, Logging::LogLevel::Warning,
                       "Could not sweep relay tokens without a target ({ExceptionType}); the next start retries",
                       fmt::arg("ExceptionType", Platform::errorKindName(error.code())));
    }
}

} // namespace Tovra::Bridge::Relay
