/*
 * Builds parameter types and tool parameters, and turns a tool's declaration into the JSON input
 * schema and the descriptor handed to the MCP server. InputSchemaJson writes the outer object and
 * passes its writer down to ParamType::WriteSchema, which calls itself for record members and
 * array items. Whether a parameter is required follows from DefaultJson alone: Required leaves it
 * empty, WithDefault and Optional fill it. A malformed declaration surfaces as an exception,
 * either when its default is built or when its schema is written.
 */
#include "Mcp/ToolDeclaration.hpp"

#include <stdexcept>

#include "Protocol/RawJson.hpp"
#include "Protocol/JsonWriter.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

// Three kinds share "object"; WriteSchema tells them apart by what it adds after the type.
std::string_view typeName(ParamType::Kind kind) {
    switch (kind) {
    case ParamType::Kind::String:
        return "string";
    case ParamType::Kind::Integer:
        return "integer";
    case ParamType::Kind::Number:
        return "number";
    case ParamType::Kind::Boolean:
        return "boolean";
    case ParamType::Kind::Array:
        return "array";
    case ParamType::Kind::Record:
    case ParamType::Kind::AnyObject:
    case ParamType::Kind::StringMap:
        return "object";
    }
    // Reached only by a value outside the enum, since the switch covers the named kinds.
    throw std::logic_error("unknown parameter kind");
}

} // namespace

ParamType ParamType::Record(std::vector<ParamMember> members) {
    ParamType type{Kind::Record};
    type.Members = std::move(members);
    return type;
}

// A ParamType cannot contain itself by value, so the item type sits behind a shared pointer.
// Copies of the array type, such as the one OrNull makes, share that one immutable item.
ParamType ParamType::ArrayOf(ParamType items) {
    ParamType type{Kind::Array};
    type.Items = std::make_shared<const ParamType>(std::move(items));
    return type;
}

ParamType ParamType::OrNull() const {
    auto copy = *this;
    copy.Nullable = true;
    return copy;
}

void ParamType::WriteTypeMember(Protocol::JsonWriter& writer) const {
    if (!Nullable) {
        writer.String(typeName(Of));
        return;
    }
    writer.BeginArray();
    writer.String(typeName(Of));
    writer.String("null");
    writer.EndArray();
}

// Leaves one complete object in the writer. A nullable array of strings without description or
// default gives {"type":["array","null"],"items":{"type":"string"}}. AnyObject and the scalar
// kinds add nothing beyond type, description and default.
void ParamType::WriteSchema(Protocol::JsonWriter& writer, const std::optional<std::string>& description,
                            const std::optional<std::string>& defaultJson) const {
    writer.BeginObject();
    writer.Key("type");
    WriteTypeMember(writer);
    if (description) {
        writer.Key("description");
        writer.String(*description);
    }
    if (Of == Kind::Record) {
        // Members are never required: each tool checks the members it needs with its own text.
        writer.Key("properties");
        writer.BeginObject();
        for (const auto& member : Members) {
            writer.Key(member.Name);
            member.Type.WriteSchema(writer, member.Description);
        }
        writer.EndObject();
    } else if (Of == Kind::Array) {
        // ArrayOf sets Items, but a bare ParamType{Kind::Array} has none, and the call below would
        // dereference null.
        if (!Items) {
            throw std::logic_error("an array parameter needs its item type");
        }
        writer.Key("items");
        Items->WriteSchema(writer, std::nullopt);
    } else if (Of == Kind::StringMap) {
        writer.Key("additionalProperties");
        writer.BeginObject();
        writer.Key("type");
        writer.String("string");
        writer.EndObject();
    }
    if (defaultJson) {
        writer.Key("default");
        // The default is already JSON text, so it goes in raw; String would quote "full" a second
        // time.
        writer.Raw(*defaultJson);
    }
    writer.EndObject();
}

ToolParameter ToolParameter::Required(std::string name, ParamType type, std::string description) {
    return ToolParameter{std::move(name), std::move(type), std::nullopt, std::move(description), {}};
}

// Parses the default when the tool is declared, so a malformed one fails here and not during a
// call. The text must carry its own JSON quotes: "\"full\"" is accepted, a bare full throws.
ToolParameter ToolParameter::WithDefault(std::string name, ParamType type, std::string defaultJson,
                                         std::string description) {
    auto parsed = Protocol::RawJson::Parse(defaultJson);
    if (!parsed) {
        throw std::invalid_argument("the default of " + name + " is not JSON");
    }
    return ToolParameter{std::move(name), std::move(type), std::move(defaultJson), std::move(description),
                         std::move(*parsed)};
}

// Storing the text null makes IsRequired false and puts "default":null in the schema, while OrNull
// makes that same null an allowed value.
ToolParameter ToolParameter::Optional(std::string name, ParamType type, std::string description) {
    return ToolParameter{std::move(name), type.OrNull(), std::string("null"), std::move(description), {}};
}

std::string ToolDeclaration::InputSchemaJson() const {
    Protocol::JsonWriter writer;
    writer.BeginObject();
    writer.Key("type");
    writer.String("object");
    writer.Key("properties");
    writer.BeginObject();
    for (const auto& parameter : Parameters) {
        writer.Key(parameter.Name);
        parameter.Type.WriteSchema(writer, parameter.Description, parameter.DefaultJson);
    }
    writer.EndObject();
    // Looks ahead so that no empty "required" array is written. With a required url and a timeout
    // defaulting to 300, the schema ends in "required":["url"].
    bool anyRequired = false;
    for (const auto& parameter : Parameters) {
        anyRequired = anyRequired || parameter.IsRequired();
    }
    if (anyRequired) {
        writer.Key("required");
        writer.BeginArray();
        for (const auto& parameter : Parameters) {
            if (parameter.IsRequired()) {
                writer.String(parameter.Name);
            }
        }
        writer.EndArray();
    }
    writer.EndObject();
    return writer.Take();
}

Net::McpToolDescriptor ToolDeclaration::Descriptor() const {
    Net::McpToolDescriptor descriptor;
    descriptor.Name = Name;
    descriptor.Description = Description;
    descriptor.InputSchemaJson = InputSchemaJson();
    descriptor.Annotations = Annotations;
    return descriptor;
}

// The pointer refers into Parameters, so it holds only while that vector is alive and unchanged.
const ToolParameter* ToolDeclaration::Find(std::string_view name) const noexcept {
    for (const auto& parameter : Parameters) {
        if (parameter.Name == name) {
            return &parameter;
        }
    }
    return nullptr;
}

Net::McpToolAnnotations ToolDeclaration::Hints(bool readOnly, bool idempotent, bool destructive, bool openWorld) {
    Net::McpToolAnnotations annotations;
    annotations.ReadOnly = readOnly;
    annotations.Idempotent = idempotent;
    annotations.Destructive = destructive;
    annotations.OpenWorld = openWorld;
    return annotations;
}

// Returns a reference into `tools`, which must therefore outlive its use. If a name occurs twice,
// the first declaration wins.
const ToolDeclaration& ToolDeclaration::Named(const std::vector<ToolDeclaration>& tools, std::string_view name) {
    for (const auto& tool : tools) {
        if (tool.Name == name) {
            return tool;
        }
    }
    throw std::logic_error("no tool " + std::string(name));
}

} // namespace Tovra::Bridge::Mcp
