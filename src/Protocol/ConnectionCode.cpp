/*
 * Turns the text of a relay link into a value of three strings, and gives that value its text
 * form, stream output and hash. TryParse is a chain of checks, and a failure in one ends it with
 * nullopt. The scheme is matched first because its row in SchemeRows supplies the path prefix, the
 * WebSocket scheme and the loopback rule that the later steps use. The constructor checks nothing
 * itself and relies on that chain.
 */
#include "Protocol/ConnectionCode.hpp"

#include "Protocol/AsciiText.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/RelayAddress.hpp"
#include "Protocol/Utf8.hpp"
#include "Protocol/SecretWipe.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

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

// Returns a view into the caller's text, so nothing is copied. A byte that does not decode as
// UTF-8 ends the trimming and stays in the result.
std::string_view trimWhiteSpace(std::string_view text) noexcept {
    char32_t c = 0;
    while (!text.empty()) {
        const std::size_t n = DecodeUtf8(text, 0, c);
        if (n == 0 || !isUnicodeWhiteSpace(c)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        // White space takes at most three bytes: look that far back for the last sequence's lead.
        std::size_t start = text.size() - 1;
        // Steps back over continuation bytes: for a trailing U+3000 (E3 80 80) start moves from
        // the last byte to E3, three bytes from the end.
        while (start > 0 && text.size() - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        // The decoded character must end exactly at the end of the text. The last three bytes of a
        // four-byte character start with a continuation byte, so they fail here and are kept.
        if (DecodeUtf8(text, start, c) != text.size() - start || !isUnicodeWhiteSpace(c)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

bool isLoopbackHost(const boost::urls::url_view& uri) {
    switch (uri.host_type()) {
    case boost::urls::host_type::ipv4:
        return (uri.host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6:
        return uri.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
        // The name is compared as written and never resolved; a spelling with a percent escape
        // does not match.
        return ToLowerAscii(uri.encoded_host()) == "localhost";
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

// Both rows that lead to unencrypted "ws" are limited to loopback hosts. A new row must keep its
// scheme in lower case, since the lookup compares it with lowered text.
constexpr SchemeRow SchemeRows[] = {
    {"tovra-relay", false, "/", "wss", false},
    {"tovra-relay+ws", false, "/", "ws", true},
    {"https", true, "/c/", "wss", false},
    {"http", true, "/c/", "ws", true},
};

} // namespace

ConnectionCode::ConnectionCode(std::string relayUrl, std::string relayId, std::string pairCode) noexcept
    : relayUrl_(std::move(relayUrl)), relayId_(std::move(relayId)), pairCode_(std::move(pairCode)) {}

// Each copy owns its own pair code, so each one wipes its own.
ConnectionCode::~ConnectionCode() { Wipe(pairCode_); }

std::optional<ConnectionCode> ConnectionCode::TryParse(std::string_view text, bool allowWeb) {
    // The parsed URI refers to the caller's characters, so the parts kept in the result are copied
    // out as strings.
    const auto parsed = boost::urls::parse_uri(trimWhiteSpace(text));
    if (!parsed) {
        return std::nullopt;
    }
    const boost::urls::url_view& uri = *parsed;
    // An empty fragment ("#" alone) passes here and fails later, as a pair code needs 26
    // characters.
    if (uri.has_userinfo() || uri.has_query() || !uri.has_fragment()) {
        return std::nullopt;
    }

    const std::string scheme = ToLowerAscii(uri.scheme());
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
    // The prefix test comes first, so substr cannot start past the end of the path. The whole
    // remainder must be the id: a trailing slash or a further segment fails.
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

// Mixes the same three fields that operator== compares, so equal codes hash alike. The running
// seed enters each step, which makes the order of the fields matter.
std::size_t std::hash<Tovra::Bridge::Protocol::ConnectionCode>::operator()(
    const Tovra::Bridge::Protocol::ConnectionCode& code) const noexcept {
    const std::hash<std::string> h;
    std::size_t seed = h(code.RelayUrl());
    seed ^= h(code.RelayId()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(code.PairCode()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
