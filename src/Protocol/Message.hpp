#pragma once

// The channel groups of the wire records and what every member of a group offers.

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "Tovra/Bridge/Protocol/Messages.hpp"

namespace Tovra::Bridge::Protocol {

template <class T, class Group>
struct IsAlternativeOf : std::false_type {};
template <class T, class... Ts>
struct IsAlternativeOf<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

template <class T>
concept LinkMessage = IsAlternativeOf<T, IMessage::Variant>::value;
template <class T>
concept NativeMessage = IsAlternativeOf<T, INativeMessage::Variant>::value;
template <class T>
concept RelayMessage = IsAlternativeOf<T, IRelayMessage::Variant>::value;

// The discriminator of a message of any group.
template <class Group>
std::string_view TypeOf(const Group& message) {
    return std::visit([](const auto& m) -> std::string_view { return std::decay_t<decltype(m)>::Type; }, message);
}

std::string ToString(const IMessage& message);
std::string ToString(const INativeMessage& message);
std::string ToString(const IRelayMessage& message);

} // namespace Tovra::Bridge::Protocol
