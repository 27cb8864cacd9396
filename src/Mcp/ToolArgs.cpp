/*
 * Reads single tool arguments as C++ values. Every typed reader goes through Value, which finds
 * the declared parameter, takes the sent value or the declared default, and settles null; the
 * Optional readers then check the JSON kind and convert. The plain readers call their Optional
 * twin and turn an empty result into the wrong-type error. Nothing is cached, so reads may come in
 * any order and a fault appears only when its argument is read.
 */
#include "Mcp/ToolArgs.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "Mcp/ToolArguments.hpp"
#include "Protocol/JsonWriter.hpp"

namespace Tovra::Bridge::Mcp {

// Arguments that are not a JSON object, such as an array, count as none sent: required parameters
// are then reported missing, and others take their defaults.
ToolArgs::ToolArgs(const ToolDeclaration& tool, const Protocol::RawJson* arguments)
    : tool_(tool), arguments_(arguments != nullptr && arguments->IsObject() ? arguments : nullptr) {}

const ToolParameter& ToolArgs::Parameter(std::string_view name) const {
    const auto* parameter = tool_.Find(name);
    if (parameter == nullptr) {
        throw std::logic_error(tool_.Name + " declares no parameter " + std::string(name));
    }
    return *parameter;
}

void ToolArgs::WrongType(const ToolParameter& parameter) const {
    Protocol::JsonWriter writer;
    parameter.Type.WriteTypeMember(writer);
    throw ToolArguments::Invalid("argument '" + parameter.Name + "' must be of type " + writer.Take());
}

const Protocol::RawJson* ToolArgs::Value(std::string_view name) const {
    // Looked up before the sent arguments, so an undeclared name raises std::logic_error even when
    // the caller happened to send a value under it.
    const auto& parameter = Parameter(name);
    const Protocol::RawJson* given = arguments_ != nullptr ? arguments_->Find(name) : nullptr;
    if (given == nullptr) {
        if (parameter.IsRequired()) {
            throw ToolArguments::Invalid("missing required argument '" + parameter.Name + "'");
        }
        // This points into the tool declaration, not the call, so the returned pointer relies on
        // the declaration staying alive.
        given = &parameter.Default;
    }
    // Runs after the default is filled in, so a null default and a null sent by the caller meet
    // the same rule: nullptr for a nullable type, the wrong-type error otherwise.
    if (given->IsNull()) {
        if (!parameter.Type.Nullable) {
            WrongType(parameter);
        }
        return nullptr;
    }
    return given;
}

std::optional<std::string> ToolArgs::OptionalString(std::string_view name) const {
    const auto* value = Value(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->IsString()) {
        WrongType(Parameter(name));
    }
    return value->AsString();
}

std::string ToolArgs::String(std::string_view name) const {
    auto value = OptionalString(name);
    if (!value) {
        // Reached when a nullable parameter is null, since this reader has no way to return
        // nothing.
        WrongType(Parameter(name));
    }
    return std::move(*value);
}

std::optional<std::int64_t> ToolArgs::OptionalInt(std::string_view name) const {
    const auto* value = Value(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->IsNumber() || !ToolArguments::IsInt64Lexeme(value->Lexeme())) {
        WrongType(Parameter(name));
    }
    std::int64_t parsed = 0;
    const auto& lexeme = value->Lexeme();
    // The result needs no check: IsInt64Lexeme has already parsed the same text to its end and in
    // range.
    std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), parsed);
    return parsed;
}

std::int64_t ToolArgs::Int(std::string_view name) const {
    const auto value = OptionalInt(name);
    if (!value) {
        WrongType(Parameter(name));
    }
    return *value;
}

std::optional<double> ToolArgs::OptionalNumber(std::string_view name) const {
    const auto* value = Value(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->IsNumber()) {
        WrongType(Parameter(name));
    }
    const auto& lexeme = value->Lexeme();
    double parsed = 0;
    const auto [stop, error] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), parsed);
    // A lexeme can be a valid JSON number and still not fit a double: 1e400 passes the filter's
    // "number" test, which looks only at the JSON kind, and is refused here as out of range.
    if (error != std::errc() || stop != lexeme.data() + lexeme.size() || !std::isfinite(parsed)) {
        WrongType(Parameter(name));
    }
    return parsed;
}

double ToolArgs::Number(std::string_view name) const {
    const auto value = OptionalNumber(name);
    if (!value) {
        WrongType(Parameter(name));
    }
    return *value;
}

std::optional<bool> ToolArgs::OptionalBool(std::string_view name) const {
    const auto* value = Value(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->IsBool()) {
        WrongType(Parameter(name));
    }
    return value->AsBool();
}

bool ToolArgs::Bool(std::string_view name) const {
    const auto value = OptionalBool(name);
    if (!value) {
        WrongType(Parameter(name));
    }
    return *value;
}

std::optional<std::vector<std::optional<std::string>>> ToolArgs::OptionalStringList(std::string_view name) const {
    const auto* value = Value(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->IsArray()) {
        WrongType(Parameter(name));
    }
    std::vector<std::optional<std::string>> items;
    for (const auto& element : value->Elements()) {
        if (element.IsNull()) {
            // A null element keeps its place, so ["a", null] gives two items, the second empty. An
            // element of another kind fails the whole list.
            items.emplace_back();
        } else if (element.IsString()) {
            items.emplace_back(element.AsString());
        } else {
            WrongType(Parameter(name));
        }
    }
    return items;
}

} // namespace Tovra::Bridge::Mcp
