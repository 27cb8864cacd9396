#pragma once

#include <optional>
#include <string_view>

namespace Tovra::Bridge::Storage {

// The fixed shapes of identifiers that arrive from outside: extension ids and origins, public host
// names, token and agent names, token digests, browser, page and bridge ids. The only place these
// shapes are written; every check of such an identifier asks here. Every class is exactly the
// ASCII characters it lists (no case folding, nothing outside ASCII passes), "^" anchors at the
// start and "\z" at the very end, so a trailing line feed fails; "$" also lets one final line
// feed through. Most are whole-text tests written out by hand; the public host's look-ahead is
// matched by the regular expression itself, compiled once. `Text` is the regular expression the
// check implements, for messages that quote it.
class IdentifierPatterns {
public:
    // What an extension's origin starts with; the extension id follows it.
    static constexpr std::string_view OriginPrefix = "chrome-extension://";
    static constexpr std::size_t ExtensionIdLength = 32;

    struct Pattern {
        std::string_view Text;
        bool (*Test)(std::string_view) noexcept;

        constexpr bool IsMatch(std::string_view text) const noexcept { return Test(text); }
    };

private:
    static constexpr bool isLowerOrDigit(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
    static constexpr bool isLowerHex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
    static constexpr bool isBase32Lower(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }
    static constexpr bool isExtensionLetter(char c) noexcept { return c >= 'a' && c <= 'p'; }

    // `prefix` then exactly `count` characters that pass `allowed`, and nothing else.
    static constexpr bool prefixed(std::string_view text, std::string_view prefix, std::size_t count,
                                   bool (*allowed)(char) noexcept) noexcept {
        if (text.size() != prefix.size() + count || !text.starts_with(prefix)) {
            return false;
        }
        for (const char c : text.substr(prefix.size())) {
            if (!allowed(c)) {
                return false;
            }
        }
        return true;
    }

    static constexpr bool extensionId(std::string_view text) noexcept {
        return prefixed(text, "", ExtensionIdLength, &isExtensionLetter);
    }

    static constexpr bool extensionOrigin(std::string_view text) noexcept {
        if (text.ends_with('\n')) {
            text.remove_suffix(1);
        }
        return prefixed(text, OriginPrefix, ExtensionIdLength, &isExtensionLetter);
    }

    static constexpr bool extensionOriginWithSlash(std::string_view text) noexcept {
        return text.ends_with('/') &&
               prefixed(text.substr(0, text.size() - 1), OriginPrefix, ExtensionIdLength, &isExtensionLetter);
    }

    static constexpr bool name(std::string_view text) noexcept {
        if (text.empty() || text.size() > 64 || !isLowerOrDigit(text.front())) {
            return false;
        }
        for (const char c : text.substr(1)) {
            if (!isLowerOrDigit(c) && c != '_' && c != '-') {
                return false;
            }
        }
        return true;
    }

    static constexpr bool hash(std::string_view text) noexcept { return prefixed(text, "", 64, &isLowerHex); }

    static constexpr bool browserId(std::string_view text) noexcept {
        const auto dash = text.find('-');
        if (dash == std::string_view::npos || dash == 0 || dash > 48) {
            return false;
        }
        return prefixed(text.substr(0, dash), "", dash, &isLowerOrDigit) &&
               prefixed(text.substr(dash), "-", 8, &isBase32Lower);
    }

    static constexpr bool pageId(std::string_view text) noexcept { return prefixed(text, "page_", 16, &isBase32Lower); }

    static constexpr bool bridgeId(std::string_view text) noexcept {
        return prefixed(text, "bridge-", 16, &isBase32Lower);
    }

    static bool publicHost(std::string_view text) noexcept;

public:
    // Extension ids: exactly 32 letters from a to p.
    static constexpr Pattern ExtensionIdPattern{R"(^[a-p]{32}\z)", &extensionId};
    // The Origin of an extension's WebSocket request: no trailing "/", one final line feed allowed.
    static constexpr Pattern ExtensionOrigin{R"(^chrome-extension://[a-p]{32}$)", &extensionOrigin};
    // A public host name with an optional port (1-99999, no leading zero); the host at most 253
    // characters of labels of 1 to 63 letters, digits and inner "-". IP literals and localhost
    // pass here; the request guards refuse them after this test.
    static constexpr Pattern PublicHostPattern{
        R"(^(?=.{1,253}(:|\z))[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*(:[1-9][0-9]{0,4})?\z)",
        &publicHost};
    // Token and agent names: 1 to 64 characters, the first a lower-case letter or digit, the
    // others lower-case letters, digits, "_" or "-".
    static constexpr Pattern NamePattern{R"(^[a-z0-9][a-z0-9_-]{0,63}\z)", &name};
    // Token digests: exactly 64 lower-case hexadecimal digits.
    static constexpr Pattern HashPattern{R"(^[0-9a-f]{64}\z)", &hash};
    // Browser ids as the call log shows them: 1 to 48 lower-case letters or digits, "-", 8
    // characters of a to z and 2 to 7.
    static constexpr Pattern BrowserIdShape{R"(^[a-z0-9]{1,48}-[a-z2-7]{8}\z)", &browserId};
    // Page ids: "page_" and 16 characters of a to z and 2 to 7.
    static constexpr Pattern PageIdShape{R"(^page_[a-z2-7]{16}\z)", &pageId};
    // The calling extension's origin as the browser passes it to a native host: "/" last, no
    // line feed after it.
    static constexpr Pattern ExtensionOriginWithSlash{R"(^chrome-extension://([a-p]{32})/\z)",
                                                      &extensionOriginWithSlash};
    // Bridge ids: "bridge-" and 16 characters of a to z and 2 to 7.
    static constexpr Pattern BridgeIdPattern{R"(^bridge-[a-z2-7]{16}\z)", &bridgeId};

    // The 32-letter extension id captured from an origin that ExtensionOriginWithSlash accepts;
    // nothing for any other text.
    static constexpr std::optional<std::string_view> ExtensionIdOfOrigin(std::string_view origin) noexcept {
        if (!extensionOriginWithSlash(origin)) {
            return std::nullopt;
        }
        return origin.substr(OriginPrefix.size(), ExtensionIdLength);
    }
};

} // namespace Tovra::Bridge::Storage
