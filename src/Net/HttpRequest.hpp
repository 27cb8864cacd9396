#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    [[nodiscard]] std::string_view method() const;      // "GET", "POST", ... as sent
    [[nodiscard]] std::string_view target() const;      // path and query as now in force
    [[nodiscard]] const std::string& path() const;      // percent-decoded path, "/" at least
    [[nodiscard]] std::string_view encodedPath() const; // the path as sent
    [[nodiscard]] std::string_view query() const;       // encoded query without "?", empty when none
    [[nodiscard]] unsigned version() const;             // 10 for HTTP/1.0, 11 for HTTP/1.1

    // Decoded values of the query parameter, names compared ignoring ASCII case.
    [[nodiscard]] std::vector<std::string> queryValues(std::string_view name) const;
    // Removes every query parameter of that name (ignoring ASCII case) and keeps the
    // others in order; true when something was removed.
    bool removeQueryParameter(std::string_view name);

    // Header names compare ignoring ASCII case. headerValues gives one entry per header line.
    [[nodiscard]] bool hasHeader(std::string_view name) const;
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    [[nodiscard]] std::vector<std::string_view> headerValues(std::string_view name) const;

    [[nodiscard]] const std::string& body() const;

    // A GET of HTTP/1.1 asking to upgrade to WebSocket (Connection: upgrade, Upgrade: websocket).
    [[nodiscard]] bool isWebSocketUpgrade() const;

    Impl& impl() { return *impl_; }
    [[nodiscard]] const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace Tovra::Bridge::Net
