#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace Tovra::Bridge::Net {

// A connection handed over by the HTTP server for a WebSocket upgrade
// (HttpContext::takeUpgrade): the upgrade request, the socket (its executor is
// the connection's strand) and the bytes that arrived after the request.
struct HttpUpgrade {
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
};

} // namespace Tovra::Bridge::Net
