#pragma once

// Header-only: the protocol tests link only the protocol library, not tovra_test_support.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tovra::Bridge::Testing {

// count bytes counting up from first (wrapping at 256): first, first + 1, ...
inline std::vector<std::uint8_t> ByteRange(std::uint8_t first, std::size_t count) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Expects call to throw std::invalid_argument with exactly this text.
inline void ExpectArgumentError(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), text);
    }
}

} // namespace Tovra::Bridge::Testing
