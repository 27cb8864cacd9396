#pragma once

// Private to the HTTP server frame: the Beast message behind an HttpRequest.

#include "Net/HttpRequest.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace Tovra::Bridge::Net {

struct HttpRequest::Impl {
    using Message = boost::beast::http::request<boost::beast::http::string_body>;

    Message message;
    std::string encodedPath;
    std::string path;
    std::string query;
    // The request line and header block exactly as received (ending in the empty line).
    std::string rawHead;

    // The request for a parsed message, or nothing when its target is not a
    // request target that HTTP/1.1 allows (origin, absolute or asterisk form).
    static std::optional<HttpRequest> FromMessage(Message message);

    // Writes encodedPath and query back into the message's target.
    void RebuildTarget();
};

} // namespace Tovra::Bridge::Net
