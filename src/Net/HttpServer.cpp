#include "Net/HttpServer.hpp"

#include "Async/AsyncSignal.hpp"
#include "Async/Cancelled.hpp"
#include "Net/ConnectionRegistry.hpp"
#include "Net/HttpConnection.hpp"
#include "Net/ListenerSlots.hpp"
#include "Logging/Logging.hpp"
#include "Platform/CloseOnExec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/fmt/fmt.h>
#include <spdlog/logger.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>

namespace Tovra::Bridge::Net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Lets a repeated warning through at most once a second; the ones held back in between are
// counted and told with the next one let through.
class WarningThrottle {
public:
    // Nothing when this warning is held back; else how many were held back before it.
    std::optional<std::size_t> Pass(std::chrono::steady_clock::time_point now) {
        if (passed_ && now - last_ < std::chrono::seconds(1)) {
            ++held_;
            return std::nullopt;
        }
        passed_ = true;
        last_ = now;
        return std::exchange(held_, 0);
    }

private:
    bool passed_ = false;
    std::chrono::steady_clock::time_point last_;
    std::size_t held_ = 0;
};

// The end of a coroutine the server owns (an accept loop or a connection): its registration goes
// only when the coroutine has wholly ended, frame and all, so that a stop waiting for the registry
// to empty waits for that; whatever escaped the coroutine is logged rather than lost.
struct OwnedEnd {
    std::shared_ptr<void> Owner; // keeps the registry alive
    ConnectionRegistry::Registration Registration;
    std::shared_ptr<spdlog::logger> Log;
    const char* What;

    void operator()(const std::exception_ptr& failure) {
        if (failure && !Async::IsCancelled(failure)) {
            Log->error("{What} failed: {Error}", fmt::arg("What", What),
                       fmt::arg("Error", Logging::DescribeFailure(failure)));
        }
        [[maybe_unused]] const auto ended = std::move(Registration);
    }
};
} // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
    enum class State { Created, Running, Stopping, Stopped };

    struct Listener {
        std::uint16_t requestedPort = 0;
        std::uint16_t port = 0;
        asio::any_io_executor strand;
        std::unique_ptr<tcp::acceptor> acceptor;
        // Connections of this listener still served (handed-off ones no longer count).
        std::unique_ptr<ListenerSlots> slots;
    };

    Impl(asio::any_io_executor executor, HttpServerOptions options)
        : executor(executor), shared(std::make_shared<HttpConnectionShared>()),
          pipeline(std::make_shared<HttpPipeline>(options.bodyTooLarge)) {
        shared->options = options;
        shared->log = Logging::Get("Tovra.Bridge.Net.HttpServer");
    }

    void requireCreated(const char* what) const {
        if (state != State::Created) {
            throw std::logic_error(std::string(what) + " is only possible before the server starts");
        }
    }

    void releaseListeners() {
        for (auto& listener : listeners) {
            if (listener.acceptor) {
                boost::system::error_code ignored;
                listener.acceptor->close(ignored);
                listener.acceptor.reset();
            }
        }
    }

    static asio::awaitable<void> AcceptLoopAsync(std::shared_ptr<Impl> self, std::size_t index,
                                                 ConnectionRegistry::Entry& entry);
    // The graceful stop; the server counts as stopped once it has ended (Stopped).
    static asio::awaitable<void> StopSequenceAsync(std::shared_ptr<Impl> self);
    static asio::awaitable<void> DrainAsync(std::shared_ptr<Impl> self);
    void Stopped(const std::exception_ptr& failure);

    asio::any_io_executor executor;
    std::shared_ptr<HttpConnectionShared> shared;
    std::shared_ptr<HttpPipeline> pipeline;
    std::vector<Listener> listeners;
    ConnectionRegistry acceptLoops;
    ConnectionRegistry connections;
    Async::AsyncSignal stopped;

    mutable std::mutex mutex; // state and hooks
    State state = State::Created;
    std::vector<std::function<void()>> hooks;
};

HttpServer::HttpServer(asio::any_io_executor executor, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), options)) {
    if (!impl_->shared->options.clock) {
        throw std::invalid_argument("the server's options name no clock");
    }
}

HttpServer::~HttpServer() { RequestStop(); }

ListenerId HttpServer::AddListener(std::uint16_t port) {
    std::lock_guard lock(impl_->mutex);
    impl_->requireCreated("adding a listener");
    Impl::Listener listener;
    listener.requestedPort = port;
    listener.strand = asio::make_strand(impl_->executor);
    listener.slots = std::make_unique<ListenerSlots>(impl_->shared->options.maxConnectionsPerListener);
    impl_->listeners.push_back(std::move(listener));
    return static_cast<ListenerId>(impl_->listeners.size() - 1);
}

void HttpServer::Use(HttpMiddleware middleware) {
    std::lock_guard lock(impl_->mutex);
    impl_->requireCreated("adding middleware");
    impl_->pipeline->Use(std::move(middleware));
}

void HttpServer::Map(std::string method, std::string_view pattern, HttpHandler handler,
                     std::vector<ListenerId> listeners, HttpBodyRead body) {
    std::lock_guard lock(impl_->mutex);
    impl_->requireCreated("adding a route");
    impl_->pipeline->router().Add(std::move(method), pattern, std::move(handler), std::move(listeners), body);
}

void HttpServer::OnStopping(std::function<void()> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->hooks.push_back(std::move(hook));
}

void HttpServer::Start() {
    auto& impl = *impl_;
    std::lock_guard lock(impl.mutex);
    impl.requireCreated("starting");
    impl.shared->pipeline = impl.pipeline;

    // Bind every port before any accepts, so that a failure leaves nothing bound.
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    for (auto& listener : impl.listeners) {
        boost::system::error_code ec;
        listener.acceptor = std::make_unique<tcp::acceptor>(listener.strand);
        listener.acceptor->open(tcp::v4(), ec);
        if (!ec) {
            // Asio opens sockets without close-on-exec; no program started later may inherit one.
            Platform::setCloseOnExec(listener.acceptor->native_handle());
            // Lets a restarted daemon bind while old connections linger in TIME_WAIT;
            // a port that another socket listens on still fails with EADDRINUSE.
            listener.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        }
        if (!ec) {
            listener.acceptor->bind(tcp::endpoint(loopback, listener.requestedPort), ec);
        }
        if (!ec) {
            listener.acceptor->listen(asio::socket_base::max_listen_connections, ec);
        }
        if (!ec) {
            listener.port = listener.acceptor->local_endpoint(ec).port();
        }
        if (ec) {
            impl.releaseListeners();
            impl.state = Impl::State::Stopped;
            impl.stopped.Fire();
            impl.shared->log->debug("could not listen on port {Port}: {Error}",
                                    fmt::arg("Port", listener.requestedPort), fmt::arg("Error", ec.message()));
            if (ec == asio::error::address_in_use) {
                throw AddressInUseError(listener.requestedPort, ec);
            }
            throw std::system_error(ec, "could not listen on port " + std::to_string(listener.requestedPort));
        }
    }

    impl.state = Impl::State::Running;
    for (std::size_t index = 0; index < impl.listeners.size(); ++index) {
        const auto& listener = impl.listeners[index];
        auto entry = impl.acceptLoops.Add(listener.strand);
        auto slot = entry->Slot();
        asio::co_spawn(listener.strand, Impl::AcceptLoopAsync(impl_, index, *entry),
                       asio::bind_cancellation_slot(slot, OwnedEnd{impl_, ConnectionRegistry::Registration(
                                                                               impl.acceptLoops, entry),
                                                                   impl.shared->log, "accepting connections"}));
        impl.shared->log->debug("listening on 127.0.0.1:{Port}", fmt::arg("Port", listener.port));
    }
}

asio::awaitable<void> HttpServer::Impl::AcceptLoopAsync(std::shared_ptr<Impl> self, std::size_t index,
                                                        ConnectionRegistry::Entry& entry) {
    entry.SetIdle(true);
    auto& listener = self->listeners[index];
    auto& acceptor = *listener.acceptor;
    const auto id = static_cast<ListenerId>(index);
    auto& log = *self->shared->log;
    WarningThrottle warnings;
    while (!self->shared->stopping.load()) {
        // Connections share the server's executor: it runs one handler at a time, so a strand per
        // connection would only add a queue to every completion of every call.
        auto [ec, socket] = co_await acceptor.async_accept(self->executor, asTuple);
        if (ec == asio::error::operation_aborted || self->shared->stopping.load()) {
            break;
        }
        if (ec) {
            // Out of descriptors or memory, or a connection reset before it was
            // accepted: pause briefly rather than spin, then go on listening.
            if (auto held = warnings.Pass(std::chrono::steady_clock::now())) {
                log.warn("accepting on port {Port} failed: {Error} ({Held} more failures held back)",
                         fmt::arg("Port", listener.port), fmt::arg("Error", ec.message()), fmt::arg("Held", *held));
            }
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            if (auto [paused] = co_await pause.async_wait(asTuple); paused) {
                break;
            }
            continue;
        }
        // At the cap the connection that waited longest without a request in flight makes room;
        // only when every one has a request in flight is the newcomer closed.
        const auto admission = listener.slots->Take();
        if (admission != ListenerSlots::Admission::Taken) {
            if (auto held = warnings.Pass(std::chrono::steady_clock::now())) {
                const auto limit = listener.slots->Capacity();
                if (admission == ListenerSlots::Admission::Refused) {
                    log.warn("port {Port} has {Limit} connections open: a new one is closed at once ({Held} more "
                             "held back)",
                             fmt::arg("Port", listener.port), fmt::arg("Limit", limit), fmt::arg("Held", *held));
                } else {
                    log.warn("port {Port} has {Limit} connections open: the one that waited longest without a "
                             "request is closed for a new one ({Held} more held back)",
                             fmt::arg("Port", listener.port), fmt::arg("Limit", limit), fmt::arg("Held", *held));
                }
            }
            if (admission == ListenerSlots::Admission::Refused) {
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
        }
        Platform::setCloseOnExec(socket.native_handle());
        auto connection = self->connections.Add(socket.get_executor());
        auto slot = connection->Slot();
        auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       HttpConnection::RunAsync(self, self->shared, std::move(socket), id, listener.port,
                                                *listener.slots, *connection),
                       asio::bind_cancellation_slot(
                           slot, OwnedEnd{self, ConnectionRegistry::Registration(self->connections, connection),
                                          self->shared->log, "a connection"}));
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

asio::awaitable<void> HttpServer::Impl::StopSequenceAsync(std::shared_ptr<Impl> self) {
    std::exception_ptr failure;
    try {
        co_await DrainAsync(self);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing the server owns may outlive its stop: what the graceful part left is cut.
        self->shared->log->error("stopping failed ({Error}); cutting what still runs",
                                 fmt::arg("Error", Logging::DescribeFailure(failure)));
        self->acceptLoops.CancelAll();
        self->connections.CancelAll();
        co_await self->acceptLoops.WaitEmptyAsync();
        co_await self->connections.WaitEmptyAsync();
    }
}

asio::awaitable<void> HttpServer::Impl::DrainAsync(std::shared_ptr<Impl> self) {
    using namespace asio::experimental::awaitable_operators;
    auto& log = *self->shared->log;
    log.debug("stopping");

    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(self->mutex);
        hooks = self->hooks;
    }
    for (auto& hook : hooks) {
        try {
            hook();
        } catch (...) {
            log.error("stopping hook failed: {Error}",
                      fmt::arg("Error", Logging::DescribeFailure(std::current_exception())));
        }
    }

    self->acceptLoops.CancelAll();
    co_await self->acceptLoops.WaitEmptyAsync();

    self->connections.CloseIdle();
    asio::steady_timer deadline(co_await asio::this_coro::executor, self->shared->options.shutdownTimeout);
    co_await (self->connections.WaitEmptyAsync() || deadline.async_wait(asio::use_awaitable));
    if (self->connections.Size() > 0) {
        log.debug("cancelling {Connections} connections still busy after the shutdown timeout",
                  fmt::arg("Connections", self->connections.Size()));
        self->connections.CancelAll();
        co_await self->connections.WaitEmptyAsync();
    }
}

void HttpServer::Impl::Stopped(const std::exception_ptr& failure) {
    if (failure) {
        shared->log->error("stopping failed: {Error}", fmt::arg("Error", Logging::DescribeFailure(failure)));
    }
    {
        std::lock_guard lock(mutex);
        state = State::Stopped;
    }
    shared->log->debug("stopped");
    stopped.Fire();
}

std::uint16_t HttpServer::Port(ListenerId listener) const {
    std::lock_guard lock(impl_->mutex);
    const auto index = static_cast<std::size_t>(listener);
    if (index >= impl_->listeners.size()) {
        throw std::out_of_range("no such listener");
    }
    return impl_->listeners[index].port;
}

void HttpServer::RequestStop() {
    auto& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.state == Impl::State::Created) {
            impl.state = Impl::State::Stopped;
            impl.shared->stopping = true;
            impl.stopped.Fire();
            return;
        }
        if (impl.state != Impl::State::Running) {
            return;
        }
        impl.state = Impl::State::Stopping;
        impl.shared->stopping = true;
    }
    // The stop sequence is the server's own task: the server counts as stopped only once it has
    // ended, and whatever it failed with is logged.
    asio::co_spawn(asio::make_strand(impl.executor), Impl::StopSequenceAsync(impl_),
                   [self = impl_](const std::exception_ptr& failure) { self->Stopped(failure); });
}

asio::awaitable<void> HttpServer::StopAsync() {
    RequestStop();
    co_await WaitStoppedAsync();
}

asio::awaitable<void> HttpServer::WaitStoppedAsync() {
    auto impl = impl_;
    co_await impl->stopped.WaitAsync();
}

bool HttpServer::IsStopping() const { return impl_->shared->stopping.load(); }

bool HttpServer::IsStopped() const { return impl_->stopped.IsFired(); }

const HttpServerOptions& HttpServer::Options() const { return impl_->shared->options; }

} // namespace Tovra::Bridge::Net
