#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Net/McpServer.hpp"
#include "Protocol/RawJson.hpp"

namespace Tovra::Bridge::Protocol {
class JsonWriter;
}

namespace Tovra::Bridge::Mcp {

struct ParamMember;

// The JSON type of a tool parameter, or of a member of a structured parameter, as its input
// schema declares it. `Nullable` adds "null" to the allowed types (an optional parameter whose
// default is absent accepts null as "left out").
struct ParamType {
    enum class Kind {
        String,
        Integer, // a JSON number that reads as a signed 64-bit integer
        Number,
        Boolean,
        Record,    // an object with the listed members (none of them required)
        Array,     // of Items
        AnyObject, // any JSON object, not checked member by member
        StringMap, // an object whose values are strings
    };

    Kind Of = Kind::String;
    bool Nullable = false;
    // Record: its members in order.
    std::vector<ParamMember> Members;
    // Array: the element type.
    std::shared_ptr<const ParamType> Items;

    // (Defined below ParamMember: building a ParamType needs the member type complete.)
    static ParamType String();
    static ParamType Integer();
    static ParamType Number();
    static ParamType Boolean();
    static ParamType AnyObject();
    static ParamType StringMap();
    static ParamType Record(std::vector<ParamMember> members);
    static ParamType ArrayOf(ParamType items);
    // The same type, also accepting null.
    [[nodiscard]] ParamType OrNull() const;

    // The schema's "type" member: a name, or [name, "null"].
    void WriteTypeMember(Protocol::JsonWriter& writer) const;
    // The whole schema node: "type", the description when given, and the members or items.
    void WriteSchema(Protocol::JsonWriter& writer, const std::optional<std::string>& description,
                     const std::optional<std::string>& defaultJson = std::nullopt) const;
};

struct ParamMember {
    std::string Name;
    ParamType Type;
    std::optional<std::string> Description;
};

inline ParamType ParamType::String() { return ParamType{Kind::String}; }
inline ParamType ParamType::Integer() { return ParamType{Kind::Integer}; }
inline ParamType ParamType::Number() { return ParamType{Kind::Number}; }
inline ParamType ParamType::Boolean() { return ParamType{Kind::Boolean}; }
inline ParamType ParamType::AnyObject() { return ParamType{Kind::AnyObject}; }
inline ParamType ParamType::StringMap() { return ParamType{Kind::StringMap}; }

// One parameter of a tool: its JSON name, type, default and the description agents read.
// A parameter without a default is required.
struct ToolParameter {
    std::string Name;
    ParamType Type;
    // The default as JSON text ("300", "\"full\"", "false", "null"); none: required.
    std::optional<std::string> DefaultJson;
    std::string Description;
    // The default as read once from DefaultJson (null for a required parameter), so that a call
    // that leaves the parameter out does not parse it again.
    Protocol::RawJson Default;

    static ToolParameter Required(std::string name, ParamType type, std::string description);
    static ToolParameter WithDefault(std::string name, ParamType type, std::string defaultJson,
                                     std::string description);
    // Optional without a default value: accepts null, which counts as left out.
    static ToolParameter Optional(std::string name, ParamType type, std::string description);

    [[nodiscard]] bool IsRequired() const noexcept { return !DefaultJson.has_value(); }
};

// A tool as it is declared once: name, description, behaviour hints and parameters. The input
// schema that tools/list shows and that the argument filter checks is built from it.
struct ToolDeclaration {
    std::string Name;
    std::string Description;
    Net::McpToolAnnotations Annotations;
    std::vector<ToolParameter> Parameters;

    // {"type":"object","properties":{...},"required":[...]} in parameter order; "required" is
    // left out when every parameter has a default.
    [[nodiscard]] std::string InputSchemaJson() const;
    [[nodiscard]] Net::McpToolDescriptor Descriptor() const;
    // The parameter of that name; nullptr when there is none.
    [[nodiscard]] const ToolParameter* Find(std::string_view name) const noexcept;

    // The four behaviour hints agents read.
    static Net::McpToolAnnotations Hints(bool readOnly, bool idempotent, bool destructive, bool openWorld);
    // The declaration of that name among `tools`; std::logic_error "no tool <name>" when there is none.
    static const ToolDeclaration& Named(const std::vector<ToolDeclaration>& tools, std::string_view name);
};

} // namespace Tovra::Bridge::Mcp
