#pragma once

#include <cstdint>
#include <string>

namespace Tovra::Bridge::Relay {

enum class TunnelDeliveryKind { Partial = 0, Text = 1, Close = 2, Failed = 3 };

// What one received tunnel record yields.
struct TunnelDelivery {
    TunnelDeliveryKind Kind = TunnelDeliveryKind::Partial;
    std::string Text;        // the whole message as UTF-8 (Text only)
    int CloseCode = 0;       // the peer's close code (Close only)
    std::string CloseReason; // the peer's close reason (Close only)
    std::string Failure;     // why the tunnel failed (Failed only)

    bool operator==(const TunnelDelivery&) const = default;

    static TunnelDelivery MakePartial() { return {}; }
    static TunnelDelivery MakeText(std::string text) { return {TunnelDeliveryKind::Text, std::move(text), 0, {}, {}}; }
    static TunnelDelivery MakeClose(int code, std::string reason) {
        return {TunnelDeliveryKind::Close, {}, code, std::move(reason), {}};
    }
    static TunnelDelivery MakeFailed(std::string failure) {
        return {TunnelDeliveryKind::Failed, {}, 0, {}, std::move(failure)};
    }
};

} // namespace Tovra::Bridge::Relay
