#pragma once

#include <string_view>

namespace Tovra::Bridge::Storage {

// The fixed shapes of identifiers that arrive from outside (token and agent names, token
// digests, bridge ids). Each is a whole-text test written out by hand: every class is exactly
// the ASCII characters it lists (no case folding, nothing outside ASCII passes), "^" anchors at
// the start and "\z" at the very end, so a trailing line feed fails. `Text` is the regular
// expression the check implements, for messages that quote it.
class IdentifierPatterns {
public:
    struct Pattern {
        std::string_view Text;
        bool (*Test)(std::string_view) noexcept;

        constexpr bool IsMatch(std::string_view text) const noexcept { return Test(text); }
    };

private:
    static constexpr bool isLowerOrDigit(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
    static constexpr bool isLowerHex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
    static constexpr bool isBase32Lower(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

    static constexpr bool extensionId(std::string_view text) noexcept {
        if (text.size() != 32) {
            return false;
        }
        for (const char c : text) {
            if (c < 'a' || c > 'p') {
                return false;
            }
        }
        return true;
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

    static constexpr bool hash(std::string_view text) noexcept {
        if (text.size() != 64) {
            return false;
        }
        for (const char c : text) {
            if (!isLowerHex(c)) {
                return false;
            }
        }
        return true;
    }

    static constexpr std::string_view BridgePrefix = "bridge-";

    static constexpr bool bridgeId(std::string_view text) noexcept {
        if (text.size() != BridgePrefix.size() + 16 || !text.starts_with(BridgePrefix)) {
            return false;
        }
        for (const char c : text.substr(BridgePrefix.size())) {
            if (!isBase32Lower(c)) {
                return false;
            }
        }
        return true;
    }

public:
    // Extension ids: exactly 32 letters from a to p.
    static constexpr Pattern ExtensionIdPattern{R"(^[a-p]{32}\z)", &extensionId};
    // Token and agent names: 1 to 64 characters, the first a lower-case letter or digit, the
    // others lower-case letters, digits, "_" or "-".
    static constexpr Pattern NamePattern{R"(^[a-z0-9][a-z0-9_-]{0,63}\z)", &name};
    // Token digests: exactly 64 lower-case hexadecimal digits.
    static constexpr Pattern HashPattern{R"(^[0-9a-f]{64}\z)", &hash};
    // Bridge ids: "bridge-" and 16 characters of a to z and 2 to 7.
    static constexpr Pattern BridgeIdPattern{R"(^bridge-[a-z2-7]{16}\z)", &bridgeId};
};

} // namespace Tovra::Bridge::Storage
