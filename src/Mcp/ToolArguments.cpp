/*
 * Validates a call's arguments against the tool's input schema before the tool runs. The filter
 * starts a coroutine that runs Check and only then awaits the next step, so a fault thrown by
 * Check keeps the tool from starting. Check works on one object level and calls itself for nested
 * objects and for objects inside arrays, growing the prefix so that messages name the full path.
 * Type tests go through Fits and FitsName, which look at the JSON kind and, for integers, at the
 * number's text. No state is kept between calls.
 */
#include "Mcp/ToolArguments.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace Tovra::Bridge::Mcp {

namespace {

boost::asio::awaitable<Net::McpToolResult> checkThenRunAsync(Net::McpCallContext& call, Net::McpNext next) {
    if (call.Tool != nullptr && call.InputSchema != nullptr) {
        static const std::vector<Protocol::RawJson::Member> none;
        // With no arguments, or arguments that are not an object, an empty list is checked instead
        // of skipping the check, so missing required names are still reported.
        const auto& arguments =
            call.Arguments != nullptr && call.Arguments->IsObject() ? call.Arguments->Members() : none;
        ToolArguments::Check(*call.InputSchema, arguments, "");
    }
    co_return co_await next();
}

} // namespace

Net::McpProtocolError ToolArguments::Invalid(const std::string& message) {
    return Net::McpProtocolError(Net::McpProtocolError::InvalidParams, message);
}

Net::McpCallFilter ToolArguments::Filter() {
    // The call is held by reference across the await and must outlive the returned awaitable;
    // `next` is moved into the coroutine, which owns it.
    return [](Net::McpCallContext& call, Net::McpNext next) { return checkThenRunAsync(call, std::move(next)); };
}

void ToolArguments::Check(const Protocol::RawJson& schema, const std::vector<Protocol::RawJson::Member>& arguments,
                          const std::string& prefix) {
    // The names sorted: a duplicate stands next to its twin and a required name is found by
    // halving. The few arguments of a usual call take no heap block.
    boost::container::small_vector<std::string_view, 8> names;
    names.reserve(arguments.size());
    for (const auto& argument : arguments) {
        // These are views into the names in `arguments`, not copies, so that list must stay
        // unchanged while they are in use.
        names.push_back(argument.Name);
    }
    std::sort(names.begin(), names.end());
    // Relies on the sort above. Duplicates are refused first, ahead of missing, unknown or
    // mistyped arguments.
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
        throw Invalid("duplicate argument");
    }
    const Protocol::RawJson* properties = schema.Find("properties");
    if (properties != nullptr && !properties->IsObject()) {
        // With no usable "properties" object no name is declared, so the loop below refuses
        // whatever argument was sent.
        properties = nullptr;
    }
    if (const auto* required = schema.Find("required"); required != nullptr && required->IsArray()) {
        for (const auto& name : required->Elements()) {
            if (name.IsString() && !std::binary_search(names.begin(), names.end(), std::string_view(name.AsString()))) {
                throw Invalid("missing required argument '" + prefix + name.AsString() + "'");
            }
        }
    }
    for (const auto& argument : arguments) {
        const Protocol::RawJson* property = properties != nullptr ? properties->Find(argument.Name) : nullptr;
        if (property == nullptr) {
            // The text leaves out the name, which here is whatever the caller sent. The later
            // messages can quote the path because each part of it has been found in the schema.
            throw Invalid("unexpected argument");
        }
        const auto path = prefix + argument.Name;
        const auto& value = argument.Value;
        const auto* type = property->Find("type");
        if (type != nullptr && !Fits(*type, value)) {
            throw Invalid("argument '" + path + "' must be of type " + type->ToJson());
        }
        const auto* items = property->Find("items");
        if (items != nullptr && !items->IsObject()) {
            items = nullptr;
        }
        if (value.IsArray() && items != nullptr) {
            if (const auto* itemType = items->Find("type")) {
                // Elements share one message without an index: a number among strings in "tags"
                // reports "argument 'tags' items must be of type" and the declared type.
                for (const auto& element : value.Elements()) {
                    if (!Fits(*itemType, element)) {
                        throw Invalid("argument '" + path + "' items must be of type " + itemType->ToJson());
                    }
                }
            }
        }
        // Only a property that lists its own "properties" is entered; otherwise an object passes
        // with its content unchecked. Each call goes one level down the schema, so the schema's
        // depth bounds the recursion, not the caller's nesting.
        if (value.IsObject() && property->Find("properties") != nullptr) {
            Check(*property, value.Members(), path + ".");
        }
        if (value.IsArray() && items != nullptr && items->Find("properties") != nullptr) {
            const auto& elements = value.Elements();
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (elements[i].IsObject()) {
                    // The index counts from zero: a missing "x" in the second element of "steps"
                    // is reported as 'steps[1].x'. Elements that are not objects are left to the
                    // type check above.
                    Check(*items, elements[i].Members(), path + "[" + std::to_string(i) + "].");
                }
            }
        }
    }
}

bool ToolArguments::Fits(const Protocol::RawJson& type, const Protocol::RawJson& value) {
    if (type.IsString()) {
        return FitsName(type.AsString(), value);
    }
    if (type.IsArray()) {
        for (const auto& name : type.Elements()) {
            // One matching name is enough, so null fits ["integer", "null"]. An empty array
            // matches nothing.
            if (name.IsString() && FitsName(name.AsString(), value)) {
                return true;
            }
        }
        return false;
    }
    // A "type" that is neither a string nor an array sets no limit, just as an unknown type name
    // does in FitsName.
    return true;
}

bool ToolArguments::FitsName(std::string_view name, const Protocol::RawJson& value) {
    if (name == "null") {
        return value.IsNull();
    }
    if (name == "array") {
        return value.IsArray();
    }
    if (name == "object") {
        return value.IsObject();
    }
    if (name == "string") {
        return value.IsString();
    }
    if (name == "number") {
        return value.IsNumber();
    }
    if (name == "boolean") {
        return value.IsBool();
    }
    if (name == "integer") {
        return value.IsNumber() && IsInt64Lexeme(value.Lexeme());
    }
    return true;
}

bool ToolArguments::IsInt64Lexeme(std::string_view lexeme) {
    if (lexeme.find_first_of(".eE") != std::string_view::npos) {
        return false;
    }
    std::int64_t parsed = 0;
    const auto* end = lexeme.data() + lexeme.size();
    const auto [stop, error] = std::from_chars(lexeme.data(), end, parsed);
    // Both tests are needed: 9223372036854775808 is one past the maximum and fails with an error,
    // while text with leftover characters stops before the end.
    return error == std::errc() && stop == end;
}

} // namespace Tovra::Bridge::Mcp
