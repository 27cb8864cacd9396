#pragma once

// Keeps every log line that reaches it, with its category, for tests that read what was logged.

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tovra::Bridge::Testing {

class CapturedLog final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The lines of `category`, in the order logged.
    std::vector<std::string> Lines(std::string_view category) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines;
        for (const auto& [name, text] : lines_) {
            if (name == category) {
                lines.push_back(text);
            }
        }
        return lines;
    }

    // Every line as "category: text".
    std::vector<std::string> All() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines;
        for (const auto& [name, text] : lines_) {
            lines.push_back(name + ": " + text);
        }
        return lines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.emplace_back(std::string(message.logger_name.begin(), message.logger_name.end()),
                            std::string(message.payload.begin(), message.payload.end()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<std::string, std::string>> lines_;
};

} // namespace Tovra::Bridge::Testing
