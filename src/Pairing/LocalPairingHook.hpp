#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace Tovra::Bridge::Pairing {

// Told after a browser was paired locally (by a pair code or natively), with the extension id the
// browser was paired with before, if any: the relay targets drop what belonged to the browser (and
// to the relay of a pairing that was bound to one). An empty hook does nothing.
using LocalPairingHook =
    std::function<void(std::string_view browserId, std::optional<std::string_view> previousExtensionId)>;

} // namespace Tovra::Bridge::Pairing
