/*
 * Works out the default data folder and the address to dial for a relay; DialUri relies on
 * IsHostedRelayUrl, so the alias is redirected just like the hosted url.
 */
#include "Config/BridgeOptions.hpp"

#include "Protocol/RelayAddress.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace Tovra::Bridge::Config {

std::filesystem::path BridgeOptions::DefaultDataDir(const Platform::EnvironmentReader& environment) {
    return Platform::KnownFolders::RoamingAppData(environment) / "Tovra";
}

bool BridgeOptions::IsHostedRelayUrl(std::optional<std::string_view> url) const {
    // Two absent values match and a single absent one does not, so both are present when they are
    // dereferenced.
    if (HostedRelayUrl.has_value() == url.has_value() && (!url || *HostedRelayUrl == *url)) {
        return true;
    }
    if (!AliasHost || !url) {
        return false;
    }
    const auto alias = Protocol::RelayAddress::NormalizeUrl("wss://" + *AliasHost);
    return alias && *alias == *url;
}

boost::urls::url BridgeOptions::DialUri(std::string_view url) const {
    const std::string_view dial = HostedDialUrl && IsHostedRelayUrl(url) ? std::string_view(*HostedDialUrl) : url;
    return boost::urls::url(boost::urls::parse_absolute_uri(dial).value());
}

} // namespace Tovra::Bridge::Config
