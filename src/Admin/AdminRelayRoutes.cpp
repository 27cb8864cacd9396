/*
 * Connects to a relay with a connection code, lists the stored relay targets and removes one of
 * them. Connecting translates the connector's outcome into an HTTP answer, while listing joins the
 * stored targets with the connected browsers by BrowserId. Nothing here takes the per-relay lock
 * of the hosted routes: removal withdraws a running connect instead, then deletes the pairing and
 * last the target, and accepts that another request may have been faster.
 */
#include "Admin/AdminRoutes.hpp"

#include "Admin/AdminEndpoints.hpp"
#include "Admin/AdminJson.hpp"
#include "Net/HttpContext.hpp"
#include "Pairing/PairingStore.hpp"
#include "Protocol/ConnectionCode.hpp"
#include "Protocol/RelayAddress.hpp"
#include "Registry/BrowserRegistry.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Storage/StoredTime.hpp"

#include <algorithm>
#include <system_error>

namespace Tovra::Bridge::Admin {

using Protocol::ErrorCode;

namespace {

// The state text in the target listing. The default covers every value but Pending and Active, so
// a newly added state would show as "rejected" until it gets a case.
std::string_view stateText(RelayTargetState state) {
    switch (state) {
    case RelayTargetState::Pending:
        return "pending";
    case RelayTargetState::Active:
        return "active";
    default:
        return "rejected";
    }
}

} // namespace

boost::asio::awaitable<AdminRoutes::Response> AdminRoutes::RelayConnectAsync(Net::HttpContext& context,
                                                                             AdminServices& services) {
    // Decided before the body is read, so on a hosted bridge the code is never parsed or used.
    if (services.Options->Hosted) {
        co_return AdminEndpoints::Error(403, ErrorCode::PermissionDenied,
                                        "a hosted bridge connects only through its relay");
    }
    auto reading = AdminEndpoints::ReadSmallJsonAsync(context);
    auto body = co_await std::move(reading);
    auto text = AdminEndpoints::Text(body, "code");
    // The text is already held separately, so the body is dropped before the connect, which may
    // wait long.
    body.reset();
    auto code = text ? Protocol::ConnectionCode::TryParse(*text, /*allowWeb=*/true) : std::nullopt;
    // Wiped whether or not it parsed; from here on only the parsed code is used.
    if (text) {
        Protocol::Wipe(*text);
    }
    if (!code) {
        co_return AdminEndpoints::Error(400, ErrorCode::AuthFailed, "malformed connection code");
    }
    // Kept for the answer, because the code itself is moved away below.
    const auto relayId = code->RelayId();
    std::optional<Pairing::PairOutcome> outcome;
    bool failed = false;
    try {
        auto connect = services.Connector->ConnectAsync(std::move(*code));
        outcome = co_await std::move(connect);
    } catch (const std::system_error&) {
        // A file error; the caller going away (Asio's cancellation error) ends the request unanswered.
        failed = true;
    }
    // Past this check the outcome is set, so the dereferences below are valid.
    if (failed) {
        co_return AdminEndpoints::StoreFailed("could not store the relay target");
    }
    if (const auto* paired = outcome->AsPaired()) {
        co_return AdminJson::Json(RelayPairedAnswer{paired->BrowserId, paired->Fingerprint, relayId});
    }
    if (outcome->IsRejected()) {
        co_return AdminEndpoints::Error(409, ErrorCode::AuthFailed, "pair confirmation failed; the code was discarded");
    }
    if (outcome->IsConflict()) {
        co_return AdminEndpoints::Error(409, ErrorCode::PermissionDenied,
                                        "this browser is already paired with this daemon another way; unpair it first");
    }
    // Every outcome other than paired, rejected or conflict ends here.
    co_return AdminEndpoints::Error(408, ErrorCode::CommandTimeout,
                                    "the code expired, was replaced by a newer connect, or the daemon is stopping");
}

AdminRoutes::Response AdminRoutes::RelayTargets(const AdminServices& services) {
    // Admin requests carry no relay scope: every connected browser counts.
    const auto browsers = services.Browsers->ListBrowsers(Registry::RelayScope::Unscoped());
    RelayTargetsAnswer answer;
    for (const auto& target : services.RelayTargets->List()) {
        // The BrowserId test comes first and guards the dereference in the lambda: a target not
        // yet bound to a browser counts as not connected. The match is by browser id alone, not by
        // relay.
        const bool connected = target.BrowserId &&
                               std::any_of(browsers.begin(), browsers.end(),
                                           [&](const auto& browser) { return browser.BrowserId == *target.BrowserId; });
        // Stays empty when the relay is not blocked, and is then written as null.
        std::optional<std::string> blockedUntil;
        if (const auto end = services.RelayTargets->BlockedUntil(target.RelayId)) {
            blockedUntil = Storage::StoredTime::Format(*end);
        }
        // The values fill RelayTargetView by position, so their order must follow its fields.
        answer.Targets.push_back({target.RelayId, target.RelayUrl, target.BrowserId,
                                  std::string(stateText(target.State)), connected, std::move(blockedUntil)});
    }
    return AdminJson::Json(answer);
}

AdminRoutes::Response AdminRoutes::RemoveRelayTarget(const Net::HttpContext& context, const AdminServices& services) {
    // An absent route value becomes empty text and goes through the same format check as any
    // other.
    const std::string relayId(context.RouteValue("relayId").value_or(std::string_view{}));
    if (!Protocol::RelayAddress::IsRelayId(relayId)) {
        return AdminEndpoints::Error(400, ErrorCode::BrowserNotFound, "malformed relayId");
    }
    // Unlike the hosted removal, an unknown relayId is answered 404 here.
    if (!services.RelayTargets->TryGet(relayId)) {
        return AdminEndpoints::Error(404, ErrorCode::BrowserNotFound, "no relay target with this relayId");
    }
    // Comes before the deletions, so a connect still waiting for this relay is withdrawn before
    // its pairing and target are deleted.
    services.Connector->Withdraw(relayId);
    try {
        // The pairing goes before the target on purpose: if removing it throws, the target has not
        // been touched, so a repeated request still passes the lookup above and can finish the
        // work instead of getting 404.
        const std::string extensionId = "relay:" + relayId;
        for (const auto& entry : services.Pairings->Entries()) {
            // Pairings made another way or through another relay carry a different ExtensionId and
            // stay.
            if (entry.ExtensionId == extensionId) {
                services.Pairings->RemoveIf(entry.BrowserInstanceId, extensionId);
            }
        }
        // Gone meanwhile through another request is no error.
        services.RelayTargets->Remove(relayId);
    } catch (const std::system_error&) {
        return AdminEndpoints::StoreFailed("could not remove the relay target or its pairing");
    }
    return AdminJson::Json(RemovedAnswer{relayId});
}

} // namespace Tovra::Bridge::Admin
