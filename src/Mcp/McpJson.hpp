#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Mcp/McpAnswers.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Tovra/Bridge/Protocol/Enums.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"
#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Mcp {

// The JSON of tool answers: the protocol writer's compact form and escaping (non-ASCII text stays
// literal, the protocol's special code points are escaped), wire records in their wire form.
class McpJson {
public:
    static std::string Write(const BrowserListAnswer& value);
    static std::string Write(const PageListAnswer& value);
    static std::string Write(const FillFormAnswer& value);
    static std::string Write(const TextAnswer& value);
    static std::string Write(const FindAnswer& value);
    static std::string Write(const ScreenshotSize& value);
    static std::string Write(const RecordingSummary& value);
    static std::string Write(const RecordingListAnswer& value);
    static std::string Write(const ReplayAnswer& value);
    static std::string Write(const Protocol::TovraError& value);

    // Any wire record in its wire form (a message with its "type" member).
    template <class T>
    requires requires(Protocol::JsonWriter& w, const T& v) { Protocol::WriteRecord(w, v); }
    static std::string Write(const T& value) { return Protocol::RecordInfo<T>::Write(value); }

    // A browser reply as a tool answer: its JSON object less "type" and "requestId", the other
    // members in the reply's order.
    static std::string WriteReply(const Protocol::IMessage& reply);

    // The enum value whose wire string is exactly `wire` (letter case counts), or nothing.
    template <class E>
    static std::optional<E> ReadEnum(std::string_view wire) {
        return Protocol::EnumTraits<E>::Converter::FromWire(wire);
    }
};

} // namespace Tovra::Bridge::Mcp
