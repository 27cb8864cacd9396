#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Mcp/ToolDeclaration.hpp"
#include "Protocol/RawJson.hpp"
#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Mcp {

// The structured tool arguments: the records they are read into and the schema each parameter's
// object shows. No member is required in a schema: the tools check what they need with their own
// texts. Reading takes members by their JSON names; a member that is absent or null reads as
// absent. A value of the wrong JSON type (the argument check lets none through) is the
// invalid-parameters error.

// `geolocation` of page_emulate.
struct GeolocationArg {
    std::optional<double> Latitude;
    std::optional<double> Longitude;
    std::optional<double> Accuracy;
    bool operator==(const GeolocationArg&) const = default;
};

// An element of a rule's `headers`.
struct HeaderArg {
    std::optional<std::string> Name;
    std::optional<std::string> Value;
    bool operator==(const HeaderArg&) const = default;
};

// An element of `rules` of page_network_rules.
struct RuleArg {
    std::optional<std::string> UrlPattern;
    std::optional<std::string> Action;
    // Null elements kept as nothing, so the tool can name their index.
    std::optional<std::vector<std::optional<HeaderArg>>> Headers;
    std::optional<std::int64_t> Status;
    std::optional<std::string> Body;
    std::optional<std::string> BodyBase64;
    bool operator==(const RuleArg&) const = default;
};

// `element` and `elementGone` of page_wait.
struct WaitElement {
    std::optional<std::string> Role;
    std::optional<std::string> Name;
    bool operator==(const WaitElement&) const = default;
};

class ToolParamRecords {
public:
    // The object types of the parameters (not nullable; a parameter adds OrNull() where it may be left out).
    static ParamType Geolocation();
    static ParamType Header();
    static ParamType Rule();
    static ParamType Element();
    static ParamType FormField();
    static ParamType UploadUrl();
    static ParamType NetworkConditions();

    static GeolocationArg ReadGeolocation(const Protocol::RawJson& value, const std::string& path);
    static HeaderArg ReadHeader(const Protocol::RawJson& value, const std::string& path);
    static RuleArg ReadRule(const Protocol::RawJson& value, const std::string& path);
    static WaitElement ReadElement(const Protocol::RawJson& value, const std::string& path);
    // Wire records serving as arguments; members left out read as empty, for the tool's own check.
    static Protocol::FormField ReadFormField(const Protocol::RawJson& value, const std::string& path);
    static Protocol::UploadUrl ReadUploadUrl(const Protocol::RawJson& value, const std::string& path);
    static Protocol::NetworkConditions ReadNetworkConditions(const Protocol::RawJson& value, const std::string& path);
    // An array whose elements are read by `read`; null elements become nothing.
    template <class T, class Read>
    static std::vector<std::optional<T>> ReadList(const Protocol::RawJson& value, const std::string& path, Read read) {
        std::vector<std::optional<T>> items;
        if (!value.IsArray()) {
            WrongType(path, "[\"array\",\"null\"]");
        }
        const auto& elements = value.Elements();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (elements[i].IsNull()) {
                items.emplace_back();
            } else {
                items.emplace_back(read(elements[i], path + "[" + std::to_string(i) + "]"));
            }
        }
        return items;
    }

    [[noreturn]] static void WrongType(const std::string& path, const std::string& typeJson);
};

} // namespace Tovra::Bridge::Mcp
