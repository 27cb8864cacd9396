/*
 * Turns admin requests for native pairing, MCP tokens and the upload folder into calls on the
 * shared services, and their results into HTTP answers. The handlers that read a JSON body are
 * coroutines; the others answer straight away. Input is checked before a service is called, and a
 * service's result or exception then picks the status code. Answers that carry a fresh secret
 * leave through one helper, which serialises the record and then wipes the secret fields in it.
 * The handlers keep no state between requests, so what lasts lives in the services.
 */
#include "Admin/AdminRoutes.hpp"

#include "Admin/AdminEndpoints.hpp"
#include "Admin/AdminJson.hpp"
#include "Mcp/TokenStore.hpp"
#include "Net/HttpContext.hpp"
#include "Pairing/NativePairing.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Protocol/ValidationSupport.hpp"
#include "Storage/IdentifierPatterns.hpp"
#include "Uploads/UploadFolder.hpp"

#include <system_error>

namespace Tovra::Bridge::Admin {

using Protocol::ErrorCode;
using Storage::IdentifierPatterns;

namespace {

// Writes an answer that carries secrets and wipes them from the record.
template <class T, class... Secrets>
Net::HttpResponse answerOnce(T& answer, int status, Secrets&... secrets) {
    // Serialising has to come before the wipe: the secrets are references into the same record, so
    // the other order would send wiped values to the caller.
    auto response = AdminJson::Json(answer, status);
    (Protocol::Wipe(secrets), ...);
    return response;
}

} // namespace

boost::asio::awaitable<AdminRoutes::Response> AdminRoutes::PairNativeAsync(Net::HttpContext& context,
                                                                          AdminServices& services) {
    // Checked before the body is read, so a hosted bridge gives the same 403 whatever was sent.
    if (services.Options->Hosted) {
        co_return AdminEndpoints::Error(403, ErrorCode::PermissionDenied, "a hosted bridge has no native pairing");
    }
    auto reading = AdminEndpoints::ReadSmallJsonAsync(context);
    const auto body = co_await std::move(reading);
    const auto browserId = AdminEndpoints::Text(body, "browserId");
    // The browser id also names the browser's MCP token, so it must be a token name as well.
    if (!browserId || !Protocol::Matches(Protocol::Pattern::BrowserIdForm, *browserId) ||
        !IdentifierPatterns::NamePattern.IsMatch(*browserId)) {
        // One answer covers three cases: no browser id, one of the wrong form, and one that could
        // not serve as a token name.
        co_return AdminEndpoints::Error(400, ErrorCode::BrowserNotFound, "browserId required");
    }
    const auto extensionId = AdminEndpoints::Text(body, "extensionId");
    if (!extensionId || !IdentifierPatterns::ExtensionIdPattern.IsMatch(*extensionId)) {
        co_return AdminEndpoints::Error(400, ErrorCode::AuthFailed, "extensionId must be 32 letters a-p");
    }
    // Read after the body has arrived, so a start-up that finishes during that wait still counts.
    // The local copy of the pointer keeps the object alive for the rest of the request.
    const auto native = services.Native;
    if (!native) {
        // Still starting: the bridge identity that the answer names does not exist yet.
        co_return AdminEndpoints::StoreFailed("could not store the pairing or the token");
    }
    // Only a system error becomes the store-failed answer. Any other exception leaves the
    // coroutine and ends the request with the bare 500.
    try {
        auto issued = native->Issue(*browserId, *extensionId);
        NativePairAnswer answer{std::move(issued.PairingSecret), std::move(issued.BridgeId),
                                std::move(issued.Fingerprint), std::move(issued.McpToken)};
        // Only the pairing secret and the MCP token are wiped; the bridge id and the fingerprint
        // are not passed as secrets.
        co_return answerOnce(answer, 200, answer.PairingSecret, answer.McpToken);
    } catch (const std::system_error&) {
        co_return AdminEndpoints::StoreFailed("could not store the pairing or the token");
    }
}

boost::asio::awaitable<AdminRoutes::Response> AdminRoutes::CreateTokenAsync(Net::HttpContext& context,
                                                                           AdminServices& services) {
    if (services.Options->Hosted) {
        co_return AdminEndpoints::Error(403, ErrorCode::PermissionDenied, "a hosted bridge has no unscoped tokens");
    }
    auto reading = AdminEndpoints::ReadSmallJsonAsync(context);
    const auto body = co_await std::move(reading);
    // A missing name becomes an empty one, so Create judges it like any other name and no separate
    // check is needed here.
    const auto name = AdminEndpoints::Text(body, "name").value_or(std::string{});
    const bool rotate = AdminEndpoints::IsTrue(body, "rotate");
    // A failure to write the token file is not caught: the request ends with a bare 500.
    auto created = services.Tokens->Create(name, rotate, services.Clock->UtcNow());
    // Both refusals answer inside the switch, so the code after it runs only with a created token.
    switch (created.Outcome) {
    case Mcp::TokenStore::CreateOutcome::InvalidName:
        co_return AdminEndpoints::Error(400, ErrorCode::UnsupportedCommand,
                                     "token name must match [a-z0-9][a-z0-9_-]{0,63}");
    case Mcp::TokenStore::CreateOutcome::NameTaken:
        // Without `rotate` an existing name is a conflict, not a silent replacement, because
        // clients configured with the old token would stop working.
        co_return AdminEndpoints::Error(
            409, ErrorCode::PermissionDenied,
            "a token with this name exists; replacing it breaks configs that use it (use rotate)");
    case Mcp::TokenStore::CreateOutcome::Created:
        break;
    }
    // The token is moved into the record because answerOnce wipes the fields of that record.
    TokenCreatedAnswer answer{name, std::move(created.Token)};
    co_return answerOnce(answer, 201, answer.Token);
}

// Lists names and creation times only; no token value is put in the answer.
AdminRoutes::Response AdminRoutes::ListTokens(const AdminServices& services) {
    TokensAnswer answer;
    for (auto& entry : services.Tokens->List()) {
        answer.Tokens.push_back({std::move(entry.Name), std::move(entry.CreatedAt)});
    }
    return AdminJson::Json(answer);
}

// A missing route value is looked up as an empty name. The 404 depends on Revoke returning false,
// and success answers with the name that was revoked.
AdminRoutes::Response AdminRoutes::RevokeToken(const Net::HttpContext& context, const AdminServices& services) {
    // Any name is looked up as it is, so a relay-scoped token can be revoked by its name too.
    const std::string name(context.RouteValue("name").value_or(std::string_view{}));
    if (!services.Tokens->Revoke(name)) {
        return AdminEndpoints::Error(404, ErrorCode::UnsupportedCommand, "no token with this name");
    }
    return AdminJson::Json(RevokedAnswer{name});
}

AdminRoutes::Response AdminRoutes::ReadUploadDir(const AdminServices& services) {
    return AdminJson::Json(UploadDirAnswer{services.Uploads->Read()});
}

boost::asio::awaitable<AdminRoutes::Response> AdminRoutes::SetUploadDirAsync(Net::HttpContext& context,
                                                                             AdminServices& services) {
    auto reading = AdminEndpoints::ReadSmallJsonAsync(context);
    const auto body = co_await std::move(reading);
    auto path = AdminEndpoints::Text(body, "path");
    if (!path) {
        co_return AdminEndpoints::Error(400, ErrorCode::UnsupportedCommand,
                                        R"(body must be {"path": "<full folder path>"})");
    }
    // Still empty after the try block when a system error was caught, which is how the code below
    // tells a failed write from a result the service returned.
    std::optional<Uploads::UploadFolder::SetResult> result;
    try {
        auto set = services.Uploads->SetAsync(std::move(*path));
        result = co_await std::move(set);
    } catch (const std::system_error&) {
        // A file error; the caller going away (Asio's cancellation error) ends the request unanswered.
    }
    if (!result) {
        co_return AdminEndpoints::StoreFailed("could not store the upload folder");
    }
    // Answers with the path from the service's result, not with the text of the request.
    if (const auto* ok = result->AsOk()) {
        co_return AdminJson::Json(UploadDirAnswer{ok->FinalPath});
    }
    if (const auto* refused = result->AsRefused()) {
        co_return AdminEndpoints::Error(400, ErrorCode::PermissionDenied, "the upload folder " + refused->Reason);
    }
    // The result is taken to be a retry once the other two kinds are ruled out, so a new kind of
    // result needs its own branch above this line.
    const auto& retry = *result->AsRetry();
    // CommandTimeout gives 408; every other retry code gives 500.
    const int status = retry.Code == ErrorCode::CommandTimeout ? 408 : 500;
    co_return AdminJson::Json(Protocol::TovraError{retry.Code, "the upload folder " + retry.Reason, true}, status);
}

AdminRoutes::Response AdminRoutes::ClearUploadDir(const AdminServices& services) {
    try {
        services.Uploads->Clear();
    } catch (const std::system_error&) {
        return AdminEndpoints::StoreFailed("could not remove the upload folder setting");
    }
    // Clear returns no value, so coming back without an exception counts as success, and there is
    // nothing to put in a body.
    return Net::HttpResponse::Empty(204);
}

} // namespace Tovra::Bridge::Admin
