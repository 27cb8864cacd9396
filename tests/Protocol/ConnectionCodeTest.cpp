/*
 * Tables of link texts are run through ConnectionCode::TryParse, which yields a code with relay
 * URL, relay id and pair code, or nullopt. Accepted rows state the normalised URL they must give;
 * refused rows carry a label for the rule they break. The remaining tests check what a parsed
 * value offers: equality and hashing over the normalised parts, a text form without the pair code,
 * and the extension id. The rows share R and P, so both must stay valid and begin with A for the
 * rows that cut or escape the first character.
 */
#include "Protocol/ConnectionCode.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace Tovra::Bridge::Protocol {
namespace {

// 22 characters covering both letter cases, digits, '-' and '_'. The length matters: refused rows
// cut it to 21 and stretch it to 23.
const std::string R = "AbCdEfGhIjKlMnOpQr-_09";     // a relay id
// 26 characters, in the upper-case form without hyphens that PairCode() returns. The spelling
// abcd-efgh-ijkl-mnop-qrst-uvwx-27 normalises to this text.
const std::string P = "ABCDEFGHIJKLMNOPQRSTUVWX27"; // a normalised pair code

// relayUrl is the expected output, not a copy of the host in text: scheme, letter case, default
// port and IPv6 spelling are normalised. Relay id and pair code need no field because the rows
// share R and P.
struct Accepted {
    std::string text;
    bool allowWeb;
    std::string relayUrl;
};

TEST(ConnectionCodeTest, AcceptedForms) {
    // The scheme decides the WebSocket scheme and the default port: tovra-relay and https give wss
    // with 443 dropped, tovra-relay+ws and http give ws with 80 dropped. So :80 stays on a wss
    // URL. Ports count as numbers, which is why :0443 vanishes like :443, and an empty port is
    // treated as absent.
    const std::vector<Accepted> cases = {
        {"tovra-relay://relay.example.com/" + R + "#" + P, false, "wss://relay.example.com"},
        {"TOVRA-RELAY://Relay.Example.COM/" + R + "#" + P, false, "wss://relay.example.com"},
        {"Tovra-Relay+WS://localhost/" + R + "#" + P, false, "ws://localhost"},
        // White space around the link, ASCII and Unicode, is ignored.
        {" \t\r\n tovra-relay://relay.example.com/" + R + "#" + P + " \n", false, "wss://relay.example.com"},
        {"\xC2\xA0\xE3\x80\x80tovra-relay://relay.example.com/" + R + "#" + P + "\xE2\x80\xA8\xC2\xA0", false,
         "wss://relay.example.com"},
        // The scheme's default port is dropped, any other kept.
        {"tovra-relay://relay.example.com:443/" + R + "#" + P, false, "wss://relay.example.com"},
        {"tovra-relay://relay.example.com:0443/" + R + "#" + P, false, "wss://relay.example.com"},
        {"tovra-relay://relay.example.com:8443/" + R + "#" + P, false, "wss://relay.example.com:8443"},
        {"tovra-relay://relay.example.com:80/" + R + "#" + P, false, "wss://relay.example.com:80"},
        {"tovra-relay://relay.example.com:/" + R + "#" + P, false, "wss://relay.example.com"},
        {"tovra-relay://203.0.113.9/" + R + "#" + P, false, "wss://203.0.113.9"},
        {"tovra-relay://[2001:DB8:0:0::1]/" + R + "#" + P, false, "wss://[2001:db8::1]"},
        // Loopback hosts for the unencrypted rows.
        {"tovra-relay+ws://localhost:80/" + R + "#" + P, false, "ws://localhost"},
        {"tovra-relay+ws://LOCALHOST:8080/" + R + "#" + P, false, "ws://localhost:8080"},
        {"tovra-relay+ws://127.0.0.1:8080/" + R + "#" + P, false, "ws://127.0.0.1:8080"},
        {"tovra-relay+ws://127.254.1.2/" + R + "#" + P, false, "ws://127.254.1.2"},
        {"tovra-relay+ws://[::1]:9000/" + R + "#" + P, false, "ws://[::1]:9000"},
        {"tovra-relay+ws://[0:0:0:0:0:0:0:1]/" + R + "#" + P, false, "ws://[::1]"},
        // Web forms, only when allowed.
        {"https://relay.example.com/c/" + R + "#" + P, true, "wss://relay.example.com"},
        {"HTTPS://relay.example.com:443/c/" + R + "#" + P, true, "wss://relay.example.com"},
        {"http://localhost:8080/c/" + R + "#" + P, true, "ws://localhost:8080"},
        {"http://127.0.0.1/c/" + R + "#" + P, true, "ws://127.0.0.1"},
        {"http://[::1]/c/" + R + "#" + P, true, "ws://[::1]"},
        // The code as the user may write it.
        {"tovra-relay://relay.example.com/" + R + "#abcd-efgh-ijkl-mnop-qrst-uvwx-27", false,
         "wss://relay.example.com"},
        {"tovra-relay://relay.example.com/" + R + "#--ABCDEFGHIJKLMNOPQRSTUVWX27--", false, "wss://relay.example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto code = ConnectionCode::TryParse(c.text, c.allowWeb);
        // The lines below dereference the optional, so a failed parse ends the test here; the
        // trace names the row.
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(code->RelayUrl(), c.relayUrl);
        EXPECT_EQ(code->RelayId(), R);
        EXPECT_EQ(code->PairCode(), P);
        // Allowing web links may add forms but not change others: a text accepted without the flag
        // has to give an equal code with it. The web rows are skipped because they already ran
        // with the flag.
        if (!c.allowWeb) {
            EXPECT_EQ(ConnectionCode::TryParse(c.text, true), code);
        }
    }
}

// TryParse gives no reason, so why is a label for the failure output and is not compared. A new
// text should break a single rule, or the row will not show which one refused it.
struct Refused {
    std::string text;
    bool allowWeb;
    const char* why;
};

// allowWeb is true except in the two rows about web forms not being allowed, so it is the wider
// setting that has to refuse.
TEST(ConnectionCodeTest, RefusedForms) {
    const std::string host = "tovra-relay://relay.example.com/";
    const std::vector<Refused> cases = {
        {"", true, "empty"},
        {"   ", true, "only white space"},
        {"not a link", true, "not a URI"},
        {"//relay.example.com/" + R + "#" + P, true, "relative reference"},
        {"tovra-relay:" + R + "#" + P, true, "no authority"},
        {"tovra-relay:///" + R + "#" + P, true, "empty host"},
        // Pair code.
        {host + R, true, "no fragment"},
        {host + R + "#", true, "empty fragment"},
        {host + R + "#" + P.substr(1), true, "25-character code"},
        {host + R + "#" + P + "A", true, "27-character code"},
        {host + R + "#" + P.substr(1) + "0", true, "digit 0 in code"},
        {host + R + "#ABCD%20EFGHIJKLMNOPQRSTUVWX27", true, "escaped space in code"},
        {host + R + "#ABCD EFGHIJKLMNOPQRSTUVWX27", true, "raw space in code"},
        {host + R + "#%41BCDEFGHIJKLMNOPQRSTUVWX27", true, "escaped letter in code"},
        {host + R + "#" + P + "#", true, "second #"},
        // Relay id and path.
        {host + R.substr(1) + "#" + P, true, "21-character relay id"},
        {host + R + "A#" + P, true, "23-character relay id"},
        {host + R + "/#" + P, true, "trailing slash"},
        {host + R + "/x#" + P, true, "further segment"},
        {host + "x/" + R + "#" + P, true, "leading segment"},
        {host + "c/" + R + "#" + P, true, "web prefix on the relay scheme"},
        {host + "./" + R + "#" + P, true, "dot segment"},
        {host + "%41" + R.substr(1) + "#" + P, true, "escape in relay id"},
        {host + R.substr(1) + ".#" + P, true, "dot in relay id"},
        {"tovra-relay://relay.example.com" + R + "#" + P, true, "no path slash"},
        // Query and user information.
        {host + R + "?#" + P, true, "empty query"},
        {host + R + "?a=b#" + P, true, "query"},
        {"tovra-relay://user@relay.example.com/" + R + "#" + P, true, "user information"},
        {"tovra-relay://@relay.example.com/" + R + "#" + P, true, "empty user information"},
        // Schemes.
        {"wss://relay.example.com/" + R + "#" + P, true, "wss scheme"},
        {"ws://localhost/" + R + "#" + P, true, "ws scheme"},
        {"tovra-relay+wss://relay.example.com/" + R + "#" + P, true, "unknown scheme"},
        {"ftp://relay.example.com/c/" + R + "#" + P, true, "ftp scheme"},
        {"https://relay.example.com/c/" + R + "#" + P, false, "web form not allowed"},
        {"http://localhost/c/" + R + "#" + P, false, "web form not allowed"},
        {"https://relay.example.com/" + R + "#" + P, true, "web form without /c/"},
        {"https://relay.example.com/C/" + R + "#" + P, true, "prefix compared exactly"},
        // Hosts of the unencrypted rows must be loopback.
        {"tovra-relay+ws://relay.example.com/" + R + "#" + P, true, "remote name"},
        {"tovra-relay+ws://10.0.0.1/" + R + "#" + P, true, "remote address"},
        {"tovra-relay+ws://128.0.0.1/" + R + "#" + P, true, "outside 127/8"},
        {"tovra-relay+ws://[::2]/" + R + "#" + P, true, "remote IPv6"},
        {"tovra-relay+ws://[::ffff:127.0.0.1]/" + R + "#" + P, true, "mapped IPv4"},
        {"tovra-relay+ws://localhost.example.com/" + R + "#" + P, true, "name under localhost"},
        {"tovra-relay+ws://localhost./" + R + "#" + P, true, "localhost with dot"},
        {"tovra-relay+ws://127.1/" + R + "#" + P, true, "shorthand IPv4"},
        {"tovra-relay+ws://2130706433/" + R + "#" + P, true, "integer IPv4"},
        {"http://relay.example.com/c/" + R + "#" + P, true, "http to a remote host"},
        {"http://192.168.1.2:8080/c/" + R + "#" + P, true, "http to a LAN host"},
        // Hosts and ports we do not dial.
        {"tovra-relay://127.1/" + R + "#" + P, true, "shorthand IPv4"},
        {"tovra-relay://0x7f.0.0.1/" + R + "#" + P, true, "hexadecimal IPv4"},
        {"tovra-relay://127.0.0.01/" + R + "#" + P, true, "leading zero IPv4"},
        {"tovra-relay://ex%61mple.com/" + R + "#" + P, true, "escaped host"},
        {"tovra-relay://[v1.x]/" + R + "#" + P, true, "future IP literal"},
        {"tovra-relay://relay.example.com:65536/" + R + "#" + P, true, "port out of range"},
        {"tovra-relay://relay.example.com:99999/" + R + "#" + P, true, "port out of range"},
        // White space inside.
        {"tovra-relay://relay.example.com/ " + R + "#" + P, true, "inner space"},
        {"tovra-relay ://relay.example.com/" + R + "#" + P, true, "space in scheme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.text);
        // EXPECT lets the loop go on, so one wrongly accepted text does not hide the rows after
        // it.
        EXPECT_EQ(ConnectionCode::TryParse(c.text, c.allowWeb), std::nullopt);
    }
}

TEST(ConnectionCodeTest, CodesCompareByValueWhateverTheSpelling) {
    // a, b and web spell one code in three ways. otherId, otherCode and otherUrl each change one
    // part and keep it valid: R.substr(1) plus Z still has 22 characters.
    const auto a = ConnectionCode::TryParse("tovra-relay://relay.example.com:443/" + R + "#" + P, false);
    const auto b =
        ConnectionCode::TryParse("  TOVRA-RELAY://Relay.Example.com/" + R + "#abcd-efgh-ijkl-mnop-qrst-uvwx-27", false);
    const auto web = ConnectionCode::TryParse("https://relay.example.com/c/" + R + "#" + P, true);
    const auto otherId = ConnectionCode::TryParse("tovra-relay://relay.example.com/" + R.substr(1) + "Z#" + P, false);
    const auto otherCode =
        ConnectionCode::TryParse("tovra-relay://relay.example.com/" + R + "#" + P.substr(1) + "Z", false);
    const auto otherUrl = ConnectionCode::TryParse("tovra-relay://relay.example.com:8443/" + R + "#" + P, false);
    ASSERT_TRUE(a && b && web && otherId && otherCode && otherUrl);

    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, *web);
    EXPECT_NE(*a, *otherId);
    EXPECT_NE(*a, *otherCode);
    EXPECT_NE(*a, *otherUrl);

    const std::hash<ConnectionCode> hash;
    // Equal values must hash alike, or the set below could keep a and b as separate entries.
    EXPECT_EQ(hash(*a), hash(*b));
    // Six insertions leave four entries: a, b and web collapse into one, and each of the three
    // others stands alone.
    std::unordered_set<ConnectionCode> set{*a, *b, *web, *otherId, *otherCode, *otherUrl};
    EXPECT_EQ(set.size(), 4u);
}

TEST(ConnectionCodeTest, TextFormNamesUrlAndIdButNeverThePairCode) {
    const auto code = ConnectionCode::TryParse("tovra-relay+ws://127.0.0.1:9000/" + R + "#" + P, false);
    ASSERT_TRUE(code);
    // The pair code takes part in equality yet has no place in this text, so two unequal codes can
    // print the same.
    const std::string expected = "ConnectionCode { RelayUrl = ws://127.0.0.1:9000, RelayId = " + R + " }";
    EXPECT_EQ(code->ToString(), expected);
    std::ostringstream streamed;
    streamed << *code;
    EXPECT_EQ(streamed.str(), expected);
    // GoogleTest prints values in failure messages the same way, so this covers what a failed
    // comparison would show.
    EXPECT_EQ(::testing::PrintToString(*code), expected);
    // The optional adds its own text around the value, so the check looks for the absence of P and
    // not for an exact match.
    EXPECT_EQ(::testing::PrintToString(code).find(P), std::string::npos);
}

TEST(ConnectionCodeTest, ExtensionIdIsRelayPrefixAndId) {
    const auto code = ConnectionCode::TryParse("tovra-relay://relay.example.com/" + R + "#" + P, false);
    ASSERT_TRUE(code);
    // Prefix and relay id make up the whole text; host and pair code leave no trace in it.
    EXPECT_EQ(code->ExtensionId(), "relay:" + R);
}

} // namespace
} // namespace Tovra::Bridge::Protocol
