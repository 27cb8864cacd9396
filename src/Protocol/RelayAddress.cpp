#include "Protocol/RelayAddress.hpp"

#include "Protocol/AsciiText.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cstdint>

namespace Tovra::Bridge::Protocol {

namespace {

bool isRelayIdChar(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isDigits(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isHexDigits(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// A name whose last label is a number ("127.1", "2130706433", "0x7f.1",
// "127.0.0.01") is an IPv4 address in a legacy spelling that resolvers and
// browsers read differently; such hosts are refused rather than guessed at.
bool looksNumeric(std::string_view name) noexcept {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    const auto dot = name.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    if (last.empty()) {
        return false;
    }
    if (isDigits(last)) {
        return true;
    }
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && isHexDigits(last.substr(2));
}

// The host in one canonical spelling, or nothing for a host we do not dial.
std::optional<std::string> canonicalHost(const boost::urls::url_view& uri) {
    switch (uri.host_type()) {
    case boost::urls::host_type::ipv4:
        return uri.host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6:
        return "[" + uri.host_ipv6_address().to_string() + "]";
    case boost::urls::host_type::name: {
        const std::string_view name = uri.encoded_host();
        // Percent escapes in a host name have no single canonical form.
        if (name.empty() || name.find('%') != std::string_view::npos || looksNumeric(name)) {
            return std::nullopt;
        }
        return ToLowerAscii(name);
    }
    default:
        return std::nullopt;
    }
}

// The port without leading zeros, or nothing when it is not a valid port.
// An empty port (a bare ":") means the default port.
std::optional<std::uint32_t> portNumber(const boost::urls::url_view& uri, std::uint32_t defaultPort) {
    if (!uri.has_port() || uri.port().empty()) {
        return defaultPort;
    }
    std::uint32_t value = 0;
    for (char c : uri.port()) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return value;
}

} // namespace

bool RelayAddress::IsRelayId(std::string_view text) noexcept {
    return text.size() == RelayIdLength && std::all_of(text.begin(), text.end(), isRelayIdChar);
}

std::optional<std::string> RelayAddress::NormalizeUrl(std::string_view text) {
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return std::nullopt;
    }
    const boost::urls::url_view& uri = *parsed;

    const std::string scheme = ToLowerAscii(uri.scheme());
    std::uint32_t defaultPort = 0;
    if (scheme == "ws") {
        defaultPort = 80;
    } else if (scheme == "wss") {
        defaultPort = 443;
    } else {
        return std::nullopt;
    }

    const std::string_view path = uri.encoded_path();
    if (!(path.empty() || path == "/")) {
        return std::nullopt;
    }
    if (uri.has_query() || uri.has_fragment() || uri.has_userinfo()) {
        return std::nullopt;
    }

    const auto host = canonicalHost(uri);
    const auto port = portNumber(uri, defaultPort);
    if (!host || !port) {
        return std::nullopt;
    }
    std::string out = scheme + "://" + *host;
    if (*port != defaultPort) {
        out += ":" + std::to_string(*port);
    }
    return out;
}

} // namespace Tovra::Bridge::Protocol
