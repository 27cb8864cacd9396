/*
 * Reads structured tool arguments from raw JSON into typed records, and gives the schema types
 * those arguments are declared with. A reader first requires an object, then fetches its members
 * through small typed helpers that treat absent and null alike. The path travels down with the
 * value, so that WrongType, where every type mismatch ends, can name the exact member. The readers
 * check types only: a missing member is not an error here and is left for the tool to judge.
 */
#include "Mcp/ToolParamRecords.hpp"

#include <charconv>
#include <cmath>

#include "Mcp/ToolArguments.hpp"
#include "Tovra/Bridge/Mcp/ToolTable.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

// Folds an explicit null into "absent", so the helpers below need a single null check and never
// see a JSON null.
const Protocol::RawJson* find(const Protocol::RawJson& object, std::string_view name) {
    const auto* value = object.Find(name);
    return value == nullptr || value->IsNull() ? nullptr : value;
}

// A null fails here too, which is why ReadList turns null elements into nothing before it calls a
// reader.
void requireObject(const Protocol::RawJson& value, const std::string& path) {
    if (!value.IsObject()) {
        ToolParamRecords::WrongType(path, "\"object\"");
    }
}

// With path `rules[0]` and name `urlPattern`, a number in that place is reported as
// `rules[0].urlPattern`. An empty string is a present value and is returned as such.
std::optional<std::string> readString(const Protocol::RawJson& object, std::string_view name, const std::string& path) {
    const auto* value = find(object, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->IsString()) {
        ToolParamRecords::WrongType(path + "." + std::string(name), "\"string\"");
    }
    return value->AsString();
}

std::optional<double> readNumber(const Protocol::RawJson& object, std::string_view name, const std::string& path) {
    const auto* value = find(object, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    double parsed = 0;
    if (value->IsNumber()) {
        const auto& lexeme = value->Lexeme();
        const auto [stop, error] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), parsed);
        // The whole lexeme must be consumed and the result must be finite. A number too large for
        // a double, such as 1e999, is valid JSON but makes from_chars report a range error, so it
        // falls through to WrongType.
        if (error == std::errc() && stop == lexeme.data() + lexeme.size() && std::isfinite(parsed)) {
            return parsed;
        }
    }
    ToolParamRecords::WrongType(path + "." + std::string(name), "[\"number\",\"null\"]");
}

std::optional<std::int64_t> readInt(const Protocol::RawJson& object, std::string_view name, const std::string& path) {
    const auto* value = find(object, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // This check must come before the conversion: it is the reason the from_chars result below is
    // used without looking at its error code.
    if (!value->IsNumber() || !ToolArguments::IsInt64Lexeme(value->Lexeme())) {
        ToolParamRecords::WrongType(path + "." + std::string(name), "[\"integer\",\"null\"]");
    }
    std::int64_t parsed = 0;
    const auto& lexeme = value->Lexeme();
    std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), parsed);
    return parsed;
}

std::optional<bool> readBool(const Protocol::RawJson& object, std::string_view name, const std::string& path) {
    const auto* value = find(object, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->IsBool()) {
        ToolParamRecords::WrongType(path + "." + std::string(name), "[\"boolean\",\"null\"]");
    }
    return value->AsBool();
}

} // namespace

// `typeJson` goes into the text as it stands, so callers pass it with its JSON quotes and
// brackets. A bad status gives: argument 'rules[0].status' must be of type ["integer","null"].
void ToolParamRecords::WrongType(const std::string& path, const std::string& typeJson) {
    throw ToolArguments::Invalid("argument '" + path + "' must be of type " + typeJson);
}

// The schema types come from the generated table, while the readers below spell the member names
// by hand; a member renamed in one place must be renamed in the other, or it reads as absent.
ParamType ToolParamRecords::Geolocation() { return Generated::GeolocationParam(); }

ParamType ToolParamRecords::Header() { return Generated::HeaderParam(); }

ParamType ToolParamRecords::Rule() { return Generated::RuleParam(); }

ParamType ToolParamRecords::Element() { return Generated::ElementParam(); }

ParamType ToolParamRecords::FormField() { return Generated::FormFieldParam(); }

ParamType ToolParamRecords::UploadUrl() { return Generated::UploadUrlParam(); }

ParamType ToolParamRecords::NetworkConditions() { return Generated::NetworkConditionsParam(); }

// Braced initializers run left to right, so with several bad members the first in this order is
// the one reported.
GeolocationArg ToolParamRecords::ReadGeolocation(const Protocol::RawJson& value, const std::string& path) {
    requireObject(value, path);
    return GeolocationArg{readNumber(value, "latitude", path), readNumber(value, "longitude", path),
                          readNumber(value, "accuracy", path)};
}

HeaderArg ToolParamRecords::ReadHeader(const Protocol::RawJson& value, const std::string& path) {
    requireObject(value, path);
    return HeaderArg{readString(value, "name", path), readString(value, "value", path)};
}

RuleArg ToolParamRecords::ReadRule(const Protocol::RawJson& value, const std::string& path) {
    requireObject(value, path);
    RuleArg rule;
    rule.UrlPattern = readString(value, "urlPattern", path);
    rule.Action = readString(value, "action", path);
    // Absent or null headers leave the field empty, whereas an empty array gives a present, empty
    // list. Element paths continue the rule's path: the second header of `rules[2]` is
    // `rules[2].headers[1]`.
    if (const auto* headers = find(value, "headers")) {
        rule.Headers = ReadList<HeaderArg>(*headers, path + ".headers", &ReadHeader);
    }
    rule.Status = readInt(value, "status", path);
    rule.Body = readString(value, "body", path);
    rule.BodyBase64 = readString(value, "bodyBase64", path);
    return rule;
}

WaitElement ToolParamRecords::ReadElement(const Protocol::RawJson& value, const std::string& path) {
    requireObject(value, path);
    return WaitElement{readString(value, "role", path), readString(value, "name", path)};
}

// The wire record takes plain text, so a missing ref and an empty one can no longer be told apart
// after this.
Protocol::FormField ToolParamRecords::ReadFormField(const Protocol::RawJson& value, const std::string& path) {
    requireObject(value, path);
    Protocol::FormField field;
    field.Ref = readString(value, "ref", path).value_or("");
    field.Value = readString(value, "value", path).value_or("");
    return field;
}

// Only the URL falls back to empty text; name and MIME type stay optional, so leaving them out
// remains visible.
Protocol::UploadUrl ToolParamRecords::ReadUploadUrl(const Protocol::RawJson& value, const std::string& path) {
    requireObject(value, path);
    Protocol::UploadUrl url;
    url.Url = readString(value, "url", path).value_or("");
    url.Name = readString(value, "name", path);
    url.MimeType = readString(value, "mimeType", path);
    return url;
}

// Each condition left out stays empty, which keeps `offline` absent distinct from `offline` false.
Protocol::NetworkConditions ToolParamRecords::ReadNetworkConditions(const Protocol::RawJson& value,
                                                                    const std::string& path) {
    requireObject(value, path);
    Protocol::NetworkConditions conditions;
    conditions.Offline = readBool(value, "offline", path);
    conditions.LatencyMs = readInt(value, "latencyMs", path);
    conditions.DownloadKbps = readInt(value, "downloadKbps", path);
    conditions.UploadKbps = readInt(value, "uploadKbps", path);
    return conditions;
}

} // namespace Tovra::Bridge::Mcp
