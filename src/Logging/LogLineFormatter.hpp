#pragma once

#include <memory>

#include <spdlog/formatter.h>

namespace Tovra::Bridge::Logging {

// One line per log entry, line breaks inside the message flattened to spaces so that no entry
// can pass for several.
//  - Console: "2025-01-31T12:00:00.123Z info Tovra.Bridge.Hosting.BridgeServer: message"
//    (UTC; the level is the colour range for a colour sink).
//  - Journal: "<6>Tovra.Bridge.Hosting.BridgeServer: message", the syslog priority in front and
//    no time stamp, as systemd's journal reads a service's standard error.
class LogLineFormatter final : public spdlog::formatter {
public:
    enum class Style { Console, Journal };

    explicit LogLineFormatter(Style style) noexcept : style_(style) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

    // The syslog priority of a level: 7 debug, 6 info, 4 warning, 3 error, 2 critical.
    static int SyslogPriority(spdlog::level::level_enum level) noexcept;

private:
    Style style_;
};

} // namespace Tovra::Bridge::Logging
