#pragma once

#include "Net/HttpResponse.hpp"
#include "Net/HttpRouter.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <utility>
#include <vector>

namespace Tovra::Bridge::Net {

class HttpContext;

// Runs the rest of the pipeline (the next middleware, finally the route's handler).
using HttpNext = std::function<boost::asio::awaitable<void>()>;
// One pipeline step: answers itself and returns, or co_awaits next().
using HttpMiddleware = std::function<boost::asio::awaitable<void>(HttpContext&, HttpNext)>;

// Ordered middleware in front of the route table. The last step routes: the
// matched handler runs (after its body has been read, for a route that leaves the reading to the
// server: a body over the server's limit gets `bodyTooLarge` instead); a known path with another
// method gets 405 with Allow and no body; any other path gets 404 with no body.
class HttpPipeline {
public:
    explicit HttpPipeline(HttpResponse bodyTooLarge = HttpResponse::Empty(413))
        : bodyTooLarge_(std::move(bodyTooLarge)) {}

    void Use(HttpMiddleware middleware);
    HttpRouter& router() { return router_; }

    boost::asio::awaitable<void> RunAsync(HttpContext& context) const;

private:
    boost::asio::awaitable<void> StepAsync(HttpContext& context, std::size_t index) const;
    boost::asio::awaitable<void> RouteAsync(HttpContext& context) const;

    std::vector<HttpMiddleware> middleware_;
    HttpRouter router_;
    HttpResponse bodyTooLarge_;
};

} // namespace Tovra::Bridge::Net
