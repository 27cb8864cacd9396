/*
 * Gives every fill step of a recording a unique input name, in step order, together with the
 * step's index. Repeats get a number: two fills named "Name" become "Name" and "Name (2)".
 */
#include "Recordings/RecordingSlots.hpp"

#include <set>
#include <stdexcept>

namespace Tovra::Bridge::Recordings {

std::vector<RecordingSlot> RecordingSlots::Of(const Protocol::Recording& recording) {
    std::vector<RecordingSlot> slots;
    std::set<std::string, std::less<>> taken;
    for (std::size_t i = 0; i < recording.Steps.size(); ++i) {
        const auto& step = recording.Steps[i];
        if (step.Kind != Protocol::RecordingStepKind::Fill) {
            continue;
        }
        // The slot, when present, wins over the element's name.
        const auto& base = step.Slot ? step.Slot : step.Name;
        if (!base) {
            throw std::logic_error("a fill step without a name (the store checks it)");
        }
        auto name = *base;
        // Counts on past names already taken: after "Name" and a literal "Name (2)", another
        // "Name" becomes "Name (3)".
        for (int n = 2; taken.contains(name); ++n) {
            name = *base + " (" + std::to_string(n) + ")";
        }
        // Must come before the move below, which empties `name`.
        taken.insert(name);
        slots.push_back(RecordingSlot{std::move(name), static_cast<std::int32_t>(i)});
    }
    return slots;
}

} // namespace Tovra::Bridge::Recordings
