/*
 * Holds the one list of tool declarations, built on first use, and copies a named group out of it.
 */
#include "Mcp/ToolTable.hpp"

#include <stdexcept>
#include <string>

#include "Tovra/Bridge/Mcp/ToolTable.hpp"

namespace Tovra::Bridge::Mcp {

const std::vector<ToolDeclaration>& ToolTable::All() {
    static const std::vector<ToolDeclaration> tools = Generated::ToolDeclarations();
    return tools;
}

std::vector<ToolDeclaration> ToolTable::Group(std::string_view group) {
    const auto& all = All();
    std::vector<ToolDeclaration> tools;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // ToolGroups runs parallel to the declarations: entry i is the group of tool i, so both
        // must keep one order.
        if (Generated::ToolGroups[i] == group) {
            tools.push_back(all[i]);
        }
    }
    if (tools.empty()) {
        throw std::logic_error("no tools of " + std::string(group));
    }
    return tools;
}

} // namespace Tovra::Bridge::Mcp
