/*
 * Turns tool answers into compact JSON strings. Each Write opens its own JsonWriter, emits members
 * in a fixed order and takes the finished text; wire records nested inside are delegated to the
 * protocol's record writers, so their form stays the same as on the wire. Optional members are
 * left out when empty instead of being written as null. Browser replies take another road: they
 * are serialized whole, parsed back and copied without their envelope members.
 */
#include "Mcp/McpJson.hpp"

#include <stdexcept>

#include "Protocol/RawJson.hpp"
#include "Protocol/JsonWriter.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Protocol::JsonWriter;

// Writes a complete array, so the caller must have written the key already. An empty list gives
// [].
template <class T>
void writeList(JsonWriter& writer, const std::vector<T>& items) {
    writer.BeginArray();
    for (const auto& item : items) {
        Protocol::RecordInfo<T>::Write(writer, item);
    }
    writer.EndArray();
}

// Shared by the single-recording answer and the recording list, so both give a recording the same
// members. It writes a whole object, braces included.
void writeSummary(JsonWriter& w, const RecordingSummary& value) {
    w.BeginObject();
    w.Key("recordingId");
    w.String(value.RecordingId);
    w.Key("name");
    w.String(value.Name);
    w.Key("createdAt");
    w.Int(value.CreatedAt);
    w.Key("steps");
    w.Int(value.Steps);
    w.Key("startUrl");
    w.String(value.StartUrl);
    w.Key("inputs");
    w.BeginArray();
    for (const auto& input : value.Inputs) {
        w.String(input);
    }
    w.EndArray();
    w.EndObject();
}

} // namespace

std::string McpJson::Write(const BrowserListAnswer& value) {
    JsonWriter w;
    w.BeginObject();
    w.Key("browsers");
    writeList(w, value.Browsers);
    w.EndObject();
    return w.Take();
}

std::string McpJson::Write(const PageListAnswer& value) {
    JsonWriter w;
    w.BeginObject();
    w.Key("pages");
    w.BeginArray();
    for (const auto& listed : value.Pages) {
        w.BeginObject();
        // Writes the page's members into the object already open, so "owner" becomes their sibling
        // and not a wrapper around the page.
        Protocol::WriteMembers(w, listed.Page);
        // Without an owner the member is absent; any owner but You reads "other", which tells the
        // caller nothing about who it is.
        if (listed.Owner) {
            w.Key("owner");
            w.String(*listed.Owner == PageOwner::You ? "you" : "other");
        }
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return w.Take();
}

std::string McpJson::Write(const FillFormAnswer& value) {
    JsonWriter w;
    w.BeginObject();
    w.Key("pageChanged");
    // Constant in this answer: "pageChanged" is false and "newPageIds" is [] whatever the fields
    // hold.
    w.Bool(false);
    w.Key("newPageIds");
    w.BeginArray();
    w.EndArray();
    w.Key("fields");
    w.BeginArray();
    for (const auto& filled : value.Fields) {
        w.BeginObject();
        Protocol::WriteMembers(w, filled.Field);
        // Present only for a field that carries a range record; it sits beside the field's own
        // members.
        if (filled.OutOfRange) {
            w.Key("outOfRange");
            Protocol::WriteRecord(w, *filled.OutOfRange);
        }
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return w.Take();
}

std::string McpJson::Write(const TextAnswer& value) {
    JsonWriter w;
    w.BeginObject();
    w.Key("text");
    w.String(value.Text);
    w.Key("truncated");
    w.Bool(value.Truncated);
    w.EndObject();
    return w.Take();
}

std::string McpJson::Write(const FindAnswer& value) {
    JsonWriter w;
    w.BeginObject();
    w.Key("snapshotId");
    w.String(value.SnapshotId);
    w.Key("url");
    w.String(value.Url);
    w.Key("title");
    w.String(value.Title);
    w.Key("matched");
    w.Int(value.Matched);
    w.Key("total");
    w.Int(value.Total);
    w.Key("more");
    w.Bool(value.More);
    w.Key("framesNotRead");
    w.Int(value.FramesNotRead);
    w.EndObject();
    return w.Take();
}

std::string McpJson::Write(const ScreenshotSize& value) {
    JsonWriter w;
    w.BeginObject();
    w.Key("width");
    w.Int(value.Width);
    w.Key("height");
    w.Int(value.Height);
    w.Key("truncated");
    w.Bool(value.Truncated);
    // Width and height are tested separately, so one CSS size can appear without the other.
    if (value.CssWidth) {
        w.Key("cssWidth");
        w.Int(*value.CssWidth);
    }
    if (value.CssHeight) {
        w.Key("cssHeight");
        w.Int(*value.CssHeight);
    }
    w.EndObject();
    return w.Take();
}

std::string McpJson::Write(const RecordingSummary& value) {
    JsonWriter w;
    writeSummary(w, value);
    return w.Take();
}

std::string McpJson::Write(const RecordingListAnswer& value) {
    JsonWriter w;
    w.BeginObject();
    w.Key("recordings");
    w.BeginArray();
    for (const auto& summary : value.Recordings) {
        writeSummary(w, summary);
    }
    w.EndArray();
    w.EndObject();
    return w.Take();
}

std::string McpJson::Write(const ReplayAnswer& value) {
    JsonWriter w;
    w.BeginObject();
    w.Key("status");
    w.String(value.Status);
    w.Key("step");
    w.Int(value.Step);
    w.Key("steps");
    w.Int(value.Steps);
    // "reason" and "code" are independent: either, both or neither may follow the step counts.
    if (value.Reason) {
        w.Key("reason");
        w.String(*value.Reason);
    }
    if (value.Code) {
        w.Key("code");
        w.String(*value.Code);
    }
    w.EndObject();
    return w.Take();
}

std::string McpJson::Write(const Protocol::TovraError& value) {
    return Protocol::RecordInfo<Protocol::TovraError>::Write(value);
}

// Works on the JSON text so that one loop serves each reply type the variant can hold. For example
// {"type":"X","requestId":"r","url":"u"} becomes {"url":"u"}.
std::string McpJson::WriteReply(const Protocol::IMessage& reply) {
    const auto full = std::visit(
        [](const auto& record) { return Protocol::RecordInfo<std::decay_t<decltype(record)>>::Write(record); }, reply);
    // Our own writer's output: it always reads back.
    const auto parsed = Protocol::RawJson::Parse(full);
    // Members() below needs an object; anything else is a programming error, hence logic_error and
    // not a tool answer.
    if (!parsed || !parsed->IsObject()) {
        throw std::logic_error("a reply record did not write as one JSON object");
    }
    JsonWriter w;
    w.BeginObject();
    for (const auto& member : parsed->Members()) {
        // Only top-level names are compared; a "type" inside a nested value is written out
        // unchanged.
        if (member.Name == "type" || member.Name == "requestId") {
            continue;
        }
        w.Key(member.Name);
        member.Value.Write(w);
    }
    w.EndObject();
    return w.Take();
}

} // namespace Tovra::Bridge::Mcp
