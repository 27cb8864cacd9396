#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace Tovra::Bridge::Net {

// One parsed HTTP request as the pipeline sees it. Middleware may change its
// query; everything else is read-only. Never log its target, query, header
// values or body: an MCP token may travel in the query.
class HttpRequest {
public:
    struct Impl;
    explicit HttpRequest(std::unique_ptr<Impl> impl);
    ~HttpRequest();
    HttpRequest(HttpRequest&&) noexcept;
    HttpRequest& operator=(HttpRequest&&) noexcept;

    [[nodiscard]] std::string_view Method() const;      // "GET", "POST", ... as sent
    [[nodiscard]] std::string_view Target() const;      // path and query as now in force
    [[nodiscard]] const std::string& Path() const;      // percent-decoded path, "/" at least
    [[nodiscard]] std::string_view EncodedPath() const; // the path as sent
    [[nodiscard]] std::string_view Query() const;       // encoded query without "?", empty when none
    [[nodiscard]] unsigned Version() const;             // 10 for HTTP/1.0, 11 for HTTP/1.1

    // Decoded values of the query parameter, names compared ignoring ASCII case.
    [[nodiscard]] std::vector<std::string> QueryValues(std::string_view name) const;
    // Removes every query parameter of that name (ignoring ASCII case) and keeps the
    // others in order; true when something was removed.
    bool RemoveQueryParameter(std::string_view name);

    // The values of one header name, one entry per header line (most requests send one).
    using HeaderValueList = boost::container::small_vector<std::string_view, 2>;

    // Header names compare ignoring ASCII case. headerValues gives one entry per header line.
    [[nodiscard]] bool HasHeader(std::string_view name) const;
    [[nodiscard]] std::optional<std::string_view> Header(std::string_view name) const;
    [[nodiscard]] HeaderValueList HeaderValues(std::string_view name) const;
    // The values of that header as sent, one per line: only the white space after the colon is
    // skipped, white space at the end stays (HeaderValues gives them trimmed). A folded
    // continuation line stays part of its value with its line break.
    [[nodiscard]] HeaderValueList RawHeaderValues(std::string_view name) const;

    [[nodiscard]] const std::string& Body() const;

    // A GET of HTTP/1.1 asking to upgrade to WebSocket (Connection: upgrade, Upgrade: websocket),
    // without a body.
    [[nodiscard]] bool IsWebSocketUpgrade() const;

    Impl& impl() { return *impl_; }
    [[nodiscard]] const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace Tovra::Bridge::Net
