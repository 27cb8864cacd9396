#pragma once

#include <string_view>
#include <vector>

#include "Mcp/ToolDeclaration.hpp"

namespace Tovra::Bridge::Mcp {

// The tools as declared once in the schema tables (schema/tools_*.toml): names, descriptions,
// hints and parameters, generated at build time. Every text here is what tools/list serves.
class ToolTable {
public:
    // Every tool, in the order tools/list shows them.
    static const std::vector<ToolDeclaration>& All();
    // The tools of one tool class, in the same order; std::logic_error when the class has none.
    static std::vector<ToolDeclaration> Group(std::string_view group);
};

} // namespace Tovra::Bridge::Mcp
