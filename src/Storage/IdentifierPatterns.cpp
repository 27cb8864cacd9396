#include "Storage/IdentifierPatterns.hpp"

#include <exception>

#include "Protocol/Regex.hpp"

namespace Tovra::Bridge::Storage {

bool IdentifierPatterns::publicHost(std::string_view text) noexcept {
    static const Protocol::Regex pattern(PublicHostPattern.Text);
    try {
        return pattern.Matches(text);
    } catch (const std::exception&) {
        // Only a resource limit of the engine; the pattern is bounded, so this is a refusal.
        return false;
    }
}

} // namespace Tovra::Bridge::Storage
