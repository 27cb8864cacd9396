#pragma once

#include <chrono>

#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Registry {

// The protocol errors of relay refusals made by the daemon itself.
class RelayErrors {
public:
    // QUOTA_EXCEEDED with the remaining wait in whole seconds, rounded up and at least 1.
    static Protocol::TovraError QuotaExceeded(std::chrono::nanoseconds remaining);
};

} // namespace Tovra::Bridge::Registry
