/*
 * Splits a version text into version and build, and keeps the program's own result, parsed on the
 * first call of Current from a macro set at build time or, without it, from no text.
 */
#include "Config/BridgeVersion.hpp"

namespace Tovra::Bridge::Config {

BridgeVersion BridgeVersion::Parse(std::optional<std::string_view> embedded) {
    if (!embedded) return BridgeVersion{"0.0.0", std::nullopt};
    // The first "+" splits: "1.2+a+b" gives build "a+b".
    const auto plus = embedded->find('+');
    if (plus == std::string_view::npos) return BridgeVersion{std::string(*embedded), std::nullopt};
    const auto build = embedded->substr(plus + 1);
    return BridgeVersion{std::string(embedded->substr(0, plus)),
                         build.empty() ? std::nullopt : std::optional<std::string>(build)};
}

const BridgeVersion& BridgeVersion::Current() {
#ifdef TOVRA_VERSION
    static const BridgeVersion version = Parse(std::string_view(TOVRA_VERSION));
#else
    static const BridgeVersion version = Parse(std::nullopt);
#endif
    return version;
}

} // namespace Tovra::Bridge::Config
