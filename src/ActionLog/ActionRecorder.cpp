/*
 * Reduces the address a tool call acts on to its origin and queues one entry for each finished
 * call. SiteBefore takes the address from the call's arguments or else from the registry, and
 * Record takes such an origin as its site. Origin percent-encodes the text, lets Boost.URL split
 * it and puts scheme, host and port together again; host names pass through asciiHost and punycode
 * on the way. Registry addresses go through PageOrigin, whose cache is the one member that changes
 * after construction and has its own mutex.
 */
#include "ActionLog/ActionRecorder.hpp"

#include <boost/url/parse.hpp>

#include <limits>
#include <stdexcept>

#include "Protocol/Utf8.hpp"
#include "Registry/BrowserRegistry.hpp"
#include "Registry/RelayScope.hpp"
#include "Tovra/Bridge/Protocol/ToolNames.hpp"

namespace Tovra::Bridge::ActionLog {

namespace {

// RFC 3986 characters a URI may hold as they are; the rest of an IRI (spaces, non-ASCII, ...)
// is percent-encoded before parsing, as a browser does.
bool isUriCharacter(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The percent sign is allowed as it is, so escapes already in the address are not encoded a
    // second time.
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string uriOfIri(std::string_view iri) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(iri.size());
    for (const char ch : iri) {
        // A plain char may be negative above 7F, and c >> 4 would then index before the table.
        // Each byte of a UTF-8 letter gets its own escape: "ü" becomes "%C3%BC".
        const auto c = static_cast<unsigned char>(ch);
        if (isUriCharacter(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// RFC 3492 bias adaptation.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    // Each round stands for one more digit the delta needs. With delta 2000 and 10 points, not
    // first, 1000 + 100 = 1100 is over 455, so delta becomes 31 and k 36; the result is 36 + 1116
    // / 69 = 52.
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

// The RFC 3492 encoding of one label's code points; nothing on overflow.
std::optional<std::string> punycode(const std::u32string& input) {
    constexpr std::uint32_t base = 36, tmin = 1, tmax = 26;
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    const auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
    std::string out;
    for (const char32_t c : input) {
        if (c < 0x80) out += static_cast<char>(c);
    }
    const auto basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    if (basic > 0) out += '-';
    std::uint32_t n = 0x80, delta = 0, bias = 72;
    // Each round places every copy of the smallest code point still open, so handled grows and the
    // loop ends.
    while (handled < input.size()) {
        std::uint32_t m = max;
        for (const char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        // Tested by division first, as the product below would wrap unnoticed in 32 bits.
        if (m - n > (max - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c != n) continue;
            // For "bücher" out is "bcher-" and delta is 124 * 6 = 744, plus 1 for the "b" before
            // the "ü". The digits of 745 are then 10, 21 and 0, written "kva", which gives
            // "bcher-kva".
            std::uint32_t q = delta;
            for (std::uint32_t k = base;; k += base) {
                const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
                if (q < t) break;
                out += digit(t + (q - t) % (base - t));
                q = (q - t) / (base - t);
            }
            out += digit(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

// A decoded host name in its lower-case ASCII form, labels with other letters as "xn--" +
// punycode; nothing for a character no host name may hold.
std::optional<std::string> asciiHost(std::string_view host) {
    std::string out;
    std::u32string label;
    bool ascii = true;
    const auto endLabel = [&]() -> bool {
        if (ascii) {
            for (const char32_t c : label) out += static_cast<char>(c);
        } else {
            const auto encoded = punycode(label);
            if (!encoded) return false;
            out += "xn--" + *encoded;
        }
        label.clear();
        ascii = true;
        return true;
    };
    std::size_t i = 0;
    while (i < host.size()) {
        char32_t c = 0;
        const auto n = Protocol::DecodeUtf8(host, i, c);
        // With no bytes consumed i would stand still and the loop would not end.
        if (n == 0) return std::nullopt;
        i += n;
        // The ideographic and full-width full stops separate labels as the dot does.
        if (c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61) {
            if (!endLabel()) return std::nullopt;
            out += '.';
            continue;
        }
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
            // The host comes with its escapes undone, so an escaped slash or space appears here as
            // itself and voids the whole host.
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return std::nullopt;
        } else {
            ascii = false;
        }
        label += c;
    }
    if (!endLabel()) return std::nullopt;
    return out;
}

} // namespace

ActionRecorder::ActionRecorder(std::shared_ptr<ActionLog> log,
                               std::shared_ptr<const Registry::BrowserRegistry> registry,
                               std::shared_ptr<const Platform::Clock> clock)
    : log_(std::move(log)), registry_(std::move(registry)), clock_(std::move(clock)) {
    if (!log_) throw std::invalid_argument("log");
    if (!registry_) throw std::invalid_argument("registry");
    if (!clock_) throw std::invalid_argument("clock");
}

std::optional<std::string> ActionRecorder::SiteBefore(std::string_view tool, const Protocol::RawJson* arguments,
                                                      std::optional<std::string_view> browserId,
                                                      std::optional<std::string_view> pageId) const {
    if (tool == Protocol::ToolNames::PageOpen || tool == Protocol::ToolNames::PageNavigate) {
        const auto* url = arguments != nullptr ? arguments->Find("url") : nullptr;
        if (url != nullptr && url->IsString()) {
            // An address without an origin, such as about:blank, does not end the search: the
            // page's current address is tried next.
            if (auto origin = Origin(url->AsString())) return origin;
        }
    }
    if (!browserId || !pageId) return std::nullopt;
    const auto url = registry_->PageUrl(Registry::RelayScope::Unscoped(), *browserId, *pageId);
    return url ? PageOrigin(*url) : std::nullopt;
}

std::optional<std::string> ActionRecorder::PageOrigin(const std::string& url) const {
    constexpr std::size_t longestKept = 2048;
    constexpr std::size_t entriesKept = 64;
    if (url.size() > longestKept) return Origin(url);
    {
        std::lock_guard lock(originsMutex_);
        // A remembered empty result is an answer too, so an address without an origin is not
        // parsed again while it is kept.
        if (const auto known = origins_.find(url); known != origins_.end()) return known->second;
    }
    // Parsed outside the lock so that other callers need not wait. Two threads may work out the
    // same address; emplace keeps the first result, and both are equal.
    auto origin = Origin(url);
    std::lock_guard lock(originsMutex_);
    if (origins_.size() >= entriesKept) origins_.clear();
    origins_.emplace(url, origin);
    return origin;
}

bool ActionRecorder::Record(std::string_view tool, std::string_view agent,
                            const std::optional<Commands::AgentIdentity>& caller,
                            std::optional<std::string_view> browser, std::optional<std::string_view> page,
                            const std::optional<std::string>& site, std::string_view outcome, std::int64_t ms) const {
    ActionEntry entry;
    entry.At = clock_->UtcNow();
    entry.Agent = agent;
    entry.IsDefault = caller && caller->IsDefault();
    entry.Tool = tool;
    if (browser) entry.Browser = std::string(*browser);
    if (page) entry.Page = std::string(*page);
    entry.Site = site;
    entry.Outcome = outcome;
    entry.Ms = ms;
    return log_->TryEnqueue(std::move(entry));
}

std::optional<std::string> ActionRecorder::Origin(std::string_view url) {
    if (url.empty()) return std::nullopt;
    const auto uri = uriOfIri(url);
    const auto parsed = boost::urls::parse_uri(uri);
    if (!parsed) return std::nullopt;
    std::string scheme(parsed->scheme());
    for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    if (scheme != "http" && scheme != "https") return std::nullopt;

    std::string host;
    switch (parsed->host_type()) {
    case boost::urls::host_type::ipv6:
        // Printed from the parsed address, so different spellings of one IPv6 address give the
        // same origin.
        host = "[" + parsed->host_ipv6_address().to_string() + "]";
        break;
    case boost::urls::host_type::ipv4:
        host = parsed->host_ipv4_address().to_string();
        break;
    case boost::urls::host_type::name: {
        auto ascii = asciiHost(parsed->host_name());
        if (!ascii) return std::nullopt;
        host = std::move(*ascii);
        break;
    }
    default:
        return std::nullopt;
    }
    if (host.empty()) return std::nullopt;

    const std::uint16_t defaultPort = scheme == "http" ? 80 : 443;
    std::uint16_t port = defaultPort;
    // A colon with no digits after it is valid and means the default port.
    if (parsed->has_port() && !parsed->port().empty()) {
        std::uint32_t value = 0;
        for (const char c : parsed->port()) {
            // The parser lets only digits through. The test after each digit keeps value below
            // 655360, far from a 32-bit overflow.
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return std::nullopt;
        }
        port = static_cast<std::uint16_t>(value);
    }
    auto origin = scheme + "://" + host;
    if (port != defaultPort) origin += ":" + std::to_string(port);
    return origin;
}

} // namespace Tovra::Bridge::ActionLog
