#pragma once

// A blocking HTTP/1.1 client for tests: sends exactly the request text it is given and
// reads one response with Beast's parser (an implementation we did not write).

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Testing {

class HttpTestClient {
public:
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    explicit HttpTestClient(std::uint16_t port) : socket_(io_) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }

    void Send(std::string_view raw) { boost::asio::write(socket_, boost::asio::buffer(raw)); }

    Response Receive() {
        Response response;
        boost::beast::http::read(socket_, buffer_, response);
        return response;
    }

    // A request with the given headers (each "Name: value"), Host first unless empty.
    Response Exchange(std::string_view method, std::string_view target, std::string_view host,
                      std::initializer_list<std::string_view> headers = {}, std::string_view body = {}) {
        std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
        if (!host.empty()) text += "Host: " + std::string(host) + "\r\n";
        for (auto h : headers) text += std::string(h) + "\r\n";
        if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n";
        text += body;
        Send(text);
        return Receive();
    }

    // True when the server closed the connection without sending a byte.
    bool ClosedWithoutAnswer() {
        char byte;
        boost::system::error_code ec;
        const auto n = socket_.read_some(boost::asio::buffer(&byte, 1), ec);
        return n == 0 && ec;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

} // namespace Tovra::Bridge::Testing
