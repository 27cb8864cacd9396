/*
 * Gathers the lines of a range of days: the names of the listed files pick the days, and each
 * picked file is read whole and split into lines.
 */
#include "ActionLog/ActionLogReader.hpp"

#include "ActionLog/ActionChain.hpp"
#include "ActionLog/ActionLogCore.hpp"

namespace Tovra::Bridge::ActionLog {

std::vector<std::string> ActionLogReader::ReadAll(const IActionFiles& files, const std::filesystem::path& folder,
                                                  std::optional<ActionText::Day> from,
                                                  std::optional<ActionText::Day> to, const ActionStop& stop) {
    std::vector<std::string> lines;
    const auto dayFiles = files.DayFiles(folder);
    for (std::size_t i = 0; i < dayFiles.size(); ++i) {
        const auto day = ActionLogCore::DayOf(dayFiles[i]);
        if (!day || (from && *day < *from) || (to && *day > *to)) continue;
        auto split = ActionChain::Split(files.ReadAll(dayFiles[i], stop), stop);
        // The index runs over every listed file, skipped ones included, so this holds only while
        // DayFiles lists the newest file last.
        if (split.EndsWithFragment && i + 1 == dayFiles.size()) split.Items.pop_back();
        for (auto& line : split.Items) lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace Tovra::Bridge::ActionLog
