#pragma once

// A daemon with its admin token at hand, and requests to its admin API over real HTTP.

#include "support/DaemonFixture.hpp"
#include "support/HttpTestClient.hpp"

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace Tovra::Bridge::Testing {

inline std::string ReadFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class AdminClient {
public:
    using Response = HttpTestClient::Response;

    explicit AdminClient(DaemonFixture& daemon)
        : daemon_(daemon), Token(ReadFileText(daemon.DataDir() / "admin.token")) {}

    // A request on the admin port with the given header lines; Host is the port's own.
    Response Raw(std::string_view method, std::string_view target, std::vector<std::string> headers,
                 std::string_view body = {}) const {
        HttpTestClient client(daemon_.HttpPort());
        std::string text =
            std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + daemon_.HttpHost() + "\r\n";
        for (const auto& header : headers) text += header + "\r\n";
        if (!body.empty() || method == "POST" || method == "PUT")
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n";
        text += body;
        client.Send(text);
        return client.Receive();
    }

    // A request with the admin token.
    Response Call(std::string_view method, std::string_view target, std::string_view body = {}) const {
        return Raw(method, target, {"X-Tovra-Admin: " + Token}, body);
    }

    // A request with another token in the admin header.
    Response CallWith(const std::string& token, std::string_view method, std::string_view target,
                      std::string_view body = {}) const {
        return Raw(method, target, {"X-Tovra-Admin: " + token}, body);
    }

private:
    DaemonFixture& daemon_;

public:
    const std::string Token;
};

// "{"code":"...","message":"...","recoverable":false}"
inline std::string ErrorBody(std::string_view code, std::string_view message, bool recoverable = false) {
    return R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) + R"(","recoverable":)" +
           (recoverable ? "true" : "false") + "}";
}

} // namespace Tovra::Bridge::Testing
