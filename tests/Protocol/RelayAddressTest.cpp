/*
 * Checks the two entry points for relay addresses: one decides whether a text is a relay id, the
 * other turns a WebSocket URL into a single canonical origin or gives nothing. Accepted spellings
 * of one origin must come out identical, so that results can be compared as plain strings. The
 * refusal tables hold inputs that are close to valid or that a lenient URL parser might accept.
 */
#include "Protocol/RelayAddress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Tovra::Bridge::Protocol {
namespace {

TEST(RelayAddressTest, RelayIdIsExactly22Base64UrlCharacters) {
    EXPECT_TRUE(RelayAddress::IsRelayId("AbCdEfGhIjKlMnOpQr-_09"));
    EXPECT_TRUE(RelayAddress::IsRelayId(std::string(22, '_')));
    // No canonical-form test: the last character may carry any bits.
    EXPECT_TRUE(RelayAddress::IsRelayId(std::string(21, 'A') + "B"));

    for (const std::string& refused : {
             // The length is exact, so 21 and 23 characters both fail. Padding and the "+" and "/"
             // of ordinary base64 are refused, and a NUL as the 22nd byte counts as a wrong
             // character, not as the end of the text.
             std::string(), std::string(21, 'A'), std::string(23, 'A'), std::string(21, 'A') + "=",
             std::string(21, 'A') + "+", std::string(21, 'A') + "/", std::string(21, 'A') + ".",
             std::string(21, 'A') + " ", std::string(21, 'A') + std::string(1, '\0'),
             std::string(20, 'A') + "\xC3\x80", // 22 bytes, 21 characters
         }) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(RelayAddress::IsRelayId(refused));
    }
}

TEST(RelayAddressTest, NormalizeUrlGivesOneCanonicalOrigin) {
    // Scheme and host become lower case and a final slash goes. A port is dropped only if it is
    // the default of its own scheme: 443 goes from wss but stays with ws, and 80 the reverse.
    // Leading zeros don't change a port, and a dot at the end of a host name is kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"wss://Relay.Example.COM:443/", "wss://relay.example.com"},
        {"WSS://relay.example.com", "wss://relay.example.com"},
        {"wss://relay.example.com:8443", "wss://relay.example.com:8443"},
        {"wss://relay.example.com:80/", "wss://relay.example.com:80"},
        {"wss://relay.example.com:/", "wss://relay.example.com"},
        {"ws://127.0.0.1:8080/", "ws://127.0.0.1:8080"},
        {"ws://localhost:80", "ws://localhost"},
        {"ws://localhost:00080", "ws://localhost"},
        {"ws://localhost:0008080", "ws://localhost:8080"},
        {"ws://[::1]:443/", "ws://[::1]:443"},
        {"ws://[0:0:0:0:0:0:0:1]/", "ws://[::1]"},
        {"wss://[2001:DB8::A]:443", "wss://[2001:db8::a]"},
        {"wss://relay-1.example.com.", "wss://relay-1.example.com."},
        {"ws://localhost:65535", "ws://localhost:65535"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(RelayAddress::NormalizeUrl(text), expected);
    }
}

TEST(RelayAddressTest, NormalizeUrlRefusesAnythingButABareWebSocketOrigin) {
    for (std::string_view refused : {
             "",
             "relay.example.com",
             "//relay.example.com",
             "http://relay.example.com",
             "https://relay.example.com/",
             "tovra-relay://relay.example.com",
             "wss://relay.example.com/v1",
             "wss://relay.example.com//",
             "wss://relay.example.com/./",
             "wss://relay.example.com/?",
             "wss://relay.example.com/?a=b",
             "wss://relay.example.com/#",
             "wss://relay.example.com/#x",
             "wss://user@relay.example.com/",
             "wss://user:pw@relay.example.com/",
             "wss://@relay.example.com/",
             "wss://",
             "wss:///",
             "wss:relay.example.com",
             "wss://relay.example.com:65536",
             "wss://relay.example.com:4294967297",
             "wss://relay.example.com:-1",
             "wss://127.1",
             "wss://2130706433",
             "wss://0x7f000001",
             "wss://192.168.0.010",
             "wss://127.0.0.1.",
             "wss://ex%61mple.com",
             "wss://[v1.x]",
             "wss://relay example.com",
             " wss://relay.example.com",
         }) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(RelayAddress::NormalizeUrl(refused), std::nullopt);
    }
}

} // namespace
} // namespace Tovra::Bridge::Protocol
