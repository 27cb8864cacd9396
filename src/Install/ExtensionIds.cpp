// The extension ids are a build setting (TOVRA_EXTENSION_IDS in CMakeLists.txt); only this file
// sees them, so changing them recompiles nothing else.
#include "Install/NativeInstaller.hpp"

#ifndef TOVRA_EXTENSION_IDS
#error "TOVRA_EXTENSION_IDS must be defined by the build"
#endif

namespace Tovra::Bridge::Install {

const std::vector<std::string>& NativeInstaller::ExtensionIds() {
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> list;
        const std::string_view text = TOVRA_EXTENSION_IDS;
        for (std::size_t at = 0; at <= text.size();) {
            const std::size_t end = std::min(text.find(',', at), text.size());
            if (end > at) list.emplace_back(text.substr(at, end - at));
            at = end + 1;
        }
        return list;
    }();
    return ids;
}

} // namespace Tovra::Bridge::Install
