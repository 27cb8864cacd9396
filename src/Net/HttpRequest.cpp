/*
 * Turns a parsed Beast message into the request that the pipeline reads. FromMessage splits the
 * target once into encoded path, decoded path and query; the accessors then read those strings or
 * the message, while RawHeaderValues scans rawHead itself. RemoveQueryParameter edits the query
 * and has RebuildTarget write it back, so Target and Query stay in agreement. The string views
 * handed out point into the Impl and must not outlive it.
 */
#include "Net/HttpRequestImpl.hpp"

#include "Protocol/AsciiText.hpp"

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace Tovra::Bridge::Net {

namespace urls = boost::urls;

// The parsed URL is only a view into the message's target, so path and query are copied out before
// the message is moved. rawHead stays empty here, and RawHeaderValues finds nothing until it is
// set.
std::optional<HttpRequest> HttpRequest::Impl::FromMessage(Message message) {
    auto impl = std::make_unique<Impl>();
    const std::string_view target = message.target();
    if (target == "*") {
        impl->encodedPath = "*";
        impl->path = "*";
    } else {
        // A leading slash selects origin form: "/a%20b?x=1" gives encodedPath "/a%20b", path "/a
        // b" and query "x=1". Other targets, an empty one included, must parse as an absolute URI.
        auto parsed = !target.empty() && target.front() == '/' ? urls::parse_origin_form(target)
                                                               : urls::parse_absolute_uri(target);
        if (!parsed) {
            return std::nullopt;
        }
        impl->encodedPath = std::string(parsed->encoded_path());
        impl->path = std::string(parsed->path());
        if (impl->encodedPath.empty()) {
            impl->encodedPath = "/";
            impl->path = "/";
        }
        impl->query = std::string(parsed->encoded_query());
    }
    impl->message = std::move(message);
    return HttpRequest(std::move(impl));
}

// Scheme and host are not kept, so an absolute target comes back in origin form. Views taken from
// Target() earlier are no longer valid afterwards.
void HttpRequest::Impl::RebuildTarget() {
    std::string target = encodedPath;
    if (!query.empty()) {
        target += '?';
        target += query;
    }
    message.target(target);
}

HttpRequest::HttpRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs the complete Impl, which the public
// header only declares.
HttpRequest::~HttpRequest() = default;
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;

std::string_view HttpRequest::Method() const { return impl_->message.method_string(); }
std::string_view HttpRequest::Target() const { return impl_->message.target(); }
const std::string& HttpRequest::Path() const { return impl_->path; }
std::string_view HttpRequest::EncodedPath() const { return impl_->encodedPath; }
std::string_view HttpRequest::Query() const { return impl_->query; }
unsigned HttpRequest::Version() const { return impl_->message.version(); }
const std::string& HttpRequest::Body() const { return impl_->message.body(); }

namespace {

// The query as a URL reference of its own, so Boost.URL does the splitting and decoding.
urls::url queryUrl(std::string_view query) {
    urls::url url;
    url.set_encoded_query(query);
    return url;
}

} // namespace

std::vector<std::string> HttpRequest::QueryValues(std::string_view name) const {
    std::vector<std::string> values;
    if (impl_->query.empty()) {
        return values;
    }
    const auto url = queryUrl(impl_->query);
    for (const auto& param : urls::url_view(url).params()) {
        // The key is already percent-decoded, so "%61=1" answers to "a". A repeated name adds one
        // value per occurrence, in query order.
        if (Protocol::EqualsIgnoreAsciiCase(param.key, name)) {
            values.push_back(param.value);
        }
    }
    return values;
}

bool HttpRequest::RemoveQueryParameter(std::string_view name) {
    if (impl_->query.empty()) {
        return false;
    }
    auto url = queryUrl(impl_->query);
    auto params = url.params();
    bool removed = false;
    for (auto it = params.begin(); it != params.end();) {
        if (Protocol::EqualsIgnoreAsciiCase((*it).key, name)) {
            // erase gives the iterator to the following parameter, so the loop must not advance
            // again or it would skip one.
            it = params.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    // Written back only after a removal, so otherwise the target stays exactly as received.
    // Removing "token" from "token=a&x=1&TOKEN=b" leaves "x=1".
    if (removed) {
        impl_->query = std::string(url.encoded_query());
        impl_->RebuildTarget();
    }
    return removed;
}

bool HttpRequest::HasHeader(std::string_view name) const { return impl_->message.find(name) != impl_->message.end(); }

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
    // With several lines of that name this is the first. A header present without a value gives an
    // empty view, not nullopt.
    auto it = impl_->message.find(name);
    if (it == impl_->message.end()) {
        return std::nullopt;
    }
    return std::string_view(it->value());
}

HttpRequest::HeaderValueList HttpRequest::HeaderValues(std::string_view name) const {
    HeaderValueList values;
    auto [first, last] = impl_->message.equal_range(name);
    for (auto it = first; it != last; ++it) {
        values.emplace_back(it->value());
    }
    return values;
}

HttpRequest::HeaderValueList HttpRequest::RawHeaderValues(std::string_view name) const {
    HeaderValueList values;
    std::string_view head = impl_->rawHead;
    // Skip the request line; every following line up to the empty one is a field or a fold of one.
    auto lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos) {
        return values;
    }
    head.remove_prefix(lineEnd + 2);
    while (!head.empty() && !head.starts_with("\r\n")) {
        // A field ends at the first line break that no space or tab follows.
        std::size_t end = 0;
        while (true) {
            end = head.find("\r\n", end);
            // The size test comes before head[end + 2] is read, which would otherwise run past the
            // end.
            if (end == std::string_view::npos || end + 2 >= head.size() ||
                (head[end + 2] != ' ' && head[end + 2] != '\t')) {
                break;
            }
            // Steps over the fold's line break, so the next search finds a later one; "X: a\r\n b"
            // stays one field.
            end += 2;
        }
        if (end == std::string_view::npos) {
            break;
        }
        const auto field = head.substr(0, end);
        head.remove_prefix(end + 2);
        // The first colon ends the name, so "Host: a:80" keeps "a:80" as its value.
        const auto colon = field.find(':');
        if (colon == std::string_view::npos || !Protocol::EqualsIgnoreAsciiCase(field.substr(0, colon), name)) {
            continue;
        }
        auto value = field.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        values.push_back(value);
    }
    return values;
}

bool HttpRequest::IsWebSocketUpgrade() const {
    const auto& message = impl_->message;
    if (!boost::beast::websocket::is_upgrade(message) || message.chunked()) {
        return false;
    }
    // An opening handshake carries no body: what follows its head belongs to the WebSocket.
    const auto length = message[boost::beast::http::field::content_length];
    // An absent Content-Length reads as empty. The comparison is textual, so "00" is refused.
    return length.empty() || length == "0";
}

} // namespace Tovra::Bridge::Net
