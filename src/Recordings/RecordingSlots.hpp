#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Recordings {

// One value a replay fills in: its input name and the fill step that types it.
struct RecordingSlot {
    std::string Name;
    std::int32_t Step = 0;
    bool operator==(const RecordingSlot&) const = default;
};

// The input names of a recording, which agents give their values by.
class RecordingSlots {
public:
    // One per fill step, in step order: the step's slot, else its element name; a name already
    // taken gets " (2)", " (3)", ... until it is free. A fill step with neither is a broken
    // invariant (the store never keeps one): std::logic_error.
    static std::vector<RecordingSlot> Of(const Protocol::Recording& recording);
};

} // namespace Tovra::Bridge::Recordings
