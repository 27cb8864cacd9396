#include "Net/HttpPipeline.hpp"

#include "Net/HttpContextImpl.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

namespace Tovra::Bridge::Net {

namespace asio = boost::asio;

void HttpPipeline::Use(HttpMiddleware middleware) {
    if (!middleware) {
        throw std::invalid_argument("middleware must not be empty");
    }
    middleware_.push_back(std::move(middleware));
}

asio::awaitable<void> HttpPipeline::RunAsync(HttpContext& context) const { return StepAsync(context, 0); }

// Not a coroutine: each step hands on the awaitable of the next middleware (or of the route), so
// the chain adds no frame of its own per step.
asio::awaitable<void> HttpPipeline::StepAsync(HttpContext& context, std::size_t index) const {
    if (index == middleware_.size()) {
        return RouteAsync(context);
    }
    return middleware_[index](context, [this, &context, index] { return StepAsync(context, index + 1); });
}

asio::awaitable<void> HttpPipeline::RouteAsync(HttpContext& context) const {
    const auto& request = context.Request();
    auto result = router_.MatchRoute(request.Method(), request.EncodedPath(), context.Listener());
    if (auto* match = std::get_if<HttpRouter::Match>(&result)) {
        auto& state = context.impl();
        if (match->body == HttpBodyRead::BeforeHandler) {
            if (auto* source = std::exchange(state.bodySource, nullptr)) {
                // Only the server's own limit counts here; a broken body the connection answers itself.
                auto reading = source->ReadBodyAsync(state, std::numeric_limits<std::size_t>::max());
                const auto outcome = co_await std::move(reading);
                if (outcome == HttpContext::BodyOutcome::TooLong) {
                    context.Respond(bodyTooLarge_);
                }
                if (outcome != HttpContext::BodyOutcome::Whole) {
                    co_return;
                }
            }
        }
        state.routeValues = std::move(match->values);
        co_await (*match->handler)(context);
    } else if (auto* notAllowed = std::get_if<HttpRouter::MethodNotAllowed>(&result)) {
        context.Respond(HttpResponse::Empty(405).SetHeader("Allow", std::move(notAllowed->allow)));
    } else {
        context.Respond(HttpResponse::Empty(404));
    }
}

} // namespace Tovra::Bridge::Net
