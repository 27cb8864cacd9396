#pragma once

#include <string>
#include <variant>

namespace Tovra::Bridge::Protocol {

// The outcome of reading one message of a channel: the message, a discriminator that
// the channel does not know, or a short reason why the text is not a valid message.
// The tag keeps the families of the three channels apart.
template <class TMessage, class Tag>
class BasicParseResult {
public:
    struct Ok {
        TMessage Message;
        bool operator==(const Ok&) const = default;
    };
    struct Unknown {
        std::string Type;
        bool operator==(const Unknown&) const = default;
    };
    struct Invalid {
        std::string Reason;
        bool operator==(const Invalid&) const = default;
    };

    BasicParseResult(Ok ok) : value_(std::move(ok)) {}
    BasicParseResult(Unknown unknown) : value_(std::move(unknown)) {}
    BasicParseResult(Invalid invalid) : value_(std::move(invalid)) {}

    const std::variant<Ok, Unknown, Invalid>& Value() const noexcept { return value_; }
    const Ok* AsOk() const noexcept { return std::get_if<Ok>(&value_); }
    const Unknown* AsUnknown() const noexcept { return std::get_if<Unknown>(&value_); }
    const Invalid* AsInvalid() const noexcept { return std::get_if<Invalid>(&value_); }

    bool operator==(const BasicParseResult&) const = default;

private:
    std::variant<Ok, Unknown, Invalid> value_;
};

} // namespace Tovra::Bridge::Protocol
