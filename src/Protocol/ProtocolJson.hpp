#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "Protocol/JsonWriter.hpp"
#include "Protocol/Message.hpp"
#include "Protocol/ParseResult.hpp"

namespace Tovra::Bridge::Protocol {

struct LinkChannel;
struct NativeChannel;
struct RelayChannel;
using ParseResult = BasicParseResult<IMessage, LinkChannel>;
using NativeParseResult = BasicParseResult<INativeMessage, NativeChannel>;
using RelayParseResult = BasicParseResult<IRelayMessage, RelayChannel>;

std::string ToString(const ParseResult& result);
std::string ToString(const NativeParseResult& result);
std::string ToString(const RelayParseResult& result);

// The protocol's JSON settings. The MCP answers and the admin API write with copies of
// them, so every JSON text of the daemon escapes and orders members the same way.
struct JsonOptions {
    int MaxDepth = 64;
    JsonWriter::Style Style{};
};

// The reader and writer of one record type outside a channel: no discriminator, no null
// walk, no validation (callers that need validation run it). A JSON null reads as absent
// for an optional member and is an error for any other member.
template <class T>
struct RecordInfo {
    // Throws JsonError when the text is not one JSON object that binds to T.
    static T Read(std::string_view json);
    static std::string Write(const T& value, JsonWriter::Style style = {});
    static void Write(JsonWriter& writer, const T& value) { WriteRecord(writer, value); }
};

// The one place where protocol JSON becomes records and records become protocol JSON.
class ProtocolJson {
public:
    // The three readers never fail on bad input: every text is Ok, Unknown or Invalid.
    static ParseResult Parse(std::string_view text);
    static NativeParseResult ParseNative(std::string_view text);
    static RelayParseResult ParseRelay(std::string_view text);

    // Validate, then write compact JSON. A record that breaks its rules is refused with an
    // InvalidOperationError "refusing to send <TYPE>: <violation>" and nothing is written.
    static std::string Serialize(const IMessage& message);
    static std::string SerializeNative(const INativeMessage& message);
    template <LinkMessage T>
    static std::string Serialize(const T& message) {
        return SerializeChecked(T::Type, FirstViolation(message), [&](JsonWriter& w) { WriteRecord(w, message); });
    }
    template <NativeMessage T>
    static std::string SerializeNative(const T& message) {
        return SerializeChecked(T::Type, FirstViolation(message), [&](JsonWriter& w) { WriteRecord(w, message); });
    }

    // Reads one stored record: nothing when the text is not an object, holds a null, does
    // not bind or breaks a rule.
    template <class T>
    static std::optional<T> ParseValue(std::string_view utf8) {
        std::optional<T> out;
        if (!ParseValueInto(utf8, [&](const boost::json::object& object) {
                T value{};
                ReadRecord(object, value);
                if (!FirstViolation(value)) out = std::move(value);
            }))
            return std::nullopt;
        return out;
    }

    template <class T>
    static RecordInfo<T> Info() {
        return {};
    }

    static const JsonOptions& Options();

    // Reads the root object of a text under the protocol's settings; throws JsonError.
    static void ReadRootObject(std::string_view json, const std::function<void(const boost::json::object&)>& bind);

private:
    static std::string SerializeChecked(std::string_view type, const std::optional<std::string>& violation,
                                        const std::function<void(JsonWriter&)>& write);
    static bool ParseValueInto(std::string_view utf8, const std::function<void(const boost::json::object&)>& bind);
};

template <class T>
T RecordInfo<T>::Read(std::string_view json) {
    T value{};
    ProtocolJson::ReadRootObject(json, [&](const boost::json::object& object) { ReadRecord(object, value); });
    return value;
}

template <class T>
std::string RecordInfo<T>::Write(const T& value, JsonWriter::Style style) {
    JsonWriter writer(style);
    WriteRecord(writer, value);
    return writer.Take();
}

} // namespace Tovra::Bridge::Protocol
