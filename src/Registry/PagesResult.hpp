#pragma once

#include <optional>
#include <vector>

#include "Tovra/Bridge/Protocol/Enums.hpp"
#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Registry {

// The pages of one browser, or why they cannot be listed. Exactly one of the two is present.
struct PagesResult {
    std::optional<std::vector<Protocol::Page>> Pages;
    std::optional<Protocol::ErrorCode> Error;

    bool operator==(const PagesResult&) const = default;
};

} // namespace Tovra::Bridge::Registry
