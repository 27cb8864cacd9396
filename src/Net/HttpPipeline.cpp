#include "Net/HttpPipeline.hpp"

#include "Net/HttpContextImpl.hpp"

#include <stdexcept>

namespace Tovra::Bridge::Net {

namespace asio = boost::asio;

void HttpPipeline::use(HttpMiddleware middleware) {
    if (!middleware) {
        throw std::invalid_argument("middleware must not be empty");
    }
    middleware_.push_back(std::move(middleware));
}

asio::awaitable<void> HttpPipeline::runAsync(HttpContext& context) const { return stepAsync(context, 0); }

asio::awaitable<void> HttpPipeline::stepAsync(HttpContext& context, std::size_t index) const {
    if (index == middleware_.size()) {
        co_await routeAsync(context);
        co_return;
    }
    co_await middleware_[index](context, [this, &context, index] { return stepAsync(context, index + 1); });
}

asio::awaitable<void> HttpPipeline::routeAsync(HttpContext& context) const {
    const auto& request = context.request();
    auto result = router_.match(request.method(), request.encodedPath(), context.listener());
    if (auto* match = std::get_if<HttpRouter::Match>(&result)) {
        context.impl().routeValues = std::move(match->values);
        co_await (*match->handler)(context);
    } else if (auto* notAllowed = std::get_if<HttpRouter::MethodNotAllowed>(&result)) {
        context.respond(HttpResponse::empty(405).setHeader("Allow", std::move(notAllowed->allow)));
    } else {
        context.respond(HttpResponse::empty(404));
    }
}

} // namespace Tovra::Bridge::Net
