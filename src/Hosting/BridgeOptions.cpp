/*
 * Places the default data folder in "Tovra" under the user's roaming application data.
 */
#include "Hosting/BridgeOptions.hpp"

namespace Tovra::Bridge::Hosting {

std::filesystem::path BridgeOptions::DefaultDataDir(const Platform::EnvironmentReader& environment) {
    return Platform::KnownFolders::roamingAppData(environment) / "Tovra";
}

} // namespace Tovra::Bridge::Hosting
