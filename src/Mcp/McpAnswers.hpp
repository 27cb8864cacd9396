#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Recordings/ReplayAnswer.hpp"
#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Mcp {

// The answers the tools build themselves (the browser's replies are passed on in their wire form).
// McpJson writes each as one JSON object, members in declaration order.

struct BrowserListAnswer {
    std::vector<Protocol::BrowserInfo> Browsers;
    bool operator==(const BrowserListAnswer&) const = default;
};

struct PageListAnswer {
    std::vector<Protocol::Page> Pages;
    bool operator==(const PageListAnswer&) const = default;
};

struct TextAnswer {
    std::string Text;
    bool Truncated = false;
    bool operator==(const TextAnswer&) const = default;
};

struct FindAnswer {
    std::string SnapshotId;
    std::string Url;
    std::string Title;
    std::int32_t Matched = 0;
    std::int32_t Total = 0;
    bool More = false;
    std::int32_t FramesNotRead = 0;
    bool operator==(const FindAnswer&) const = default;
};

// The JSON block beside a screenshot's image.
struct ScreenshotSize {
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    bool Truncated = false;
    std::optional<std::int64_t> CssWidth;
    std::optional<std::int64_t> CssHeight;
    bool operator==(const ScreenshotSize&) const = default;
};

struct RecordingSummary {
    std::string RecordingId;
    std::string Name;
    std::int64_t CreatedAt = 0;
    std::int32_t Steps = 0;
    std::string StartUrl;
    std::vector<std::string> Inputs;
    bool operator==(const RecordingSummary&) const = default;
};

struct RecordingListAnswer {
    std::vector<RecordingSummary> Recordings;
    bool operator==(const RecordingListAnswer&) const = default;
};

// The replay fills it; this layer writes it.
using ReplayAnswer = Recordings::ReplayAnswer;

} // namespace Tovra::Bridge::Mcp
