/*
 * Keeps the routes in registration order and finds the one for a request. Add validates a pattern
 * and stores its literals decoded; MatchRoute splits the request path with the same helper and
 * decodes each segment, so both sides compare in one form. A single pass tracks the best route and
 * the methods of routes that fit by path alone. A Match points at a handler inside routes_, so
 * adding a route while one is in use can leave it dangling.
 */
#include "Net/HttpRouter.hpp"

#include "Protocol/AsciiText.hpp"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace Tovra::Bridge::Net {

namespace {

// Splits "/a/b/" into {"a", "b"}; "/" and "" give no segment; "//" gives {""}.
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> segments;
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    // The trailing slash is cut before any test for an empty rest, so "//" still yields one empty
    // segment while "/" yields none.
    if (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    } else if (path.empty()) {
        return segments;
    }
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return segments;
}

// Percent-decodes one path segment; a segment with a broken escape stays as sent.
std::string decodeSegment(std::string_view segment) {
    auto checked = boost::urls::make_pct_string_view(segment);
    if (!checked) {
        return std::string(segment);
    }
    return checked->decode();
}

} // namespace

void HttpRouter::Add(std::string method, std::string_view pattern, HttpHandler handler,
                     std::vector<ListenerId> listeners, HttpBodyRead body) {
    if (method.empty()) {
        throw std::invalid_argument("route method must not be empty");
    }
    if (pattern.empty() || pattern.front() != '/') {
        throw std::invalid_argument("route pattern must begin with /");
    }
    if (!handler) {
        throw std::invalid_argument("route handler must not be empty");
    }
    // The route is built aside and appended last, so a pattern that throws leaves the table
    // unchanged.
    Route route{std::move(method), {}, std::move(handler), std::move(listeners), body};
    for (auto segment : splitPath(pattern)) {
        // Must precede front() and back() below, which need a non-empty segment.
        if (segment.empty()) {
            throw std::invalid_argument("route pattern must not hold an empty segment");
        }
        const bool opens = segment.front() == '{';
        const bool closes = segment.back() == '}';
        if (opens || closes) {
            // Three characters are the least that hold a name, so "{}" fails; "{a}{b}" fails on
            // its inner braces.
            if (!opens || !closes || segment.size() < 3 ||
                segment.substr(1, segment.size() - 2).find_first_of("{}/") != std::string_view::npos) {
                throw std::invalid_argument("route parameter must be a whole segment {name}");
            }
            route.segments.push_back({std::string(segment.substr(1, segment.size() - 2)), true});
        } else {
            if (segment.find_first_of("{}") != std::string_view::npos) {
                throw std::invalid_argument("route parameter must be a whole segment {name}");
            }
            // Braces were checked before decoding, so "%7Bx%7D" becomes the literal text "{x}",
            // not a parameter.
            route.segments.push_back({decodeSegment(segment), false});
        }
    }
    routes_.push_back(std::move(route));
}

HttpRouter::Result HttpRouter::MatchRoute(std::string_view method, std::string_view encodedPath,
                                          ListenerId listener) const {
    const auto raw = splitPath(encodedPath);
    std::vector<std::string> segments;
    segments.reserve(raw.size());
    // Decoding after the split keeps "a%2Fb" one segment, "a/b".
    for (auto segment : raw) {
        segments.push_back(decodeSegment(segment));
    }

    const Route* best = nullptr;
    std::vector<std::string> allowed;
    for (const auto& route : routes_) {
        // An empty listener list admits every listener.
        if (!route.listeners.empty() &&
            std::find(route.listeners.begin(), route.listeners.end(), listener) == route.listeners.end()) {
            continue;
        }
        if (route.segments.size() != segments.size()) {
            continue;
        }
        bool fits = true;
        for (std::size_t i = 0; i < segments.size() && fits; ++i) {
            const auto& pattern = route.segments[i];
            fits = pattern.parameter
                       ? !segments[i].empty()
                       : !segments[i].empty() && Protocol::EqualsIgnoreAsciiCase(pattern.text, segments[i]);
        }
        if (!fits) {
            continue;
        }
        // The path fits but the method does not: the method is noted once for the Allow value.
        if (route.method != method) {
            if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) {
                allowed.push_back(route.method);
            }
            continue;
        }
        if (best == nullptr) {
            best = &route;
            continue;
        }
        // The first place where literal and parameter differ decides. For "/a/b", a later "/a/{y}"
        // replaces "/{x}/b" because its first segment is literal. Routes of the same shape run
        // through without a change, which keeps the earlier one.
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (best->segments[i].parameter != route.segments[i].parameter) {
                if (best->segments[i].parameter) {
                    best = &route;
                }
                break;
            }
        }
    }

    // Checked before allowed, so other methods on the path matter only when no route takes this
    // one.
    if (best != nullptr) {
        Match found;
        found.handler = &best->handler;
        found.body = best->body;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (best->segments[i].parameter) {
                // Each segment is moved out once and not read again; values come in path order.
                found.values.emplace_back(best->segments[i].text, std::move(segments[i]));
            }
        }
        return found;
    }
    if (!allowed.empty()) {
        std::string allow;
        for (const auto& name : allowed) {
            if (!allow.empty()) {
                allow += ", ";
            }
            allow += name;
        }
        return MethodNotAllowed{std::move(allow)};
    }
    // Also the result for a path that is served only on other listeners.
    return NoRoute{};
}

} // namespace Tovra::Bridge::Net
