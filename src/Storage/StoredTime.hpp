#pragma once

#include "Platform/Clock.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace Tovra::Bridge::Storage {

// The time form of stored records: "yyyy-MM-dd'T'HH:mm:ss'Z'" in UTC. Fractions of a second are
// dropped, never rounded (09:05:07.9 is written 09:05:07).
class StoredTime {
public:
    StoredTime() = delete;

    static std::string Format(Platform::Clock::UtcTime time) {
        using namespace std::chrono;
        const auto seconds = floor<std::chrono::seconds>(time);
        const auto day = floor<days>(seconds);
        const year_month_day date{day};
        const hh_mm_ss clock{seconds - day};
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()));
        return text;
    }
};

} // namespace Tovra::Bridge::Storage
