#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Tovra::Bridge::Net {

class HttpContext;

// Which of the server's listeners (ports) a request arrived on; handed out by
// HttpServer::addListener in the order of the calls, starting at 0.
enum class ListenerId : std::size_t {};

using HttpHandler = std::function<boost::asio::awaitable<void>(HttpContext&)>;

// When a matched request's body is read. Before the handler runs, whole, up to the server's body
// limit (the default); or by the handler itself, if at all (HttpContext::ReadBodyAsync), so that
// a handler can decide on the head alone and refuse a request before any of its body is read.
// A body left unread closes the connection after the answer.
enum class HttpBodyRead { BeforeHandler, ByHandler };

// The route table: method and path pattern to handler, optionally limited to
// some listeners. Patterns are "/" or "/seg/seg/..." where a whole segment may
// be a parameter "{name}". Matching rules:
// - the request path is cut at "/"; one trailing "/" adds no segment;
// - literal segments compare ignoring ASCII case (after percent-decoding);
// - a parameter matches exactly one non-empty segment (its decoded text is the value);
// - an empty segment ("//") matches nothing;
// - methods compare exactly, so HEAD never reaches a GET route;
// - among several matches a literal segment beats a parameter at the first
//   place where they differ, then the earlier registration wins.
class HttpRouter {
public:
    struct Match {
        const HttpHandler* handler = nullptr;
        HttpBodyRead body = HttpBodyRead::BeforeHandler;
        std::vector<std::pair<std::string, std::string>> values;
    };
    // The path is known here but not with this method: answer 405 with this Allow value.
    struct MethodNotAllowed {
        std::string allow;
    };
    struct NoRoute {};
    using Result = std::variant<NoRoute, MethodNotAllowed, Match>;

    // Throws std::invalid_argument for a malformed pattern or an empty method.
    void Add(std::string method, std::string_view pattern, HttpHandler handler, std::vector<ListenerId> listeners = {},
             HttpBodyRead body = HttpBodyRead::BeforeHandler);

    [[nodiscard]] Result MatchRoute(std::string_view method, std::string_view encodedPath, ListenerId listener) const;

private:
    struct Segment {
        std::string text;
        bool parameter = false;
    };
    struct Route {
        std::string method;
        std::vector<Segment> segments;
        HttpHandler handler;
        std::vector<ListenerId> listeners;
        HttpBodyRead body = HttpBodyRead::BeforeHandler;
    };
    std::vector<Route> routes_;
};

} // namespace Tovra::Bridge::Net
