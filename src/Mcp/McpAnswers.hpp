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

// Who owns a listed page, as the calling agent reads it: "you" or "other".
enum class PageOwner { You, Other };

// A page of page_list: the page's own members, then "owner" when an agent owns it and the caller
// is one.
struct ListedPage {
    ListedPage(Protocol::Page page, std::optional<PageOwner> owner = std::nullopt)
        : Page(std::move(page)), Owner(owner) {}
    Protocol::Page Page;
    std::optional<PageOwner> Owner;
    bool operator==(const ListedPage&) const = default;
};

struct PageListAnswer {
    std::vector<ListedPage> Pages;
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

// A field of page_fill_form's answer: the field's own members, then the range note the page gave
// for it, if any.
struct FilledField {
    Protocol::FormFieldValue Field;
    std::optional<Protocol::RangeNote> OutOfRange;
    bool operator==(const FilledField&) const = default;
};

// page_fill_form's answer. The page's own change flags are not in the browser's reply: they are
// written as fixed values ("pageChanged": false, "newPageIds": []).
struct FillFormAnswer {
    std::vector<FilledField> Fields;
    bool operator==(const FillFormAnswer&) const = default;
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
