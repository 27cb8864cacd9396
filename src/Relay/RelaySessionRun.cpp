#include "Relay/RelaySessionRun.hpp"

#include "Async/TaskGroup.hpp"
#include "Extension/ExtensionSocket.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace Tovra::Bridge::Relay {

std::shared_ptr<RelaySessionRun> RelaySessionRun::Start(std::shared_ptr<IRelayStream> socket,
                                                        const std::string& relayId,
                                                        Extension::ExtensionServices services,
                                                        Async::TaskGroup& tasks) {
    auto run = std::shared_ptr<RelaySessionRun>(new RelaySessionRun());
    run->socket_ = socket;
    run->session_ = std::make_shared<Extension::ExtensionSocket>(socket, "relay:" + relayId, std::move(services));
    // The session runs on its own executor (its socket's), where everything that reaches it is posted.
    if (!tasks.Spawn(run->session_->Executor(), "relay session " + relayId, RunAsync(run))) {
        run->failure_ = std::make_exception_ptr(
            boost::system::system_error(make_error_code(boost::asio::error::operation_aborted)));
        run->socket_->Abort();
        run->ended_.Fire();
    }
    return run;
}

boost::asio::awaitable<void> RelaySessionRun::RunAsync(std::shared_ptr<RelaySessionRun> run) {
    try {
        // The session runs the stream's upkeep beside itself and tears the stream down when it ends.
        co_await run->session_->RunAsync();
    } catch (...) {
        run->failure_ = std::current_exception();
    }
    run->ended_.Fire();
}

boost::asio::awaitable<void> RelaySessionRun::CloseAsync(std::uint16_t code) {
    session_->Close(code);
    co_await ended_.WaitAsync();
}

bool RelaySessionRun::ReachedReady() const { return session_->State() == Extension::SessionState::Ready; }

void RelaySessionRun::Dispose() noexcept { socket_->Abort(); }

} // namespace Tovra::Bridge::Relay
