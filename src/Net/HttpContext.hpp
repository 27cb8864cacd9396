#pragma once

#include "Net/HttpRequest.hpp"
#include "Net/HttpResponse.hpp"
#include "Net/HttpRouter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace Tovra::Bridge::Net {

struct HttpUpgrade;

// Everything about one request that middleware and handlers share: the request,
// where it arrived, the response being built, per-request items, and the ways
// to answer other than with a buffered Response (abort, event stream, upgrade).
//
// Use it only from the request's own coroutine (middleware and handler run
// there); it is not safe to share with other threads.
//
// Cancellation: when the client goes away while a handler runs, or when the
// server's graceful stop runs out of time, the request's coroutine is cancelled
// (terminal cancellation through its cancellation slot), so every operation the
// handler awaits completes with operation_aborted, and Cancelled() turns true.
class HttpContext {
public:
    struct Impl;
    explicit HttpContext(std::unique_ptr<Impl> impl);
    ~HttpContext();
    HttpContext(const HttpContext&) = delete;
    HttpContext& operator=(const HttpContext&) = delete;

    HttpRequest& Request();
    [[nodiscard]] const HttpRequest& Request() const;

    // The listener, and its bound port, on which the request arrived.
    [[nodiscard]] ListenerId Listener() const;
    [[nodiscard]] std::uint16_t LocalPort() const;

    // The value of a route parameter ("{name}") of the matched route.
    [[nodiscard]] std::optional<std::string_view> RouteValue(std::string_view name) const;

    // What reading the body gave.
    enum class BodyOutcome {
        Whole,   // the whole body is in Request().Body()
        TooLong, // longer than allowed: by its declared length (then nothing was read, not even a
                 // 100 Continue sent) or by what came (reading stopped there); the rest stays unread
                 // and the connection closes after the answer
        Broken,  // the client went away or broke the framing: the connection answers that (400)
                 // or just closes once the pipeline returns, whatever the handler answers
    };

    // Reads the body of a route that leaves it to its handler (HttpBodyRead::ByHandler): at most
    // `maxBytes` of it, and never more than the server's own limit, a body of exactly the limit
    // being whole. A body read already (by the
    // route, or by an earlier call) gives Whole, or TooLong when it is longer than `maxBytes`; a
    // read that ended TooLong or Broken gives the same again.
    boost::asio::awaitable<BodyOutcome> ReadBodyAsync(std::size_t maxBytes);

    // The response written after the pipeline returns: 200 with no body unless
    // someone sets another; 404 with no body when no route served the path.
    HttpResponse& Response();
    void Respond(HttpResponse response);

    // Cut the connection without writing anything, once the pipeline returns.
    void Abort();
    [[nodiscard]] bool IsAborted() const;

    // The client went away, or the server stopped waiting for this request.
    [[nodiscard]] bool Cancelled() const;

    // Per-request data, one value per type (the caller's token name, ...). A value set again
    // replaces the one held in place, so a pointer from Item stays valid for the request.
    template <class T>
    void SetItem(T value) {
        if (auto* held = static_cast<T*>(findItem(typeid(T)))) {
            *held = std::move(value);
            return;
        }
        items_.emplace_back(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
    }
    template <class T>
    [[nodiscard]] const T* Item() const {
        return static_cast<const T*>(findItem(typeid(T)));
    }

    // Runs once the response has been sent in full, or the exchange ended
    // without one (client gone, abort, hand-off). Callbacks must not throw.
    void OnCompleted(std::function<void()> callback);

    // Server-sent events. startEventStreamAsync writes the status and headers of
    // Response() (its body is ignored) with Content-Type text/event-stream;
    // sendEventAsync writes one event at once. Both return false when the client has
    // gone. The stream ends when the handler returns. One write at a time.
    boost::asio::awaitable<bool> StartEventStreamAsync();
    boost::asio::awaitable<bool> SendEventAsync(std::string_view data, std::string_view eventName = {});
    [[nodiscard]] bool ResponseStarted() const;

    // Takes the connection over for a WebSocket upgrade: the parsed request, the
    // socket and any bytes read after the request. Only for a request where
    // Request().isWebSocketUpgrade() holds and before any response has started;
    // otherwise throws std::logic_error. The handler owns the connection from here
    // until it returns; the server writes nothing more on it.
    HttpUpgrade TakeUpgrade();

    Impl& impl() { return *impl_; }

private:
    // The item of that type; nullptr when none was set.
    [[nodiscard]] void* findItem(std::type_index type) const {
        for (const auto& [held, stored] : items_) {
            if (held == type) return stored.get();
        }
        return nullptr;
    }

    std::unique_ptr<Impl> impl_;
    // A request holds a handful of items at most: a list searched in order costs less than a hash map.
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

} // namespace Tovra::Bridge::Net
