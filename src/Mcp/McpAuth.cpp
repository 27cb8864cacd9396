/*
 * Finds the bearer token of a request, in the Authorization header or else in the query, and has a
 * lookup turn it into a name. Authenticate drives this: PresentedToken extracts the token, the
 * lookup judges it, the local copy is wiped, and on success Strip removes the token from the
 * stored query. Reading and stripping share the same segment walk and key test, so they agree on
 * which parameters carry a token.
 */
#include "Mcp/McpAuth.hpp"

#include "Protocol/AsciiText.hpp"
#include "Protocol/SecretWipe.hpp"

#include <stdexcept>

namespace Tovra::Bridge::Mcp {

namespace {

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Query decoding: "+" is a space, "%XX" a byte; a malformed escape stays as it is.
std::string decodeComponent(std::string_view text) {
    std::string out;
    // The output is never longer than the input, so the string does not reallocate and leave part
    // of a decoded token in freed memory.
    out.reserve(text.size());
    // Decodes in one pass: "a%2Bb+c" becomes "a+b c", and "%2541" becomes "%41", not "A".
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Calls `visit(segment, key, value)` for every non-empty "&"-separated segment of the query;
// `value` is empty for a segment without "=".
template <class Visit>
void forEachParameter(std::string_view query, Visit visit) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view segment = query.substr(0, amp);
        // Advanced before the empty-segment test, so that "&&" cannot stall the loop.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (segment.empty()) {
            continue;
        }
        const std::size_t eq = segment.find('=');
        const std::string_view key = segment.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : segment.substr(eq + 1);
        visit(segment, key, value);
    }
}

bool isTokenKey(std::string_view encodedKey) {
    // The key is decoded before comparing, so a percent-encoded spelling of the parameter name
    // counts too.
    return Protocol::EqualsIgnoreAsciiCase(decodeComponent(encodedKey), McpAuth::QueryParameter);
}

} // namespace

std::optional<std::string> McpAuth::PresentedToken(const BearerRequest& request) {
    if (!request.Authorization.empty()) {
        // The header decides alone: a wrong header is not made good by the query.
        if (request.Authorization.size() != 1) {
            return std::nullopt;
        }
        const std::string_view value = request.Authorization.front();
        // The scheme is compared case-sensitively.
        if (value.size() < Scheme.size() || !value.starts_with(Scheme)) {
            return std::nullopt;
        }
        return std::string(value.substr(Scheme.size()));
    }
    std::optional<std::string> found;
    int count = 0;
    forEachParameter(request.Query, [&](std::string_view, std::string_view key, std::string_view value) {
        if (isTokenKey(key)) {
            ++count;
            // Wiped before the assignment, which could otherwise release the earlier buffer with
            // its contents intact.
            if (found) {
                Protocol::Wipe(*found);
            }
            found = decodeComponent(value);
        }
    });
    // A repeated parameter is refused rather than one value being picked. The count is tested
    // first, so `found` is only dereferenced when it holds a value.
    if (count != 1 || found->empty()) {
        if (found) {
            Protocol::Wipe(*found);
        }
        return std::nullopt;
    }
    return found;
}

std::optional<std::string> McpAuth::Authenticate(BearerRequest& request, const Lookup& lookup) {
    if (!lookup) {
        throw std::invalid_argument("lookup is required");
    }
    std::optional<std::string> presented = PresentedToken(request);
    std::optional<std::string> name;
    try {
        // The lookup is called even without a token, so it also decides what a request without one
        // gets.
        name = presented ? lookup(std::string_view(*presented)) : lookup(std::nullopt);
    } catch (...) {
        if (presented) {
            Protocol::Wipe(*presented);
        }
        throw;
    }
    if (presented) {
        Protocol::Wipe(*presented);
    }
    // Without a name the query stays as it came, token included.
    if (name) {
        // Built before the wipe, because Strip reads the buffer that is then cleared.
        std::string stripped = Strip(request.Query);
        Protocol::Wipe(request.Query);
        request.Query = std::move(stripped);
    }
    return name;
}

std::string McpAuth::Strip(std::string_view query) {
    std::string kept;
    bool stripped = false;
    forEachParameter(query, [&](std::string_view segment, std::string_view key, std::string_view) {
        if (isTokenKey(key)) {
            stripped = true;
            return;
        }
        if (!kept.empty()) {
            kept.push_back('&');
        }
        kept.append(segment);
    });
    // Without a token parameter the query comes back byte for byte, empty segments included. With
    // one, the rest is rejoined in order and still encoded, but empty segments are gone: if T were
    // the parameter, "a=1&&T=x&b=2" would give "a=1&b=2".
    return stripped ? kept : std::string(query);
}

} // namespace Tovra::Bridge::Mcp
