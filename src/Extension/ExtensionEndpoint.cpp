#include "Extension/ExtensionEndpoint.hpp"

#include "Extension/ExtensionSocket.hpp"
#include "Extension/WebSocketSessionSocket.hpp"
#include "Net/HttpResponse.hpp"
#include "Net/HttpUpgrade.hpp"
#include "Net/WebSocketServer.hpp"
#include "Storage/IdentifierPatterns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace Tovra::Bridge::Extension {

namespace asio = boost::asio;

namespace {

// Runs the session in a coroutine of its own and waits for it. The wait is the only thing the web
// host can cancel: when it does, the session is aborted and still awaited, so the request ends
// only once the session is cleaned up.
asio::awaitable<void> runSessionAsync(std::shared_ptr<ExtensionSocket> session) {
    auto executor = co_await asio::this_coro::executor;
    struct Run {
        explicit Run(const asio::any_io_executor& executor) : Wake(executor, asio::steady_timer::time_point::max()) {}
        asio::steady_timer Wake;
        std::exception_ptr Failure;
        bool Ended = false;
    };
    auto run = std::make_shared<Run>(executor);
    // The session runs on its socket's executor, where everything that reaches it is posted; its
    // end is reported back here.
    asio::co_spawn(session->Executor(), session->RunAsync(),
                   asio::bind_executor(executor, [run](std::exception_ptr failure) {
                       run->Failure = std::move(failure);
                       run->Ended = true;
                       run->Wake.cancel();
                   }));
    co_await run->Wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!run->Ended) {
        session->Abort();
        co_await asio::this_coro::reset_cancellation_state();
        while (!run->Ended) {
            run->Wake.expires_at(asio::steady_timer::time_point::max());
            co_await run->Wake.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
    if (run->Failure) {
        std::rethrow_exception(run->Failure);
    }
}

} // namespace

asio::awaitable<void> ExtensionEndpoint::HandleAsync(Net::HttpContext& context, Net::ListenerId extensionListener,
                                                     ExtensionServices services) {
    const auto origin = context.Request().Header("Origin");
    // The request guards let nothing but an extension's upgrade with one well-formed Origin through
    // on the extension port; the origin is checked again here so a mistake there cannot name an
    // empty extension.
    using Storage::IdentifierPatterns;
    if (context.Listener() != extensionListener || !context.Request().IsWebSocketUpgrade() || !origin ||
        !IdentifierPatterns::ExtensionOrigin.IsMatch(*origin)) {
        context.Respond(Net::HttpResponse::Empty(404));
        co_return;
    }
    std::string extensionId(
        origin->substr(IdentifierPatterns::OriginPrefix.size(), IdentifierPatterns::ExtensionIdLength));

    auto upgrade = context.TakeUpgrade();
    // The HTTP server's executor runs one handler at a time (the daemon's one event loop): the
    // connection runs on it as it is, without a strand of its own.
    auto accept = Net::WebSocketServer::AcceptAsync(std::move(upgrade.socket), upgrade.request,
                                                    std::move(upgrade.buffer), Net::WebSocketSerial::SocketExecutor);
    auto accepted = co_await std::move(accept);
    if (!accepted) {
        co_return;
    }
    // The session runs the socket's keep-alive as part of itself.
    auto socket = std::make_shared<WebSocketSessionSocket>(std::move(*accepted));
    auto session = std::make_shared<ExtensionSocket>(socket, std::move(extensionId), std::move(services));
    auto run = runSessionAsync(std::move(session));
    co_await std::move(run);
}

} // namespace Tovra::Bridge::Extension
