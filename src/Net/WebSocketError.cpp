/*
 * Gives the layer's own failures a Boost.System category, so they travel in the same error_code as
 * socket and TLS errors and still print readable text.
 */
#include "Net/WebSocketError.hpp"

#include <string>

namespace Tovra::Bridge::Net {

namespace {

class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "websocket"; }

    std::string message(int value) const override {
        // There is no default label, so a compiler can warn about an enumerator without a text; a
        // value outside the enum, such as 0, reaches the return after the switch.
        switch (static_cast<WebSocketError>(value)) {
        case WebSocketError::Closed:
            return "the WebSocket close frame was already sent or received";
        case WebSocketError::Aborted:
            return "the WebSocket connection was aborted";
        case WebSocketError::Failed:
            return "the WebSocket peer broke the framing rules";
        case WebSocketError::NotUpgrade:
            return "not a WebSocket upgrade request";
        case WebSocketError::BadUrl:
            return "not a ws:// or wss:// URL";
        case WebSocketError::BadHeader:
            return "bad extra request header";
        case WebSocketError::UpgradeRefused:
            return "the server refused the WebSocket upgrade";
        case WebSocketError::BadUpgradeResponse:
            return "the server's WebSocket upgrade answer is not valid";
        }
        return "unknown WebSocket error";
    }
};

} // namespace

// Hands out one static object because such categories compare by address: codes from two instances
// would differ even with equal values.
const boost::system::error_category& WebSocketCategory() noexcept {
    static const Category category;
    return category;
}

} // namespace Tovra::Bridge::Net
