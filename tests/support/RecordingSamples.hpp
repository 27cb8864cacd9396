/*
 * Builds protocol records in memory for tests, with defaults for whatever a test does not care
 * about. Click is the base: Fill, Select and Press start from its step and change the kind and the
 * fields that differ, so a change to Click reaches them too. Unresolved is built on its own, and
 * Of wraps a list of steps into a recording.
 */
#pragma once

// Recordings as the extension hands them over: steps of each kind with the fields the store asks
// for, and whole recordings made of them.

#include "Tovra/Bridge/Protocol/Records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tovra::Bridge::Testing {

struct RecordingSamples {
    static constexpr const char* Id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    static constexpr const char* Start = "https://shop.example/login";

    // The role and the one-element path are fixed here; the path is carried unchanged into the
    // steps derived from this one.
    static Protocol::RecordingStep Click(std::string name, std::string url = Start) {
        return Protocol::RecordingStep{.Kind = Protocol::RecordingStepKind::Click,
                                       .Url = std::move(url),
                                       .Role = "button",
                                       .Name = std::move(name),
                                       .Path = std::vector<std::string>{"form"}};
    }
    // Without a slot the step's Slot stays unset.
    static Protocol::RecordingStep Fill(std::string name, std::optional<std::string> slot = std::nullopt,
                                        std::string url = Start) {
        auto step = Click(std::move(name), std::move(url));
        step.Kind = Protocol::RecordingStepKind::Fill;
        step.Role = "textbox";
        step.Slot = std::move(slot);
        return step;
    }
    static Protocol::RecordingStep Select(std::string name, std::string option, std::string url = Start) {
        auto step = Click(std::move(name), std::move(url));
        step.Kind = Protocol::RecordingStepKind::Select;
        step.Role = "combobox";
        step.Option = std::move(option);
        return step;
    }
    static Protocol::RecordingStep Press(std::string name, Protocol::RecordingKey key,
                                         std::optional<std::vector<Protocol::RecordingModifier>> mods = std::nullopt,
                                         std::string url = Start) {
        auto step = Click(std::move(name), std::move(url));
        step.Kind = Protocol::RecordingStepKind::Press;
        step.Role = "textbox";
        step.Key = key;
        step.Mods = std::move(mods);
        return step;
    }
    // Carries no role, name or path, only where it happened and why it has no target.
    static Protocol::RecordingStep Unresolved(std::string url = Start) {
        return Protocol::RecordingStep{.Kind = Protocol::RecordingStepKind::Unresolved,
                                       .Url = std::move(url),
                                       .Why = Protocol::RecordingUnresolvedWhy::Gone};
    }

    // With the defaults, two recordings share one id; pass IdNumber(n) where a test needs them
    // distinct.
    static Protocol::Recording Of(std::vector<Protocol::RecordingStep> steps, std::string id = Id,
                                  std::int64_t createdAt = 1735689600000, std::string name = "Login") {
        return Protocol::Recording{
            .RecordingId = std::move(id), .Name = std::move(name), .CreatedAt = createdAt, .Steps = std::move(steps)};
    }

    // A lower-case version-4 id that differs from Id in its last digits.
    static std::string IdNumber(int n) {
        // The number is padded with zeros to the 12 digits of the last group: 7 gives
        // 0f8fad5b-d9cb-469f-a165-000000000007. It must not be negative, as the minus sign would
        // become part of the id.
        auto tail = std::to_string(n);
        std::string id = "0f8fad5b-d9cb-469f-a165-";
        id += std::string(12 - tail.size(), '0') + tail;
        return id;
    }
};

} // namespace Tovra::Bridge::Testing
