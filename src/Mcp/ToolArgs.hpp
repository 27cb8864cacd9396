#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mcp/ToolDeclaration.hpp"
#include "Protocol/RawJson.hpp"

namespace Tovra::Bridge::Mcp {

// A call's arguments bound to a tool's declared parameters by their JSON names: a parameter left
// out takes its declared default, and an optional parameter without a default that arrives as
// null counts as left out. The argument filter has checked the JSON types before the tool runs;
// a value of the wrong type here (a call that bypassed the filter) is the same invalid-parameters
// error. Asking for a name the tool does not declare is a programming error (std::logic_error).
class ToolArgs {
public:
    // `arguments` may be null (a call without arguments); both must outlive this binder.
    ToolArgs(const ToolDeclaration& tool, const Protocol::RawJson* arguments);

    // The value given, else the default; nullptr for null or absent (required ones throw).
    [[nodiscard]] const Protocol::RawJson* Value(std::string_view name) const;

    [[nodiscard]] std::string String(std::string_view name) const;
    [[nodiscard]] std::optional<std::string> OptionalString(std::string_view name) const;
    [[nodiscard]] std::int64_t Int(std::string_view name) const;
    [[nodiscard]] std::optional<std::int64_t> OptionalInt(std::string_view name) const;
    [[nodiscard]] double Number(std::string_view name) const;
    [[nodiscard]] std::optional<double> OptionalNumber(std::string_view name) const;
    [[nodiscard]] bool Bool(std::string_view name) const;
    [[nodiscard]] std::optional<bool> OptionalBool(std::string_view name) const;
    // A list of strings; its null elements are kept as nothing, for a tool that names them.
    [[nodiscard]] std::optional<std::vector<std::optional<std::string>>>
    OptionalStringList(std::string_view name) const;

private:
    const ToolParameter& Parameter(std::string_view name) const;
    [[noreturn]] void WrongType(const ToolParameter& parameter) const;

    const ToolDeclaration& tool_;
    const Protocol::RawJson* arguments_;
};

} // namespace Tovra::Bridge::Mcp
