/*
 * Builds responses as plain values and edits their header list, which keeps its order and may hold
 * one name on several lines.
 */
#include "Net/HttpResponse.hpp"

#include "Protocol/AsciiText.hpp"

#include <algorithm>

namespace Tovra::Bridge::Net {

HttpResponse HttpResponse::Empty(int status) {
    HttpResponse response;
    response.status = status;
    return response;
}

HttpResponse HttpResponse::Text(int status, std::string body, std::string contentType) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers.emplace_back("Content-Type", std::move(contentType));
    return response;
}

HttpResponse HttpResponse::Json(int status, std::string body, std::string contentType) {
    return Text(status, std::move(body), std::move(contentType));
}

HttpResponse& HttpResponse::SetHeader(std::string name, std::string value) {
    // Old lines go whatever their case, and the new one lands at the end: setting "allow" on
    // Allow, X leaves X, allow.
    std::erase_if(headers, [&](const auto& line) { return Protocol::EqualsIgnoreAsciiCase(line.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (Protocol::EqualsIgnoreAsciiCase(key, name)) {
            // The view points into headers, so changing that list can invalidate it.
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

} // namespace Tovra::Bridge::Net
