/*
 * Turns one spdlog message into one line of text, appended straight to the caller's buffer. The
 * formatter's style picks the head of the line: a priority in angle brackets, or a UTC time and a
 * level name. Both styles then share the same tail of logger name, separator, flattened message
 * and newline.
 */
#include "Logging/LogLineFormatter.hpp"

#include <chrono>
#include <ctime>
#include <iterator>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

namespace Tovra::Bridge::Logging {

namespace {

std::string_view levelName(spdlog::level::level_enum level) noexcept {
    switch (level) {
    case spdlog::level::trace:
        return "trace";
    case spdlog::level::debug:
        return "debug";
    case spdlog::level::info:
        return "info";
    case spdlog::level::warn:
        return "warn";
    case spdlog::level::err:
        return "error";
    case spdlog::level::critical:
        return "critical";
    default:
        return "none";
    }
}

// Copies the runs between line breaks in whole pieces and puts one space for each break character,
// so "a\r\nb" becomes "a" and "b" with two spaces between.
void appendFlattened(std::string_view text, spdlog::memory_buf_t& dest) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            dest.append(text.data() + start, text.data() + i);
            dest.push_back(' ');
            start = i + 1;
        }
    }
    dest.append(text.data() + start, text.data() + text.size());
}

void appendUtcTime(spdlog::log_clock::time_point time, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    // floor rounds towards the past, so the remainder stays within 0 to 999 ms even for a time
    // before 1970.
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto millis = duration_cast<milliseconds>(time - seconds).count();
    const std::time_t t = spdlog::log_clock::to_time_t(seconds);
    std::tm tm{};
    // gmtime_r fills the local tm, where gmtime would share one static buffer between threads.
    gmtime_r(&t, &tm);
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

} // namespace

int LogLineFormatter::SyslogPriority(spdlog::level::level_enum level) noexcept {
    switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
        return 7;
    case spdlog::level::info:
        return 6;
    case spdlog::level::warn:
        return 4;
    case spdlog::level::err:
        return 3;
    // Critical lands here, and so does off.
    default:
        return 2;
    }
}

void LogLineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const std::string_view category(msg.logger_name.data(), msg.logger_name.size());
    if (style_ == Style::Journal) {
        fmt::format_to(std::back_inserter(dest), "<{}>", SyslogPriority(msg.level));
    } else {
        appendUtcTime(msg.time, dest);
        dest.push_back(' ');
        // The range is a pair of offsets into dest around the level name; spdlog declares these
        // fields mutable, so they can be set through the const message.
        msg.color_range_start = dest.size();
        const std::string_view name = levelName(msg.level);
        dest.append(name.data(), name.data() + name.size());
        msg.color_range_end = dest.size();
        dest.push_back(' ');
    }
    dest.append(category.data(), category.data() + category.size());
    const std::string_view separator = ": ";
    dest.append(separator.data(), separator.data() + separator.size());
    appendFlattened(std::string_view(msg.payload.data(), msg.payload.size()), dest);
    dest.push_back('\n');
}

// The style is the only state a copy needs.
std::unique_ptr<spdlog::formatter> LogLineFormatter::clone() const {
    return std::make_unique<LogLineFormatter>(style_);
}

} // namespace Tovra::Bridge::Logging
