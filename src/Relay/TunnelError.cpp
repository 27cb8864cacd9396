/*
 * Gives the tunnel's error values a Boost error category, so that they travel as ordinary error
 * codes with readable messages.
 */
#include "Relay/TunnelError.hpp"

#include <string>

namespace Tovra::Bridge::Relay {

namespace {

class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "relay tunnel"; }

    std::string message(int value) const override {
        switch (static_cast<TunnelError>(value)) {
        case TunnelError::ConnectionLost:
            return "the relay tunnel connection closed prematurely";
        case TunnelError::SendQueueFull:
            return "the relay tunnel's peer fell too far behind";
        }
        return "unknown relay tunnel error";
    }
};

} // namespace

const boost::system::error_category& TunnelCategory() noexcept {
    // Error codes keep a pointer to their category, so one static instance serves them all.
    static const Category category;
    return category;
}

} // namespace Tovra::Bridge::Relay
