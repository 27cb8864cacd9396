#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ActionLog/ActionFiles.hpp"
#include "ActionLog/ActionText.hpp"

namespace Tovra::Bridge::ActionLog {

// Reads the log without the daemon (the command line, the export), while the daemon may be
// writing it.
class ActionLogReader {
public:
    ActionLogReader() = delete;

    // The lines of the day files whose day lies in from..to (inclusive, each bound optional), in
    // file order, each without its line feed. A fragment at the end of the newest day file of the
    // whole folder is left out (a line being written right now); one at the end of an older file
    // is kept. Read errors, the read cap included, reach the caller; a stop requested on `stop`
    // ends the reading within a slice of a file or a few thousand lines with the cancellation
    // error.
    static std::vector<std::string> ReadAll(const IActionFiles& files, const std::filesystem::path& folder,
                                            std::optional<ActionText::Day> from, std::optional<ActionText::Day> to,
                                            const ActionStop& stop = {});
};

} // namespace Tovra::Bridge::ActionLog
