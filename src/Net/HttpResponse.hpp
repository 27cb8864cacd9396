#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tovra::Bridge::Net {

// The answer to one request as a plain value: status, header lines and body.
// The server adds Content-Length, Connection and Date when it writes it.
struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // No body and no content type (a bare 404, a 204).
    static HttpResponse Empty(int status);
    static HttpResponse Text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
    static HttpResponse Json(int status, std::string body, std::string contentType = "application/json");

    // Replaces every line of that Header (names compared ignoring ASCII case).
    HttpResponse& SetHeader(std::string name, std::string value);
    // The value of the first line of that header, if any.
    [[nodiscard]] std::optional<std::string_view> Header(std::string_view name) const;
};

} // namespace Tovra::Bridge::Net
