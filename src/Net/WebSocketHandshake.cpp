/*
 * Decides whether an HTTP request may become a WebSocket connection, builds the server's 101
 * answer, and on the client side makes a key and judges the reply to it. Both sides meet in
 * AcceptKey: the server derives the value from the key in the request, and the client derives it
 * again from the key it sent and compares the two. Nothing is kept between calls, so a client must
 * hold on to the result of NewClientKey until it calls CheckResponse.
 */
#include "Net/WebSocketHandshake.hpp"

#include "Net/WebSocketError.hpp"
#include "Protocol/AsciiText.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <stdexcept>

namespace Tovra::Bridge::Net {

namespace http = boost::beast::http;

namespace {

// Both peers append this exact text to the key, so changing one character makes the accept values
// differ and handshakes with other implementations fail.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A header may be repeated, so the token counts in whichever line holds it: "Connection:
// keep-alive" followed by a second line "Connection: Upgrade" still matches "upgrade".
template <class Fields>
bool anyFieldHasToken(const Fields& fields, http::field name, std::string_view token) {
    auto [first, last] = fields.equal_range(name);
    for (auto it = first; it != last; ++it) {
        if (WebSocketHandshake::HasToken(it->value(), token)) return true;
    }
    return false;
}

// Counts header lines, not list items. Reading a field with [] gives only the first of several, so
// callers check the count before they trust the value.
template <class Fields>
std::size_t fieldCount(const Fields& fields, http::field name) {
    auto [first, last] = fields.equal_range(name);
    return static_cast<std::size_t>(std::distance(first, last));
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// 16 bytes in padded base64: 22 alphabet characters and "==".
bool isWellFormedKey(std::string_view key) {
    // The size test comes first: it keeps substr(22) and the indexing below in range.
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (std::size_t i = 0; i < 22; ++i) {
        if (!isBase64Char(key[i])) return false;
    }
    return true;
}

// Each started group of 3 bytes gives 4 characters: 16 bytes give 24, and a 20-byte digest gives
// 28. EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator
// and is not counted in n.
std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace

bool WebSocketHandshake::HasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // In "keep-alive, Upgrade" the comma is at 10, so 11 characters are removed and " Upgrade"
        // is left, trimmed on the next round. Without a comma, substr takes the whole rest.
        const std::string_view item = Protocol::TrimSpacesAndTabs(list.substr(0, comma));
        if (Protocol::EqualsIgnoreAsciiCase(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool AsksForVersion13(const WebSocketUpgradeRequest& request) {
    return fieldCount(request, http::field::sec_websocket_version) == 1 &&
           Protocol::TrimSpacesAndTabs(request[http::field::sec_websocket_version]) == "13";
}

bool IsWebSocketUpgrade(const WebSocketUpgradeRequest& request) {
    // Beast stores the version as major * 10 + minor, so 11 is HTTP/1.1.
    if (request.method() != http::verb::get || request.version() < 11) return false;
    if (!anyFieldHasToken(request, http::field::upgrade, "websocket")) return false;
    if (!anyFieldHasToken(request, http::field::connection, "upgrade")) return false;
    if (fieldCount(request, http::field::sec_websocket_key) != 1) return false;
    if (!isWellFormedKey(request[http::field::sec_websocket_key])) return false;
    return AsksForVersion13(request);
}

std::string WebSocketHandshake::AcceptKey(std::string_view clientKey) {
    // The key goes in as the text that was sent, not decoded to its 16 bytes.
    std::string input(clientKey);
    input.append(kGuid);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestSize = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &digestSize, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 digest failed");
    }
    return base64(digest.data(), digestSize);
}

http::response<http::empty_body> WebSocketHandshake::AcceptResponse(const WebSocketUpgradeRequest& request) {
    // Checked again here because the key read below must be present, single and well formed.
    if (!IsWebSocketUpgrade(request)) {
        throw std::invalid_argument("not a WebSocket upgrade request");
    }
    http::response<http::empty_body> response{http::status::switching_protocols, 11};
    response.set(http::field::upgrade, "websocket");
    response.set(http::field::connection, "Upgrade");
    response.set(http::field::sec_websocket_accept, AcceptKey(request[http::field::sec_websocket_key]));
    return response;
}

std::string WebSocketHandshake::NewClientKey() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("random bytes unavailable");
    }
    return base64(bytes.data(), bytes.size());
}

boost::system::error_code WebSocketHandshake::CheckResponse(const http::response_header<>& response,
                                                            std::string_view clientKey) {
    if (response.result() != http::status::switching_protocols) {
        return WebSocketError::UpgradeRefused;
    }
    // The accept value is compared with its case, since case matters in base64.
    if (!anyFieldHasToken(response, http::field::upgrade, "websocket") ||
        !anyFieldHasToken(response, http::field::connection, "upgrade") ||
        fieldCount(response, http::field::sec_websocket_accept) != 1 ||
        Protocol::TrimSpacesAndTabs(response[http::field::sec_websocket_accept]) != AcceptKey(clientKey) ||
        fieldCount(response, http::field::sec_websocket_extensions) != 0 ||
        fieldCount(response, http::field::sec_websocket_protocol) != 0) {
        return WebSocketError::BadUpgradeResponse;
    }
    return {};
}

} // namespace Tovra::Bridge::Net
