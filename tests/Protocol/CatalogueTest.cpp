/*
 * Hand-written lists of kinds, records, enumerations and version minimums are compared with the
 * tables the protocol library exposes at run time. The helpers turn each side into a plain vector
 * of strings, and Difference reduces the pair to a text that is empty on agreement, so a failed
 * comparison prints the names at fault. RecordNameOf links the two naming styles, which lets most
 * of the record list be derived from the kind lists. The channel, record, version and reply tests
 * share kLinkKinds, so a new link kind has to be entered there and in the version rows together.
 */
#include <gtest/gtest.h>

#include "Protocol/GeneratedTables.hpp"
#include "Protocol/ProtocolInfo.hpp"

#include <cctype>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <vector>

// The whole catalogue of wire records, counted against the fixed lists of the protocol, so
// that a kind or record that is missing, misnamed or extra is reported by its name.

namespace Tovra::Bridge::Protocol {
namespace {

// Extension-link kinds in the order in which the protocol lists them.
const std::vector<std::string> kLinkKinds = {
    "HELLO",
    "CHALLENGE",
    "AUTH",
    "ACCEPT",
    "REGISTER_BROWSER",
    "READY",
    "PING",
    "PONG",
    "PAIR_HELLO",
    "PAIR_WAIT",
    "PAIR_PROOF",
    "PAIR_MISMATCH",
    "PAIR_CONFIRM",
    "PAIR_DONE",
    "PAGE_UPSERT",
    "PAGE_REMOVED",
    "CMD_SNAPSHOT",
    "CMD_GET_TEXT",
    "CMD_SCREENSHOT",
    "SNAPSHOT_RESULT",
    "TEXT_RESULT",
    "SCREENSHOT_RESULT",
    "COMMAND_ERROR",
    "CMD_POINTER",
    "CMD_FILL",
    "CMD_SELECT_OPTION",
    "CMD_TYPE",
    "CMD_PRESS_KEY",
    "CMD_SCROLL",
    "CMD_NAVIGATE",
    "CMD_OPEN_PAGE",
    "CMD_TAB",
    "CMD_WAIT",
    "CMD_CANCEL",
    "CMD_HANDLE_DIALOG",
    "ACTION_RESULT",
    "WAIT_RESULT",
    "CMD_DRAG",
    "CMD_CONSOLE",
    "CMD_NETWORK_RECORD",
    "CMD_NETWORK_LIST",
    "CMD_NETWORK_GET",
    "CONSOLE_RESULT",
    "NETWORK_RECORD_RESULT",
    "NETWORK_LIST_RESULT",
    "NETWORK_REQUEST_RESULT",
    "CMD_EVALUATE",
    "CMD_UPLOAD",
    "EVALUATE_RESULT",
    "CMD_RESIZE",
    "CMD_FILL_FORM",
    "FILL_FORM_RESULT",
    "CMD_WAIT_CONDITION",
    "CONDITION_RESULT",
    "CMD_REQUEST_HUMAN",
    "HUMAN_RESULT",
    "CMD_SITE_TOOLS",
    "SITE_TOOLS_RESULT",
    "CMD_CALL_SITE_TOOL",
    "SITE_TOOL_RESULT",
    "CMD_LOCATE",
    "LOCATE_RESULT",
    "REC_SAVE",
    "REC_SAVED",
    "CMD_DOWNLOADS",
    "DOWNLOADS_RESULT",
    "CMD_WAIT_DOWNLOAD",
    "DOWNLOAD_WAIT_RESULT",
    "CMD_EMULATE",
    "CMD_NETWORK_RULES",
    "CMD_OVERRIDES",
    "OVERRIDES_RESULT",
};

// These five names serve two tests: they are matched with the native binders as they stand, and
// RecordNameOf turns them into record names such as NativeSetup for the total of 115.
const std::vector<std::string> kNativeKinds = {"NATIVE_SETUP", "NATIVE_START", "NATIVE_PAIRED", "NATIVE_STARTED",
                                               "NATIVE_ERROR"};

// The thirteen relay kinds have no row in ExpectedKindMinimums and no part in the reply test,
// which both cover the link kinds. A new entry here moves the relay count and the record total.
const std::vector<std::string> kRelayKinds = {
    "RELAY_CHALLENGE", "RELAY_REGISTER",    "RELAY_REGISTERED",  "RELAY_DIAL_TOKENS", "RELAY_TOKENS_OK",
    "RELAY_INCOMING",  "RELAY_STREAM_OPEN", "RELAY_PING",        "RELAY_PONG",        "RELAY_HOST",
    "RELAY_ROTATE",    "RELAY_UNHOST",      "RELAY_HOST_RESULT",
};

// Records that are not a message kind of their own. They are written in their final form because
// there is no discriminator for RecordNameOf to work from. These 25 names plus 72 link, 5 native
// and 13 relay kinds give the 115 records that RecordTypes asserts.
const std::vector<std::string> kNestedRecords = {
    "BrowserInfo",    "BrowserMetadata",
    "ConsoleMessage", "DialogInfo",
    "DownloadInfo",   "EmulatedGeolocation",
    "Emulation",      "FieldRangeNote",
    "FormField",      "FormFieldValue",
    "KeyChord",       "NetworkConditions",
    "NetworkHeader",  "NetworkRequestSummary",
    "NetworkRule",    "OverridesViewport",
    "Page",           "TovraError",
    "RangeNote",      "Recording",
    "RecordingStep",  "RuleHeader",
    "RuleState",      "SiteTool",
    "UploadUrl",
};

// The same 32 enumerations are written a second time as template arguments in the Enumerations
// test. Both lists need a new entry together, since one is compared with the other by name; their
// order is free because Difference ignores it.
const std::vector<std::string> kEnums = {
    "ErrorCode",       "PageStatus",        "BrowserStatus",   "NativeSetupCause",  "NativeErrorReason",
    "SnapshotMode",    "ImageFormat",       "DialogType",      "PointerAction",     "KeyName",
    "ScrollDirection", "NavigateAction",    "TabAction",       "WaitKind",          "ConsoleLevel",
    "ConsoleSource",   "NetworkEntryKind",  "BodyUnavailable", "RangeSide",         "HumanAnswer",
    "SiteToolStatus",  "RecordingStepKind", "RecordingKey",    "RecordingModifier", "RecordingUnresolvedWhy",
    "RelayStreamKind", "RelayHostError",    "MouseButton",     "DownloadState",     "ColorScheme",
    "RuleAction",      "OverridePart",
};

// The 20 of the 34 commands that must appear in ActionCommandTypes(). Similar names can fall on
// different sides: CMD_WAIT_CONDITION is listed and CMD_WAIT is not, CMD_NETWORK_RULES is listed
// and CMD_OVERRIDES is not.
const std::set<std::string> kActionCommands = {
    "CMD_POINTER",        "CMD_FILL",          "CMD_SELECT_OPTION",  "CMD_TYPE",    "CMD_PRESS_KEY",
    "CMD_SCROLL",         "CMD_NAVIGATE",      "CMD_OPEN_PAGE",      "CMD_TAB",     "CMD_HANDLE_DIALOG",
    "CMD_DRAG",           "CMD_EVALUATE",      "CMD_UPLOAD",         "CMD_RESIZE",  "CMD_FILL_FORM",
    "CMD_WAIT_CONDITION", "CMD_REQUEST_HUMAN", "CMD_CALL_SITE_TOOL", "CMD_EMULATE", "CMD_NETWORK_RULES",
};

// Inverts rows of one version with many kinds into a map from kind to version, the shape in which
// KindMinimums() is compared. Versions 8, 11 to 15 and 17 have no row because no kind starts
// there; they turn up in kMemberMinimums instead, where an existing kind gained members.
std::map<std::string, std::int32_t> ExpectedKindMinimums() {
    const std::pair<std::int32_t, std::vector<std::string>> rows[] = {
        {1,
         {"HELLO", "CHALLENGE", "AUTH", "ACCEPT", "REGISTER_BROWSER", "READY", "PING", "PONG", "PAIR_HELLO",
          "PAIR_WAIT", "PAIR_PROOF", "PAIR_MISMATCH", "PAIR_CONFIRM", "PAIR_DONE", "PAGE_UPSERT", "PAGE_REMOVED"}},
        {2,
         {"CMD_SNAPSHOT", "CMD_GET_TEXT", "CMD_SCREENSHOT", "SNAPSHOT_RESULT", "TEXT_RESULT", "SCREENSHOT_RESULT",
          "COMMAND_ERROR"}},
        {3,
         {"CMD_POINTER", "CMD_FILL", "CMD_SELECT_OPTION", "CMD_TYPE", "CMD_PRESS_KEY", "CMD_SCROLL", "CMD_NAVIGATE",
          "CMD_OPEN_PAGE", "CMD_TAB", "CMD_WAIT", "CMD_HANDLE_DIALOG", "ACTION_RESULT", "WAIT_RESULT"}},
        {4, {"CMD_CANCEL"}},
        {5,
         {"CMD_DRAG", "CMD_CONSOLE", "CMD_NETWORK_RECORD", "CMD_NETWORK_LIST", "CMD_NETWORK_GET", "CONSOLE_RESULT",
          "NETWORK_RECORD_RESULT", "NETWORK_LIST_RESULT", "NETWORK_REQUEST_RESULT"}},
        {6, {"CMD_EVALUATE", "CMD_UPLOAD", "EVALUATE_RESULT"}},
        {7, {"CMD_RESIZE", "CMD_FILL_FORM", "FILL_FORM_RESULT", "CMD_WAIT_CONDITION", "CONDITION_RESULT"}},
        {9, {"CMD_DOWNLOADS", "DOWNLOADS_RESULT", "CMD_WAIT_DOWNLOAD", "DOWNLOAD_WAIT_RESULT"}},
        {10, {"CMD_EMULATE", "CMD_NETWORK_RULES", "CMD_OVERRIDES", "OVERRIDES_RESULT"}},
        {16, {"CMD_REQUEST_HUMAN", "HUMAN_RESULT"}},
        {18, {"CMD_SITE_TOOLS", "SITE_TOOLS_RESULT", "CMD_CALL_SITE_TOOL", "SITE_TOOL_RESULT"}},
        {19, {"CMD_LOCATE", "LOCATE_RESULT", "REC_SAVE", "REC_SAVED"}},
    };
    std::map<std::string, std::int32_t> out;
    // emplace keeps the first value for a key, so a kind entered in two rows would silently hold
    // the version of the earlier one. List each kind once.
    for (const auto& [since, kinds] : rows)
        for (const auto& kind : kinds) out.emplace(kind, since);
    return out;
}

// Members that came later than the kind carrying them, so each number is above the kind's own
// minimum: CMD_DRAG starts at 5 while its x needs 8. The inner maps are compared whole, so an
// extra member fails just as a wrong version does.
const std::map<std::string, std::map<std::string, std::int32_t>> kMemberMinimums = {
    {"READY", {{"bridgeVersion", 14}}},
    {"PONG", {{"uploadDir", 13}}},
    {"CMD_SCREENSHOT", {{"snapshotId", 8}, {"ref", 8}}},
    {"SCREENSHOT_RESULT", {{"cssWidth", 8}, {"cssHeight", 8}}},
    {"CMD_POINTER", {{"x", 8}, {"y", 8}, {"button", 8}, {"clickCount", 8}, {"modifiers", 8}}},
    {"CMD_PRESS_KEY", {{"chord", 8}}},
    {"CMD_SCROLL", {{"snapshotId", 11}, {"ref", 11}, {"atX", 11}, {"atY", 11}}},
    {"CMD_OPEN_PAGE", {{"groupTitle", 17}}},
    {"ACTION_RESULT", {{"outOfRange", 12}}},
    {"CMD_DRAG", {{"x", 8}, {"y", 8}, {"toX", 8}, {"toY", 8}}},
    {"CMD_UPLOAD", {{"urls", 15}}},
    {"FILL_FORM_RESULT", {{"outOfRange", 12}}},
};

// "CMD_GET_TEXT" -> "CmdGetText": each word capitalised, the rest lower case, joined.
std::string RecordNameOf(const std::string& discriminator) {
    std::string out;
    bool start = true;
    for (char c : discriminator) {
        if (c == '_') {
            start = true;
            continue;
        }
        // The first character of a word is copied as it is, not raised, so the input has to be
        // upper case already. RELAY_TOKENS_OK gives Relay, Tokens and Ok in turn. The cast to
        // unsigned char matters because std::tolower is undefined for most negative values, which
        // a plain char may hold.
        out += start ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        start = false;
    }
    return out;
}

// Copies names into the owned vector that Difference takes. emplace_back also accepts items such
// as std::string_view, which convert to std::string only explicitly.
template <class Range>
std::vector<std::string> Strings(const Range& range) {
    std::vector<std::string> out;
    for (const auto& item : range) out.emplace_back(item);
    return out;
}

// Names missing from `actual` and names it has that `expected` lacks; empty when they agree.
std::string Difference(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    // Multisets keep repeats, so a name that occurs twice is reported even if it is expected once:
    // PING wanted once and found twice gives "unexpected: PING".
    const std::multiset<std::string> want(expected.begin(), expected.end());
    const std::multiset<std::string> have(actual.begin(), actual.end());
    std::string missing, extra;
    // Walking a std::set visits each distinct name once and in sorted order, so a name short by
    // two copies still appears once in the message.
    for (const auto& name : std::set<std::string>(want.begin(), want.end()))
        if (have.count(name) < want.count(name)) missing += " " + name;
    for (const auto& name : std::set<std::string>(have.begin(), have.end()))
        if (want.count(name) < have.count(name)) extra += " " + name;
    std::string out;
    // Each collected name brings its own leading space, hence none after the colon. With PING
    // wanted and PNG found the text is "missing: PING; unexpected: PNG".
    if (!missing.empty()) out += "missing:" + missing;
    if (!extra.empty()) out += (out.empty() ? "" : "; ") + std::string("unexpected:") + extra;
    return out;
}

template <class Binders>
std::vector<std::string> BinderTypes(const Binders& binders) {
    std::vector<std::string> out;
    for (const auto& binder : binders) out.emplace_back(binder.Type);
    return out;
}

// The caller names the enumerations, and the pack expands into one converter name per type in
// argument order. A type without such a name fails to compile.
template <class... E>
std::vector<std::string> EnumNames() {
    return {std::string(EnumTraits<E>::Converter::Name)...};
}

// The numbers 72, 5 and 13 are stated apart from the name lists, so dropping a kind from a list
// and its table at the same moment still fails.
TEST(Catalogue, ChannelKinds) {
    EXPECT_EQ(kLinkKinds.size(), 72u);
    EXPECT_EQ(Difference(kLinkKinds, BinderTypes(Generated::IMessageBinders())), "");
    EXPECT_EQ(Difference(kNativeKinds, BinderTypes(Generated::INativeMessageBinders())), "");
    EXPECT_EQ(Difference(kRelayKinds, BinderTypes(Generated::IRelayMessageBinders())), "");
    EXPECT_EQ(IMessageKindCount, 72u);
    EXPECT_EQ(INativeMessageKindCount, 5u);
    EXPECT_EQ(IRelayMessageKindCount, 13u);

    // The link table is a second source beside the binders. A kind present in one and absent from
    // the other is caught here.
    std::vector<std::string> linkTable;
    for (const auto& kind : Generated::LinkKinds()) linkTable.emplace_back(kind.Type);
    EXPECT_EQ(Difference(kLinkKinds, linkTable), "");
}

TEST(Catalogue, RecordTypes) {
    std::vector<std::string> expected = kNestedRecords;
    for (const auto* kinds : {&kLinkKinds, &kNativeKinds, &kRelayKinds})
        for (const auto& kind : *kinds) expected.push_back(RecordNameOf(kind));
    // A wrong total means the expected list itself is off, so the test stops before the name
    // comparison can blame the library.
    ASSERT_EQ(expected.size(), 115u);
    EXPECT_EQ(RecordNameOf("RELAY_TOKENS_OK"), "RelayTokensOk");
    EXPECT_EQ(Difference(expected, Strings(Generated::RecordNames())), "");
    EXPECT_EQ(RecordTypeCount, 115u);
}

TEST(Catalogue, Enumerations) {
    EXPECT_EQ(EnumTypeCount, 32u);
    const auto names =
        EnumNames<ErrorCode, PageStatus, BrowserStatus, NativeSetupCause, NativeErrorReason, SnapshotMode, ImageFormat,
                  DialogType, PointerAction, KeyName, ScrollDirection, NavigateAction, TabAction, WaitKind,
                  ConsoleLevel, ConsoleSource, NetworkEntryKind, BodyUnavailable, RangeSide, HumanAnswer,
                  SiteToolStatus, RecordingStepKind, RecordingKey, RecordingModifier, RecordingUnresolvedWhy,
                  RelayStreamKind, RelayHostError, MouseButton, DownloadState, ColorScheme, RuleAction, OverridePart>();
    EXPECT_EQ(Difference(kEnums, names), "");
}

TEST(Catalogue, VersionTables) {
    const auto expected = ExpectedKindMinimums();
    ASSERT_EQ(expected.size(), 72u);
    EXPECT_EQ(Difference(kLinkKinds, Strings(expected | std::views::keys)), "");
    // The two iterators come from separate calls of KindMinimums(), so it has to return a
    // reference to one lasting table. Copies returned by value would give iterators of two
    // different containers.
    const std::map<std::string, std::int32_t> kinds(ProtocolInfo::KindMinimums().begin(),
                                                    ProtocolInfo::KindMinimums().end());
    EXPECT_EQ(Difference(Strings(expected | std::views::keys), Strings(kinds | std::views::keys)), "");
    for (const auto& [kind, since] : expected) {
        // A kind absent from the table was already named by the Difference above. Skipping it
        // keeps at() from throwing and ending the test before the other versions are compared.
        if (kinds.contains(kind)) {
            EXPECT_EQ(kinds.at(kind), since) << kind;
        }
    }

    // The nested maps are rebuilt with std::string keys so that they have the type of
    // kMemberMinimums and its inner maps can be compared with ==.
    std::map<std::string, std::map<std::string, std::int32_t>> members;
    for (const auto& [kind, map] : ProtocolInfo::MemberMinimums())
        members.emplace(std::string(kind), std::map<std::string, std::int32_t>(map.begin(), map.end()));
    EXPECT_EQ(Difference(Strings(kMemberMinimums | std::views::keys), Strings(members | std::views::keys)), "");
    for (const auto& [kind, map] : kMemberMinimums) {
        if (members.contains(kind)) {
            EXPECT_EQ(members.at(kind), map) << kind;
        }
    }
}

TEST(Catalogue, ActionCommandsAndReplies) {
    const std::vector<std::string> actions(kActionCommands.begin(), kActionCommands.end());
    EXPECT_EQ(Difference(actions, Strings(ProtocolInfo::ActionCommandTypes())), "");

    // Every command but CMD_CANCEL waits for one reply kind of the link that is not a command.
    std::size_t commands = 0;
    for (const auto& kind : kLinkKinds) {
        if (!kind.starts_with("CMD_")) {
            EXPECT_FALSE(ProtocolInfo::ReplyOf(kind)) << kind;
            continue;
        }
        ++commands;
        const auto reply = ProtocolInfo::ReplyOf(kind);
        if (kind == "CMD_CANCEL") {
            EXPECT_FALSE(reply);
            continue;
        }
        // The reply is dereferenced below, so an empty one must end the test here.
        ASSERT_TRUE(reply) << kind;
        EXPECT_FALSE(reply->starts_with("CMD_")) << kind;
        EXPECT_TRUE(ProtocolInfo::KindMinimums().contains(*reply)) << kind << " -> " << *reply;
    }
    // Of the 72 link kinds 38 are not commands, which leaves 34.
    EXPECT_EQ(commands, 34u);
}

} // namespace
} // namespace Tovra::Bridge::Protocol
