#pragma once

#include <cstddef>

namespace Tovra::Bridge::Bench {
// Heap allocations made by this process so far (counted by the benchmark binary's operator new).
std::size_t Allocations() noexcept;
} // namespace Tovra::Bridge::Bench
