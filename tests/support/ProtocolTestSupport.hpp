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

// Checks a parse result against a table's verdict: "ok", "invalid" (any reason) or
// "invalid:<reason>". text is the parsed input, for the failure message; the result's ToString
// is found by argument-dependent lookup.
template <class ParseResult>
void ExpectParseVerdict(const ParseResult& r, const std::string& expect, const std::string& text) {
    if (expect == "ok") {
        EXPECT_NE(r.AsOk(), nullptr) << text << " -> " << ToString(r);
        return;
    }
    ASSERT_NE(r.AsInvalid(), nullptr) << text << " -> " << ToString(r);
    if (expect != "invalid") {
        EXPECT_EQ("invalid:" + r.AsInvalid()->Reason, expect) << text;
    }
}

} // namespace Tovra::Bridge::Testing
