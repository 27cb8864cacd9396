/*
 * Checks the converters between enumeration values and their wire strings in both directions.
 * Reading must accept the exact spelling and tell an unknown string from a token that is not a
 * string; writing must refuse a number that has no enumerator. The last test ties the two
 * directions together over the error codes.
 */
#include <gtest/gtest.h>

#include "Protocol/JsonError.hpp"
#include "Tovra/Bridge/Protocol/Enums.hpp"

#include <boost/json/value.hpp>

namespace Tovra::Bridge::Protocol {
namespace {

// Turns the outcome into text for comparison. An accepted token gives an empty string, which then
// differs from the expected message, and an exception other than JsonError escapes and fails the
// test.
template <class E>
std::string ReadError(boost::json::value token) {
    try {
        EnumTraits<E>::Converter::Read(token);
    } catch (const JsonError& e) {
        return e.what();
    }
    return "";
}

TEST(Enums, ExactWireStringsOnly) {
    EXPECT_EQ(DownloadStateConverter::Read(boost::json::value("in_progress")), DownloadState::InProgress);
    for (const char* bad : {"inProgress", "in-progress", "IN_PROGRESS"})
        EXPECT_EQ(ReadError<DownloadState>(boost::json::value(bad)), "not a DownloadState");
    EXPECT_EQ(RecordingKeyConverter::Read(boost::json::value("Enter")), RecordingKey::Enter);
    // The two key enumerations spell the same key differently: RecordingKey takes Enter, while
    // KeyName refuses it.
    EXPECT_EQ(ReadError<RecordingKey>(boost::json::value("enter")), "not a RecordingKey");
    EXPECT_EQ(ReadError<KeyName>(boost::json::value("Enter")), "not a KeyName");
    EXPECT_EQ(ReadError<SiteToolStatus>(boost::json::value("cancelled")), "not a SiteToolStatus");
    EXPECT_EQ(ReadError<DialogType>(boost::json::value("beforeUnload")), "not a DialogType");
    EXPECT_EQ(ReadError<ErrorCode>(boost::json::value("page_not_found")), "not a ErrorCode");
    EXPECT_EQ(ReadError<ErrorCode>(boost::json::value(1)), "ErrorCode must be a string");
    EXPECT_EQ(ReadError<SnapshotMode>(boost::json::value(0)), "SnapshotMode must be a string");
    EXPECT_EQ(ReadError<BrowserStatus>(boost::json::value("disconnected")), "not a BrowserStatus");
}

TEST(Enums, UndefinedValuesAreNotWritten) {
    try {
        TabActionConverter::ToWire(static_cast<TabAction>(2));
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_STREQ(e.what(), "undefined TabAction");
    }
    // The valid codes are 0 to 24, so 25 and -1 are the nearest values outside on either side.
    EXPECT_THROW(ErrorCodeConverter::ToWire(static_cast<ErrorCode>(25)), JsonError);
    EXPECT_THROW(ErrorCodeConverter::ToWire(static_cast<ErrorCode>(-1)), JsonError);
}

TEST(Enums, EveryErrorCodeRoundTrips) {
    // The loop below relies on codes numbered from 0 without gaps. A new code makes this assertion
    // stop the test until the count and the bound are raised.
    ASSERT_EQ(ErrorCodeConverter::Count, 25u);
    for (int i = 0; i < 25; ++i) {
        const auto code = static_cast<ErrorCode>(i);
        const auto wire = ErrorCodeConverter::ToWire(code);
        EXPECT_EQ(ErrorCodeConverter::Read(boost::json::value(wire)), code) << wire;
    }
    EXPECT_EQ(ErrorCodeConverter::ToWire(ErrorCode::QuotaExceeded), "QUOTA_EXCEEDED");
}

} // namespace
} // namespace Tovra::Bridge::Protocol
