#include <gtest/gtest.h>

#include "Protocol/GeneratedTables.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "Protocol/ProtocolJson.hpp"

#include <string>

namespace Tovra::Bridge::Protocol {
namespace {

std::string Bare(std::string_view type) { return R"({"type":")" + std::string(type) + R"("})"; }

TEST(SessionChannels, NativeAndRelayMapsHoldExactlyTheirKinds) {
    EXPECT_EQ(Generated::INativeMessageBinders().size(), 5u);
    EXPECT_EQ(Generated::IRelayMessageBinders().size(), 13u);
    EXPECT_EQ(INativeMessageKindCount, 5u);
    EXPECT_EQ(IRelayMessageKindCount, 13u);
}

// A discriminator is bound only by its own channel's map; the other two report it Unknown
// with the discriminator unchanged, even for a text that would be a valid message there.
TEST(SessionChannels, AKindOfOneChannelIsUnknownOnTheOthers) {
    for (const auto& binder : Generated::IMessageBinders()) {
        const auto native = ProtocolJson::ParseNative(Bare(binder.Type));
        ASSERT_NE(native.AsUnknown(), nullptr) << binder.Type << " -> " << ToString(native);
        EXPECT_EQ(native.AsUnknown()->Type, binder.Type);
        const auto relay = ProtocolJson::ParseRelay(Bare(binder.Type));
        ASSERT_NE(relay.AsUnknown(), nullptr) << binder.Type << " -> " << ToString(relay);
        EXPECT_EQ(relay.AsUnknown()->Type, binder.Type);
    }
    for (const auto& binder : Generated::INativeMessageBinders()) {
        EXPECT_NE(ProtocolJson::Parse(Bare(binder.Type)).AsUnknown(), nullptr) << binder.Type;
        EXPECT_NE(ProtocolJson::ParseRelay(Bare(binder.Type)).AsUnknown(), nullptr) << binder.Type;
        EXPECT_FALSE(ProtocolInfo::KindMinimums().contains(binder.Type)) << binder.Type;
    }
    for (const auto& binder : Generated::IRelayMessageBinders()) {
        EXPECT_NE(ProtocolJson::Parse(Bare(binder.Type)).AsUnknown(), nullptr) << binder.Type;
        EXPECT_NE(ProtocolJson::ParseNative(Bare(binder.Type)).AsUnknown(), nullptr) << binder.Type;
        EXPECT_FALSE(ProtocolInfo::KindMinimums().contains(binder.Type)) << binder.Type;
    }
    // Kinds without members read on their own channel from the bare object.
    EXPECT_NE(ProtocolJson::Parse(Bare("PAIR_WAIT")).AsOk(), nullptr);
    EXPECT_NE(ProtocolJson::ParseNative(Bare("NATIVE_STARTED")).AsOk(), nullptr);
    EXPECT_NE(ProtocolJson::ParseRelay(Bare("RELAY_PING")).AsOk(), nullptr);
    // Near misses of a relay kind are not guessed.
    EXPECT_EQ(ProtocolJson::ParseRelay(Bare("STREAM_OPEN")).AsUnknown()->Type, "STREAM_OPEN");
    EXPECT_EQ(ProtocolJson::ParseRelay(Bare("relay_ping")).AsUnknown()->Type, "relay_ping");
}

// Pairing kinds exist from the first version, the recording hand-over only from 19.
TEST(SessionChannels, LinkVersionsOfPairingAndRecordingKinds) {
    struct Row {
        const char* Type;
        std::int64_t Version;
        bool Supported;
    };
    const Row rows[] = {
        {"PAIR_HELLO", 1, true},  {"PAIR_DONE", 1, true},  {"PAIR_MISMATCH", 19, true}, {"PAIR_CONFIRM", 20, false},
        {"REC_SAVE", 18, false},  {"REC_SAVE", 19, true},  {"REC_SAVED", 18, false},    {"REC_SAVED", 19, true},
        {"REC_SAVED", 20, false}, {"PAIR_WAIT", 0, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ProtocolInfo::Supports(row.Type, row.Version), row.Supported) << row.Type << " @ " << row.Version;

    // An error inside REC_SAVED adds no later minimum; nothing in a pairing kind does either.
    RecSaved saved{"0f8fad5b-d9cb-469f-a165-70867728950e", TovraError{ErrorCode::InternalError, "m", false}};
    EXPECT_EQ(ProtocolInfo::NeededVersion(IMessage{saved}), 19);
    EXPECT_EQ(ProtocolInfo::NeededVersion(IMessage{PairWait{}}), 1);
    EXPECT_FALSE(ProtocolInfo::MemberMinimums().contains("REC_SAVED"));
    EXPECT_FALSE(ProtocolInfo::MemberMinimums().contains("PAIR_HELLO"));
}

} // namespace
} // namespace Tovra::Bridge::Protocol
