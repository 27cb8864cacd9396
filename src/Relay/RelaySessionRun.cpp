#include "Relay/RelaySessionRun.hpp"

#include "Extension/ExtensionSocket.hpp"

#include <boost/asio/co_spawn.hpp>

namespace Tovra::Bridge::Relay {

std::shared_ptr<RelaySessionRun> RelaySessionRun::Start(std::shared_ptr<IRelayStream> socket,
                                                        const std::string& relayId,
                                                        Extension::ExtensionServices services) {
    auto run = std::shared_ptr<RelaySessionRun>(new RelaySessionRun());
    run->socket_ = socket;
    run->session_ = std::make_shared<Extension::ExtensionSocket>(socket, "relay:" + relayId, std::move(services));
    // The session runs on its own executor (its socket's), where everything that reaches it is posted.
    boost::asio::co_spawn(run->session_->Executor(), run->session_->RunAsync(), [run](std::exception_ptr failure) {
        {
            std::scoped_lock lock(run->mutex_);
            run->failure_ = std::move(failure);
        }
        run->ended_.Fire();
    });
    return run;
}

boost::asio::awaitable<void> RelaySessionRun::CloseAsync(std::uint16_t code) {
    session_->Close(code);
    co_await ended_.WaitAsync();
}

bool RelaySessionRun::ReachedReady() const { return session_->State() == Extension::SessionState::Ready; }

std::exception_ptr RelaySessionRun::Failure() const {
    std::scoped_lock lock(mutex_);
    return failure_;
}

void RelaySessionRun::Dispose() noexcept { socket_->Abort(); }

} // namespace Tovra::Bridge::Relay
