#include "Admin/AdminRoutes.hpp"

#include "Admin/AdminEndpoints.hpp"
#include "Admin/AdminJson.hpp"
#include "Extension/ConnectionHub.hpp"
#include "Extension/ExtensionSocket.hpp"
#include "Net/HttpContext.hpp"
#include "Pairing/PairingCoordinator.hpp"
#include "Pairing/PairingStore.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Registry/BrowserRegistry.hpp"

#include <system_error>

namespace Tovra::Bridge::Admin {

using Protocol::ErrorCode;

AdminRoutes::Response AdminRoutes::Status(const AdminServices& services) {
    return AdminJson::Json(StatusAnswer{Protocol::ProtocolInfo::MaxVersion, services.WsPort(), services.HttpPort()});
}

AdminRoutes::Response AdminRoutes::Stop(Net::HttpContext& context, const AdminServices& services) {
    // The stop begins once this answer is out, so the caller always hears that it was heard.
    context.OnCompleted(services.StopHost);
    return AdminJson::Json(StoppingAnswer{true});
}

AdminRoutes::Response AdminRoutes::Browsers(const AdminServices& services) {
    // Admin requests carry no relay scope: every connected browser is listed.
    return AdminJson::Json(Mcp::BrowserListAnswer{services.Browsers->ListBrowsers(Registry::RelayScope::Unscoped())});
}

boost::asio::awaitable<AdminRoutes::Response> AdminRoutes::PairAsync(Net::HttpContext& context,
                                                                     AdminServices& services) {
    auto reading = AdminEndpoints::ReadSmallJsonAsync(context);
    auto body = co_await std::move(reading);
    auto code = AdminEndpoints::Text(body, "code");
    body.reset();
    std::optional<std::string> normalized;
    if (code) {
        normalized = Protocol::AuthCrypto::TryNormalizePairCode(*code);
        Protocol::Wipe(*code);
    }
    if (!normalized) {
        co_return AdminEndpoints::Error(400, ErrorCode::AuthFailed, "malformed pair code");
    }
    const auto coordinator = services.Coordinator;
    if (!coordinator) {
        // Still starting: nothing can confirm a code yet, as after a stop.
        Protocol::Wipe(*normalized);
        co_return AdminEndpoints::Error(408, ErrorCode::CommandTimeout,
                                        "the code expired, was replaced by a newer pair request, or the daemon "
                                        "is stopping");
    }
    auto submitted = coordinator->SubmitAsync(std::move(*normalized), std::nullopt);
    const auto outcome = co_await std::move(submitted);
    if (const auto* paired = outcome.AsPaired()) {
        co_return AdminJson::Json(PairedAnswer{paired->BrowserId, paired->Fingerprint});
    }
    if (outcome.IsRejected()) {
        co_return AdminEndpoints::Error(409, ErrorCode::AuthFailed, "pair confirmation failed; the code was discarded");
    }
    co_return AdminEndpoints::Error(408, ErrorCode::CommandTimeout,
                                    "the code expired, was replaced by a newer pair request, or the daemon is "
                                    "stopping");
}

boost::asio::awaitable<AdminRoutes::Response> AdminRoutes::UnpairAsync(Net::HttpContext& context,
                                                                       AdminServices& services) {
    auto reading = AdminEndpoints::ReadSmallJsonAsync(context);
    const auto body = co_await std::move(reading);
    const auto browserId = AdminEndpoints::Text(body, "browserId");
    if (!browserId || browserId->empty()) {
        co_return AdminEndpoints::Error(400, ErrorCode::BrowserNotFound, "browserId required");
    }
    // A failure to write the pairing file is not caught: the request ends with a bare 500.
    if (!services.Pairings->Remove(*browserId)) {
        co_return AdminEndpoints::Error(404, ErrorCode::BrowserNotFound, "no pairing for this browser");
    }
    try {
        services.RelayTargets->RemoveByBrowserId(*browserId);
    } catch (const std::system_error&) {
        // The pairing is gone; a target left bound to it is dropped by the relay links and the
        // reconciliation at the next start.
    }
    for (const auto& session : services.Hub->Snapshot()) {
        if (session->AuthBrowserId() == *browserId) {
            session->Close(4001);
        }
    }
    co_return AdminJson::Json(UnpairedAnswer{*browserId});
}

} // namespace Tovra::Bridge::Admin
