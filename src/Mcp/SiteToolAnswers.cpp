/*
 * Builds JSON answers from what a page reported about its tools. List writes the declared tools,
 * while Call turns the output text into a JSON value and leaves the writing to Shape. Page text is
 * parsed completely before any of it reaches the writer, so a bad schema or output cannot break
 * the surrounding answer.
 */
#include "Mcp/SiteToolAnswers.hpp"

#include <stdexcept>

#include "Mcp/TovraScriptUploadTools.hpp"
#include "Protocol/JsonWriter.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

std::string_view statusText(Protocol::SiteToolStatus status) {
    switch (status) {
    case Protocol::SiteToolStatus::Completed:
        return "completed";
    case Protocol::SiteToolStatus::Error:
        return "error";
    case Protocol::SiteToolStatus::Canceled:
        return "canceled";
    }
    // Reached only by a value outside the enumerators above.
    throw std::logic_error("unknown site tool status " + std::to_string(static_cast<int>(status)));
}

// An absent flag leaves out the member, while false is written, so the two stay distinct.
void optionalBool(Protocol::JsonWriter& writer, std::string_view name, const std::optional<bool>& value) {
    if (value) {
        writer.Key(name);
        writer.Bool(*value);
    }
}

} // namespace

std::optional<Protocol::RawJson> SiteToolAnswers::Schema(std::string_view text) {
    auto parsed = TovraScriptUploadTools::ParseValue(text, MaxSchemaDepth);
    if (!parsed || !parsed->IsObject()) {
        return std::nullopt;
    }
    return parsed;
}

std::string SiteToolAnswers::List(const Protocol::SiteToolsResult& reply) {
    Protocol::JsonWriter writer;
    writer.BeginObject();
    writer.Key("tools");
    writer.BeginArray();
    for (const auto& tool : reply.Tools) {
        writer.BeginObject();
        writer.Key("name");
        writer.String(tool.Name);
        writer.Key("description");
        writer.String(tool.Description);
        if (tool.InputSchemaJson) {
            // A refused schema costs the tool only this member. It is written inside three open
            // containers, against one for the output in Shape; the two depth limits differ by the
            // same two levels.
            if (const auto schema = Schema(*tool.InputSchemaJson)) {
                writer.Key("inputSchema");
                schema->Write(writer);
            }
        }
        optionalBool(writer, "readOnly", tool.ReadOnly);
        optionalBool(writer, "consequential", tool.Consequential);
        optionalBool(writer, "untrustedContent", tool.UntrustedContent);
        writer.EndObject();
    }
    writer.EndArray();
    if (reply.Truncated) {
        writer.Key("truncated");
        writer.Bool(true);
    }
    writer.EndObject();
    return writer.Take();
}

std::string SiteToolAnswers::Call(const Protocol::SiteToolResult& reply) {
    if (!reply.OutputJson) {
        return Shape(reply, nullptr, false);
    }
    auto output = TovraScriptUploadTools::ParseValue(*reply.OutputJson, MaxOutputDepth);
    // The output `{"a":1}` goes out as an object, while the bare word `hello` does not parse and
    // goes out as the string "hello".
    if (!output) {
        output = Protocol::RawJson::MakeString(*reply.OutputJson);
    }
    return Shape(reply, &*output, true);
}

std::string SiteToolAnswers::Shape(const Protocol::SiteToolResult& reply, const Protocol::RawJson* output,
                                   bool hasOutput) {
    Protocol::JsonWriter writer;
    writer.BeginObject();
    writer.Key("status");
    writer.String(statusText(reply.Status));
    if (hasOutput) {
        writer.Key("output");
        // With hasOutput set, a null pointer is written as JSON null; the pointer is only borrowed
        // for the call.
        if (output != nullptr) {
            output->Write(writer);
        } else {
            writer.Null();
        }
    }
    optionalBool(writer, "tooLarge", reply.TooLarge);
    if (reply.Message) {
        writer.Key("message");
        writer.String(*reply.Message);
    }
    writer.EndObject();
    return writer.Take();
}

} // namespace Tovra::Bridge::Mcp
