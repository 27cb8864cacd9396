#include "Recordings/SavedTime.hpp"

#include <ctime>
#include <fmt/format.h>

namespace Tovra::Bridge::Recordings {

namespace {

// 9999-12-31T23:59:59.999Z, the last instant a date can hold.
constexpr std::int64_t LastMilliseconds = 253402300799999;

} // namespace

std::string savedTime(std::int64_t unixMilliseconds) {
    if (unixMilliseconds > LastMilliseconds) {
        return "?";
    }
    // Whole seconds, rounded down, so that the minute shown never runs ahead of the instant.
    auto seconds = unixMilliseconds / 1000;
    if (unixMilliseconds % 1000 < 0) {
        --seconds;
    }
    const auto time = static_cast<std::time_t>(seconds);
    // localtime_r need not look at TZ again after its first use; tzset does.
    ::tzset();
    std::tm local{};
    if (::localtime_r(&time, &local) == nullptr || local.tm_year + 1900 > 9999) {
        return "?";
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min);
}

} // namespace Tovra::Bridge::Recordings
