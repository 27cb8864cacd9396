#pragma once

#include <cstdint>
#include <string>

namespace Tovra::Bridge::Recordings {

// When a recording was saved, as people read it: the milliseconds since 1970-01-01T00:00:00Z in
// the local time zone as "yyyy-MM-dd HH:mm" (TZ is read afresh on every call, so a changed TZ
// counts), or "?" past the end of the year 9999.
std::string savedTime(std::int64_t unixMilliseconds);

} // namespace Tovra::Bridge::Recordings
