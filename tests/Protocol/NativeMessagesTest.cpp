/*
 * Checks the native messages in both directions through ProtocolJson and ProtocolValidation.
 * Reading must return the message or a reason for refusing it, writing must give back the same
 * bytes, and a message that breaks a rule must not be written at all. The rows also pin which
 * violation is reported when several members are bad, because FirstViolation stops at the first
 * one.
 */
#include <gtest/gtest.h>

#include "Protocol/JsonError.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Protocol/ProtocolValidation.hpp"
#include "support/ProtocolTestSupport.hpp"

#include <string>

namespace Tovra::Bridge::Protocol {
namespace {

using Testing::kBridgeId;
using Testing::kBytes32Pattern;

// 43 characters, the length of 32 bytes in unpadded base64url. That makes 258 bits for 256, so the
// last character has two spare low bits; they are zero in A here and in the g that ends kToken.
const std::string kSecret = std::string(42, 'S') + "A";
const std::string kToken = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDg";
const std::string kMcpUrl = "http://127.0.0.1:47822/mcp";
// The alternatives admit the ports 1 to 65535 without leading zeros: 6553[0-5] covers the top six,
// and the last branch covers 1 to 9999. The text is compared with the one in the error message, so
// it must match the validator's pattern character for character, not just in meaning.
const std::string kMcpUrlPattern =
    R"(^http://127\.0\.0\.1:(6553[0-5]|655[0-2][0-9]|65[0-4][0-9]{2}|6[0-4][0-9]{3}|[1-5][0-9]{4}|[1-9][0-9]{0,3})/mcp\z)";

TEST(NativeMessages, RoundTripByteForByte) {
    // The members stand in the order in which the writer puts them, with type last. A text with
    // the same content in another order would be read but would not come back byte for byte.
    const std::string texts[] = {
        R"({"protocolVersion":19,"browserInstanceId":"edge7-abcdefgh","cause":"badProof","type":"NATIVE_SETUP"})",
        R"({"protocolVersion":1,"type":"NATIVE_START"})",
        R"({"pairingSecret":")" + kSecret + R"(","bridgeId":")" + kBridgeId + R"(","mcpUrl":")" + kMcpUrl +
            R"(","mcpToken":")" + kToken + R"(","type":"NATIVE_PAIRED"})",
        R"({"type":"NATIVE_STARTED"})",
        // A host-made error carries exactly code, message and recoverable.
        R"({"error":{"code":"PROTOCOL_MISMATCH","message":"expected NATIVE_SETUP or NATIVE_START, protocol version 1..19","recoverable":false},"reason":"protocol","type":"NATIVE_ERROR"})",
        // An error passed on from the daemon travels with its optional members.
        R"({"error":{"code":"QUOTA_EXCEEDED","message":"too many pairings","recoverable":true,"suggestedAction":"retry","actionDispatched":false},"reason":"daemonOtherDataDir","type":"NATIVE_ERROR"})",
    };
    for (const auto& text : texts) {
        const auto r = ProtocolJson::ParseNative(text);
        // ASSERT ends the test here, because the next line dereferences the result.
        ASSERT_NE(r.AsOk(), nullptr) << text << " -> " << ToString(r);
        EXPECT_EQ(ProtocolJson::SerializeNative(r.AsOk()->Message), text);
    }
    const NativeError hostMade{
        TovraError{ErrorCode::ProtocolMismatch, "expected NATIVE_SETUP or NATIVE_START, protocol version 1..19", false},
        NativeErrorReason::Protocol};
    // Compares a record built in code with the parsed one. The index refers to the host-made error
    // in the list above, so a text inserted before it shifts the target.
    EXPECT_EQ(ProtocolJson::SerializeNative(hostMade), texts[4]);
}

TEST(NativeMessages, ReadingOutcomes) {
    struct Row {
        std::string Text;
        std::string Expect; // "ok", "invalid" (any reason) or "invalid:<reason>"
    };
    // The integer in the refused version row is -2^53, one below the smallest safe integer -(2^53
    // - 1). Version 0 and version 20 pass because only the safe range is checked here. Unknown
    // members, missing members and enumeration names in the wrong case count as invalid without a
    // pinned reason.
    const Row rows[] = {
        // Versions outside 1..19 are the host's to refuse, not the reader's.
        {R"({"type":"NATIVE_START","protocolVersion":0})", "ok"},
        {R"({"type":"NATIVE_START","protocolVersion":20})", "ok"},
        {R"({"type":"NATIVE_START","protocolVersion":-9007199254740992})",
         "invalid:protocolVersion outside the safe integer range"},
        {R"({"type":"NATIVE_START","protocolVersion":1,"cause":"user"})", "invalid"},
        {R"({"type":"NATIVE_START"})", "invalid"},
        {R"({"type":"NATIVE_STARTED","protocolVersion":1})", "invalid"},
        {R"({"type":"NATIVE_SETUP","protocolVersion":1,"browserInstanceId":"a-abcdefgh","cause":"BadProof"})",
         "invalid"},
        {R"({"type":"NATIVE_SETUP","protocolVersion":1,"browserInstanceId":"a-abcdefgh","cause":"user"})", "ok"},
        {R"({"type":"NATIVE_SETUP","protocolVersion":1,"browserInstanceId":"A-abcdefgh","cause":"user"})",
         R"(invalid:browserInstanceId does not match ^[a-z0-9]+-[a-z2-7]{8}\z)"},
        {R"({"type":"NATIVE_SETUP","protocolVersion":1,"browserInstanceId":"a-abcdefgh"})", "invalid"},
        {R"({"type":"NATIVE_ERROR","reason":"timeout"})", "invalid"},
        {R"({"type":"NATIVE_ERROR","error":{"code":"INTERNAL_ERROR","message":"m","recoverable":true},"reason":"Timeout"})",
         "invalid"},
        {R"({"type":"NATIVE_ERROR","error":{"code":"INTERNAL_ERROR","message":"m","recoverable":true,"dialog":null},"reason":"timeout"})",
         "invalid:null is not allowed"},
        {R"({"type":"NATIVE_ERROR","error":{"code":"INTERNAL_ERROR","message":"m","recoverable":true,"x":1},"reason":"timeout"})",
         "invalid"},
        // The nested error's violation is reported without the member's name.
        {R"({"type":"NATIVE_ERROR","error":{"code":"INTERNAL_ERROR","message":"m","recoverable":true,"suggestedAction":")" +
             std::string(65, 's') + R"("},"reason":"timeout"})",
         "invalid:suggestedAction longer than 64"},
    };
    for (const auto& row : rows) {
        Testing::ExpectParseVerdict(ProtocolJson::ParseNative(row.Text), row.Expect, row.Text);
    }
}

TEST(NativeMessages, PairedChecksInOrderAndTheLocalMcpAddress) {
    // Takes the members in the order of the record, which is also the order of the checks in the
    // rows below.
    auto paired = [](std::string secret, std::string bridgeId, std::string url, std::string token) {
        return NativePaired{std::move(secret), std::move(bridgeId), std::move(url), std::move(token)};
    };
    struct Row {
        NativePaired Message;
        // An empty text means that the record is valid.
        std::string Expect;
    };
    // The first rows move the address alone: 65535 is the last port accepted, and 65536, a leading
    // zero, another host name, a missing or longer path and https are refused. The later rows
    // repair one member at a time, so the complaint moves from pairingSecret to bridgeId, mcpUrl
    // and mcpToken.
    const Row rows[] = {
        {paired(kSecret, kBridgeId, "http://127.0.0.1:1/mcp", kToken), ""},
        {paired(kSecret, kBridgeId, "http://127.0.0.1:65535/mcp", kToken), ""},
        {paired(kSecret, kBridgeId, "http://127.0.0.1:65536/mcp", kToken), "mcpUrl does not match " + kMcpUrlPattern},
        {paired(kSecret, kBridgeId, "http://127.0.0.1:047822/mcp", kToken), "mcpUrl does not match " + kMcpUrlPattern},
        {paired(kSecret, kBridgeId, "http://localhost:47822/mcp", kToken), "mcpUrl does not match " + kMcpUrlPattern},
        {paired(kSecret, kBridgeId, "http://127.0.0.1:47822", kToken), "mcpUrl does not match " + kMcpUrlPattern},
        {paired(kSecret, kBridgeId, "http://127.0.0.1:47822/mcp/", kToken), "mcpUrl does not match " + kMcpUrlPattern},
        {paired(kSecret, kBridgeId, "https://127.0.0.1:47822/mcp", kToken), "mcpUrl does not match " + kMcpUrlPattern},
        // Several broken members: the first listed check speaks.
        {paired("x", "x", "x", "x"), "pairingSecret does not match " + kBytes32Pattern},
        {paired(kSecret, "bridge-", "x", "x"), R"(bridgeId does not match ^bridge-[a-z2-7]{16}\z)"},
        {paired(kSecret, kBridgeId, "x", "x"), "mcpUrl does not match " + kMcpUrlPattern},
        {paired(kSecret, kBridgeId, kMcpUrl, std::string(42, 'a') + "="), "mcpToken does not match " + kBytes32Pattern},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ProtocolValidation::FirstViolation(row.Message).value_or(""), row.Expect) << row.Message.McpUrl;
}

TEST(NativeMessages, RefusesToSendABrokenReply) {
    const NativeError longMessage{TovraError{ErrorCode::InternalError, std::string(1025, 'm'), true},
                                  NativeErrorReason::Protocol};
    try {
        ProtocolJson::SerializeNative(INativeMessage{longMessage});
        // FAIL returns from the test, so the second refusal below is not tried if the first one
        // does not happen.
        FAIL() << "expected a refusal";
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "refusing to send NATIVE_ERROR: message longer than 1024");
    }
    try {
        // Port 0 is well formed as a number but matches no branch of the port pattern. The refusal
        // names the message type first and then the violation, in the same words that
        // FirstViolation uses.
        ProtocolJson::SerializeNative(NativePaired{kSecret, kBridgeId, "http://127.0.0.1:0/mcp", kToken});
        FAIL() << "expected a refusal";
    } catch (const InvalidOperationError& e) {
        EXPECT_EQ(std::string(e.what()), "refusing to send NATIVE_PAIRED: mcpUrl does not match " + kMcpUrlPattern);
    }
}

} // namespace
} // namespace Tovra::Bridge::Protocol
