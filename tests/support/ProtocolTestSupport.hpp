#pragma once

// Header-only: the protocol tests link only the protocol library, not tovra_test_support.

#include <gtest/gtest.h>

#include "Protocol/ProtocolValidation.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tovra::Bridge::Testing {

// Values that several record tests build their cases from.
inline const std::string kReq = "req_aaaaaaaaaaaaaaaa";
inline const std::string kPage = "page_abcdefghijklmnop";
inline const std::string kBridgeId = "bridge-abcdefghijklmnop";
inline const std::string kEmoji = "\xF0\x9F\x98\x80";     // U+1F600: two UTF-16 code units
inline constexpr std::int64_t kUnsafe = 9007199254740992; // 2^53, the first value outside the safe range
// The patterns as a violation text quotes them.
inline const std::string kBytes32Pattern = R"(^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]\z)";
inline const std::string kWordPattern = R"(^[A-Za-z]{1,64}\z)";
inline const std::string kNonEmptyPattern = R"(^[\s\S]+\z)";

// The first rule a record breaks, or "<none>".
inline std::string Violation(const auto& record) {
    return Protocol::ProtocolValidation::FirstViolation(record).value_or("<none>");
}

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
