#include "Protocol/ConnectionCode.hpp"

#include "Protocol/AuthCrypto.hpp"
#include "Protocol/RelayAddress.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/crypto.h>

#include <cstdint>
#include <ostream>

namespace Tovra::Bridge::Protocol {

namespace {

// Unicode White_Space: the characters a user's copy and paste may leave
// around the link.
bool isUnicodeWhiteSpace(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence of exactly `bytes`, or nothing.
std::optional<char32_t> decodeOne(std::string_view bytes) noexcept {
    if (bytes.empty()) {
        return std::nullopt;
    }
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    char32_t value = 0;
    if (b0 < 0x80) {
        length = 1;
        value = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        value = b0 & 0x0F;
    } else {
        // Four-byte sequences carry no white space.
        return std::nullopt;
    }
    if (bytes.size() != length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        value = (value << 6) | (b & 0x3F);
    }
    return value;
}

std::size_t leadLength(unsigned char b) noexcept {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    return 0;
}

std::string_view trimWhiteSpace(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t n = leadLength(static_cast<unsigned char>(text.front()));
        if (n == 0 || n > text.size()) break;
        const auto c = decodeOne(text.substr(0, n));
        if (!c || !isUnicodeWhiteSpace(*c)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const auto c = decodeOne(text.substr(start));
        if (!c || !isUnicodeWhiteSpace(*c)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool isLoopbackHost(const boost::urls::url_view& uri) {
    switch (uri.host_type()) {
    case boost::urls::host_type::ipv4:
        return (uri.host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6:
        return uri.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
        return toLowerAscii(uri.encoded_host()) == "localhost";
    default:
        return false;
    }
}

struct SchemeRow {
    std::string_view scheme;
    bool web;
    std::string_view pathPrefix;
    std::string_view relayScheme;
    bool loopbackOnly;
};

constexpr SchemeRow SchemeRows[] = {
    {"tovra-relay", false, "/", "wss", false},
    {"tovra-relay+ws", false, "/", "ws", true},
    {"https", true, "/c/", "wss", false},
    {"http", true, "/c/", "ws", true},
};

} // namespace

ConnectionCode::ConnectionCode(std::string relayUrl, std::string relayId, std::string pairCode) noexcept
    : relayUrl_(std::move(relayUrl)), relayId_(std::move(relayId)), pairCode_(std::move(pairCode)) {}

ConnectionCode::~ConnectionCode() { OPENSSL_cleanse(pairCode_.data(), pairCode_.size()); }

std::optional<ConnectionCode> ConnectionCode::TryParse(std::string_view text, bool allowWeb) {
    const auto parsed = boost::urls::parse_uri(trimWhiteSpace(text));
    if (!parsed) {
        return std::nullopt;
    }
    const boost::urls::url_view& uri = *parsed;
    if (uri.has_userinfo() || uri.has_query() || !uri.has_fragment()) {
        return std::nullopt;
    }

    const std::string scheme = toLowerAscii(uri.scheme());
    const SchemeRow* row = nullptr;
    for (const auto& candidate : SchemeRows) {
        if (candidate.scheme == scheme && (allowWeb || !candidate.web)) {
            row = &candidate;
        }
    }
    if (row == nullptr) {
        return std::nullopt;
    }
    if (row->loopbackOnly && !isLoopbackHost(uri)) {
        return std::nullopt;
    }

    const std::string_view path = uri.encoded_path();
    if (!path.starts_with(row->pathPrefix) || !RelayAddress::IsRelayId(path.substr(row->pathPrefix.size()))) {
        return std::nullopt;
    }

    auto relayUrl =
        RelayAddress::NormalizeUrl(std::string(row->relayScheme) + "://" + std::string(uri.encoded_host_and_port()));
    if (!relayUrl) {
        return std::nullopt;
    }

    // The fragment in its escaped form: a character the URI had to escape
    // arrives as "%xx" and fails the code.
    auto pairCode = AuthCrypto::TryNormalizePairCode(uri.encoded_fragment());
    if (!pairCode) {
        return std::nullopt;
    }
    return ConnectionCode(std::move(*relayUrl), std::string(path.substr(row->pathPrefix.size())), std::move(*pairCode));
}

std::string ConnectionCode::ExtensionId() const { return "relay:" + relayId_; }

std::string ConnectionCode::ToString() const {
    return "ConnectionCode { RelayUrl = " + relayUrl_ + ", RelayId = " + relayId_ + " }";
}

std::ostream& operator<<(std::ostream& out, const ConnectionCode& code) { return out << code.ToString(); }

} // namespace Tovra::Bridge::Protocol

std::size_t std::hash<Tovra::Bridge::Protocol::ConnectionCode>::operator()(
    const Tovra::Bridge::Protocol::ConnectionCode& code) const noexcept {
    const std::hash<std::string> h;
    std::size_t seed = h(code.RelayUrl());
    seed ^= h(code.RelayId()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(code.PairCode()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
