/*
 * Adds, rotates and removes hosted relays, each addressed by its relayId. Every handler reads a
 * small JSON body, rejects malformed input, and only then waits for the relay's lock, whose lease
 * it holds until it returns, so these three operations never interleave for one relay. Adding
 * connects with the code and then commits the token hash; rotating commits a new hash to a hosting
 * that is already active. Removing cannot simply wait, because an add keeps the lock while its
 * connect runs, so it withdraws that connect until the lock comes free.
 */
#include "Admin/AdminRoutes.hpp"

#include "Admin/AdminEndpoints.hpp"
#include "Admin/AdminJson.hpp"
#include "Async/Wakeup.hpp"
#include "Mcp/TokenStore.hpp"
#include "Net/HttpContext.hpp"
#include "Pairing/PairingStore.hpp"
#include "Protocol/ConnectionCode.hpp"
#include "Protocol/RelayAddress.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Storage/IdentifierPatterns.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <system_error>

namespace Tovra::Bridge::Admin {

using Protocol::ErrorCode;
using Storage::IdentifierPatterns;

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Also the longest a connect that starts just after one withdrawal runs before the next one
// reaches it.
constexpr auto withdrawEvery = std::chrono::milliseconds(100);

// Serves rotation twice: for its own lookup, and as the fallback CommitToken gives when the
// hosting is not live.
Net::HttpResponse notHosted() {
    return AdminEndpoints::Error(409, ErrorCode::BrowserNotFound, "this Chrome is not hosted");
}

// The relay's lock, withdrawing the relay's running connect every 100 ms until the lock is free:
// an add that holds the lock while its connect waits is so made to finish.
boost::asio::awaitable<RelayIdLocks::Lease> enterWithdrawingAsync(AdminServices& services, std::string relayId) {
    // One withdrawal is not enough: an add takes the lock before it calls ConnectAsync, so a
    // withdrawal falling between the two finds no connect to end.
    for (;;) {
        services.Connector->Withdraw(relayId);
        // The loser of the race is cancelled: a wait for the lock leaves the line without it.
        auto enter = services.Locks->EnterAsync(relayId);
        auto pause = Async::Wakeup::ForAsync(services.Clock, withdrawEvery);
        auto first = co_await (std::move(enter) || std::move(pause));
        // Index 0 is the lock and index 1 the pause; when the pause wins, the loop withdraws again
        // and queues anew.
        if (auto* lease = std::get_if<0>(&first)) {
            co_return std::move(*lease);
        }
    }
}

} // namespace

// Answers 200 with the browserId only once the browser is paired and the token hash is committed;
// a code that paired but whose commit failed gets the commit's error.
boost::asio::awaitable<AdminRoutes::Response> AdminRoutes::HostedAddAsync(Net::HttpContext& context,
                                                                          AdminServices& services) {
    auto reading = AdminEndpoints::ReadSmallJsonAsync(context);
    auto body = co_await std::move(reading);
    const auto tokenSha256 = AdminEndpoints::Text(body, "tokenSha256");
    auto text = AdminEndpoints::Text(body, "code");
    // Text returned its own string, so the body with the code in it can go before the long wait
    // for the connect.
    body.reset();
    auto code = text ? Protocol::ConnectionCode::TryParse(*text, /*allowWeb=*/false) : std::nullopt;
    if (text) {
        Protocol::Wipe(*text);
    }
    // An unreadable body, a missing member and a member that is not a string all arrive here as
    // nothing and share this answer.
    if (!code || !tokenSha256 || !IdentifierPatterns::HashPattern.IsMatch(*tokenSha256)) {
        co_return AdminEndpoints::Error(400, ErrorCode::AuthFailed, "malformed connection code or token hash");
    }
    if (!services.Options->IsHostedRelayUrl(code->RelayUrl())) {
        co_return AdminEndpoints::Error(422, ErrorCode::PermissionDenied, "the code names another relay");
    }
    // Taken before the code is moved into ConnectAsync, since the lock and the commit both need
    // it.
    const auto relayId = code->RelayId();
    auto enter = services.Locks->EnterAsync(relayId);
    // The lease must stay a named local: it covers the conflict check, the whole connect and the
    // commit.
    const auto lease = co_await std::move(enter);
    // Checked ahead of the connect, so a clashing hash is refused before any browser is paired.
    if (services.Tokens->WouldConflict(relayId, *tokenSha256)) {
        co_return AdminEndpoints::Error(409, ErrorCode::PermissionDenied, "this token hash is in use");
    }
    std::optional<Pairing::PairOutcome> outcome;
    // Boost's system_error does not derive from std::system_error, so a cancelled wait passes this
    // catch. After a file error the outcome stays empty, which is what the next check tests.
    try {
        auto connect = services.Connector->ConnectAsync(std::move(*code));
        outcome = co_await std::move(connect);
    } catch (const std::system_error&) {
        // A file error; the caller going away (Asio's cancellation error) ends the request unanswered.
    }
    if (!outcome) {
        co_return AdminEndpoints::StoreFailed("could not store the relay target");
    }
    if (const auto* paired = outcome->AsPaired()) {
        // The lease does not keep out RemoveRelayTarget, which takes no lock, so the target can
        // vanish between pairing and commit; this is the answer for that case.
        const auto superseded = AdminEndpoints::Error(408, ErrorCode::CommandTimeout, "the hosting was superseded");
        if (auto error = AdminEndpoints::CommitToken(services, relayId, paired->BrowserId, *tokenSha256, superseded)) {
            co_return std::move(*error);
        }
        co_return AdminJson::Json(HostedAddedAnswer{paired->BrowserId});
    }
    if (outcome->IsRejected()) {
        co_return AdminEndpoints::Error(409, ErrorCode::AuthFailed, "pair confirmation failed; the code was discarded");
    }
    if (outcome->IsConflict()) {
        co_return AdminEndpoints::Error(409, ErrorCode::PermissionDenied, "this browser is already paired another way");
    }
    // Reached by each outcome that is not paired, rejected or a conflict.
    co_return AdminEndpoints::Error(408, ErrorCode::CommandTimeout,
                                    "the code expired, was withdrawn, or the daemon is stopping");
}

// Replaces the token hash of a live hosting without touching its pairing or connection code. The
// answer repeats the relayId, not the hash.
boost::asio::awaitable<AdminRoutes::Response> AdminRoutes::HostedRotateAsync(Net::HttpContext& context,
                                                                             AdminServices& services) {
    auto reading = AdminEndpoints::ReadSmallJsonAsync(context);
    const auto body = co_await std::move(reading);
    const auto relayId = AdminEndpoints::Text(body, "relayId");
    const auto tokenSha256 = AdminEndpoints::Text(body, "tokenSha256");
    if (!relayId || !Protocol::RelayAddress::IsRelayId(*relayId) || !tokenSha256 ||
        !IdentifierPatterns::HashPattern.IsMatch(*tokenSha256)) {
        co_return AdminEndpoints::Error(400, ErrorCode::BrowserNotFound, "malformed relayId or token hash");
    }
    auto enter = services.Locks->EnterAsync(*relayId);
    const auto lease = co_await std::move(enter);
    // Looked up under the lock, so an add or removal that was ahead in line has finished. The
    // BrowserId test also makes the dereference in the commit valid.
    const auto target = services.RelayTargets->TryGet(*relayId);
    if (!target || target->State != RelayTargetState::Active || !target->BrowserId) {
        co_return notHosted();
    }
    if (auto error = AdminEndpoints::CommitToken(services, *relayId, *target->BrowserId, *tokenSha256, notHosted())) {
        co_return std::move(*error);
    }
    co_return AdminJson::Json(RotatedAnswer{*relayId});
}

// No lookup comes first and the results of the deletions are not examined, so only a
// std::system_error turns the answer into a failure.
boost::asio::awaitable<AdminRoutes::Response> AdminRoutes::HostedRemoveAsync(Net::HttpContext& context,
                                                                             AdminServices& services) {
    auto reading = AdminEndpoints::ReadSmallJsonAsync(context);
    const auto body = co_await std::move(reading);
    const auto relayId = AdminEndpoints::Text(body, "relayId");
    if (!relayId || !Protocol::RelayAddress::IsRelayId(*relayId)) {
        co_return AdminEndpoints::Error(400, ErrorCode::BrowserNotFound, "malformed relayId");
    }
    auto enter = enterWithdrawingAsync(services, *relayId);
    const auto lease = co_await std::move(enter);
    // Token first, then the pairing, then the target: no moment leaves a token without its hosting.
    bool failed = false;
    // A throw skips the remaining steps: if revoking the token fails, the pairing and target are
    // not touched, and the recoverable 500 lets the caller repeat the request.
    try {
        services.Tokens->RevokeByRelayId(*relayId);
        // A relay's pairing is recognised by this text: relayId R gives "relay:R".
        // RemoveRelayTarget builds the same key, so the two must change together.
        const std::string extensionId = "relay:" + *relayId;
        for (const auto& entry : services.Pairings->Entries()) {
            if (entry.ExtensionId == extensionId) {
                services.Pairings->RemoveIf(entry.BrowserInstanceId, extensionId);
            }
        }
        services.RelayTargets->Remove(*relayId);
    } catch (const std::system_error&) {
        failed = true;
    }
    if (failed) {
        co_return AdminEndpoints::StoreFailed("could not remove the hosting");
    }
    co_return AdminJson::Json(RemovedAnswer{*relayId});
}

} // namespace Tovra::Bridge::Admin
