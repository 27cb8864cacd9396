// The offline recordings commands on a real recordings folder.

#include "Cli/RecordingsCli.hpp"
#include "Cli/CliTestRun.hpp"
#include "Cli/CliText.hpp"
#include "Recordings/RecordingStore.hpp"
#include "Recordings/SavedTime.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace Tovra::Bridge::Cli {
namespace {

using Protocol::RecordingKey;
using Protocol::RecordingModifier;
using Protocol::RecordingStep;
using Protocol::RecordingStepKind;
using Protocol::RecordingUnresolvedWhy;

// The two ids differ in more than age: `Newer` holds letters, so writing it in upper case changes
// it, while `Older` is digits only and would stay the same. The not-found test depends on that.
const std::string Older = "11111111-2222-4333-8444-555555555555";
const std::string Newer = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee";
// Milliseconds since the Unix epoch. The two times lie 86400000 ms apart, exactly one day, so
// their order in the list is never a tie.
constexpr std::int64_t OlderAt = 1767322800000; // 2026-01-02T03:00:00Z
constexpr std::int64_t NewerAt = 1767409200000; // 2026-01-03T03:00:00Z

// The whole error text expected for a malformed `recordings` command, compared exactly, spacing
// included.
const std::string RecordingsUsage = "Usage:\n"
                                    "  tovra-browser recordings                    the recordings saved on this PC "
                                    "(newest first)\n"
                                    "  tovra-browser recordings show <id>          its steps\n"
                                    "  tovra-browser recordings delete <id>        delete it\n";

// A complete step that the tests copy and then alter. Role, name and path print as `button "Send"
// [form > footer]`, so a changed copy keeps those parts unless the test overwrites them.
RecordingStep click(std::string url) {
    RecordingStep step;
    step.Kind = RecordingStepKind::Click;
    step.Url = std::move(url);
    step.Role = "button";
    step.Name = "Send";
    step.Path = std::vector<std::string>{"form", "footer"};
    return step;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary data
// folder. `Save` writes below the same folder that `Run` hands to the command line, which is how
// saved recordings reach the commands.
class RecordingsCliTest : public ::testing::Test {
protected:
    // Puts the command word in front, so `Run({})` is the bare `recordings` command, which lists.
    Testing::CliRun Run(TovraCli::Args args) {
        args.insert(args.begin(), "recordings");
        return Testing::RunCliIn(data_.Path(), std::move(args));
    }
    // Saves through the real store, so a recording it refuses fails the test with the store's own
    // message. The ASSERT needs a function returning void, and it leaves only this helper, not the
    // calling test.
    void Save(const std::string& id, std::string name, std::int64_t at, std::vector<RecordingStep> steps,
              std::optional<bool> gap = std::nullopt) {
        Protocol::Recording recording;
        recording.RecordingId = id;
        recording.Name = std::move(name);
        recording.CreatedAt = at;
        recording.Steps = std::move(steps);
        recording.Gap = gap;
        const auto refused = Store().Save(recording);
        ASSERT_FALSE(refused) << refused->Message;
    }
    Recordings::RecordingStore Store() const { return Recordings::RecordingStore(data_ / "recordings"); }

    Bridge::Testing::TempFolder data_;
};

TEST_F(RecordingsCliTest, ListsNewestFirstWithTheStartUnderTheName) {
    // Runs before anything is saved: an empty list is a success with a hint on the output stream,
    // not an error.
    auto run = Run({});
    EXPECT_EQ(run.Code, 0);
    EXPECT_EQ(run.Out,
              "No recordings saved on this PC. Record one from the Tovra settings page (\"Ghi thao t\u00e1c\").\n");
    EXPECT_EQ(run.Err, "");

    // Saved oldest first, the reverse of the expected listing.
    Save(Older, "Send the form", OlderAt, {click("https://example.test/form")});
    // Twelve steps give a two-digit count, which shows that the STEPS column is aligned to the
    // right: `12` and `1` end in the same column.
    std::vector<RecordingStep> twelve(12, click("https://shop.example.test/"));
    // The line break in the name must come out as `?`, or one recording would spread over
    // additional lines of the table.
    Save(Newer, "Line\nbreak", NewerAt, twelve);
    run = Run({});
    EXPECT_EQ(run.Code, 0);
    EXPECT_EQ(run.Err, "");
    // The start address sits under the NAME column: 36 for the id, 2 spaces, 16 for the time, 2
    // spaces, 5 for the count and 2 spaces make 63.
    const std::string under(63, ' ');
    EXPECT_EQ(run.Out, "ID                                    SAVED             STEPS  NAME / START\n" + Newer + "  " +
                           CliText::PadRight(Recordings::savedTime(NewerAt), 16) + "     12  Line?break\n" + under +
                           "https://shop.example.test/\n" + Older + "  " +
                           CliText::PadRight(Recordings::savedTime(OlderAt), 16) + "      1  Send the form\n" + under +
                           "https://example.test/form\n");

    // Files that are no recordings are counted, never shown.
    std::ofstream(data_ / "recordings" / (Older.substr(0, 35) + "0.json")) << "{";
    // The broken file has a well-formed id as its name, 35 characters of `Older` plus a `0`, so
    // here it is the content that disqualifies it.
    run = Run({});
    EXPECT_EQ(run.Err,
              "Note: 1 file in " + (data_ / "recordings").string() + " is not a valid recording and was skipped.\n");
    // Valid JSON under a name that is no id is counted as well. The second file also switches the
    // note to its plural wording.
    std::ofstream(data_ / "recordings" / "notes.json") << "[]";
    run = Run({});
    EXPECT_EQ(run.Code, 0);
    EXPECT_EQ(run.Err,
              "Note: 2 files in " + (data_ / "recordings").string() + " are not a valid recording and were skipped.\n");
}

TEST_F(RecordingsCliTest, ShowsTheStepsOfOne) {
    auto press = click("https://example.test/");
    press.Kind = RecordingStepKind::Press;
    press.Key = RecordingKey::Enter;
    press.Mods = std::vector<RecordingModifier>{RecordingModifier::Ctrl, RecordingModifier::Shift};
    auto select = click("https://example.test/b");
    select.Kind = RecordingStepKind::Select;
    select.Role = "combobox";
    select.Name = "Size";
    // An empty path prints no brackets at all, as the third expected line shows.
    select.Path = std::vector<std::string>{};
    select.Option = "Large";
    // An unresolved step has no role or name here, so its line holds just the kind, the reason in
    // parentheses and the address.
    RecordingStep gone;
    gone.Kind = RecordingStepKind::Unresolved;
    gone.Url = "https://example.test/c";
    gone.Why = RecordingUnresolvedWhy::Gone;
    Save(Older, "Order", OlderAt, {click("https://example.test/a"), press, select, gone}, true);
    auto run = Run({"show", Older});
    EXPECT_EQ(run.Code, 0);
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Out, "Order\n  id " + Older + " \u00b7 saved " + Recordings::savedTime(OlderAt) +
                           " \u00b7 4 steps \u00b7 some actions were not recorded (a gap)\n"
                           "    1. click button \"Send\" [form > footer]  https://example.test/a\n"
                           "    2. press button \"Send\" [form > footer] Enter+ctrl+shift  https://example.test/\n"
                           "    3. select combobox \"Size\" option \"Large\"  https://example.test/b\n"
                           "    4. unresolved (gone)  https://example.test/c\n");

    // A gap of false adds nothing to the heading, and a single step is written `1 step`.
    Save(Newer, "One", NewerAt, {click("https://example.test/a")}, false);
    run = Run({"show", Newer});
    EXPECT_EQ(run.Out, "One\n  id " + Newer + " \u00b7 saved " + Recordings::savedTime(NewerAt) +
                           " \u00b7 1 step\n    1. click button \"Send\" [form > footer]  https://example.test/a\n");

    // A step without a role: the key and its modifiers follow the kind.
    RecordingStep bare;
    bare.Kind = RecordingStepKind::Press;
    bare.Url = "https://example.test/";
    bare.Key = RecordingKey::Enter;
    bare.Mods = std::vector<RecordingModifier>{RecordingModifier::Ctrl, RecordingModifier::Shift};
    EXPECT_EQ(RecordingsCli::Step(bare), "press Enter+ctrl+shift  https://example.test/");
}

TEST_F(RecordingsCliTest, NotFoundDeleteAndUsage) {
    Save(Older, "Order", OlderAt, {click("https://example.test/a")});
    // Ids are matched by case: the upper-case form is refused as no id at all, rather than looked
    // up and not found.
    std::string upper = Newer;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto run = Run({"show", upper});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "Not a recording id: " + upper + " (see `tovra-browser recordings`).\n");
    // The escape character is echoed as `?`, so a mistyped argument can't send control sequences
    // to the terminal.
    run = Run({"show", "x\x1b[2J"});
    EXPECT_EQ(run.Err, "Not a recording id: x?[2J (see `tovra-browser recordings`).\n");
    // A well-formed id with no file behind it gets a different message from a malformed one.
    run = Run({"show", Newer});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "No valid recording " + Newer + " on this PC (see `tovra-browser recordings`).\n");

    // A file that is no valid recording shows as not found, yet deletes by its id.
    std::ofstream(data_ / "recordings" / (Newer + ".json")) << "{}";
    EXPECT_EQ(Run({"show", Newer}).Code, 1);
    run = Run({"delete", Newer});
    EXPECT_EQ(run.Code, 0);
    EXPECT_EQ(run.Out, "Deleted recording " + Newer + ".\n");
    run = Run({"delete", Older});
    EXPECT_EQ(run.Out, "Deleted recording " + Older + ".\n");
    // Deleting twice is an error the second time, with the same message that `show` gives for an
    // absent recording.
    run = Run({"delete", Older});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "No valid recording " + Older + " on this PC (see `tovra-browser recordings`).\n");
    EXPECT_EQ(Run({}).Out,
              "No recordings saved on this PC. Record one from the Tovra settings page (\"Ghi thao t\u00e1c\").\n");

    // A missing id, an extra one, an unknown word and a wrongly capitalised one each print the
    // usage on the error stream and leave the output empty.
    for (const TovraCli::Args& args :
         std::vector<TovraCli::Args>{{"show"}, {"show", Older, Newer}, {"delete"}, {"list"}, {"Show", Older}}) {
        run = Run(args);
        EXPECT_EQ(run.Code, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, RecordingsUsage);
    }
}

// The tests above format their expected times with `savedTime` in their own process, so they hold
// in any zone. This one compares a literal time, and starts the program separately to give it its
// own `TZ`.
TEST_F(RecordingsCliTest, TheBuiltProgramPrintsTimesInTheLocalZone) {
    Save(Older, "Order", OlderAt, {click("https://example.test/a")});
    // In POSIX notation the sign is reversed: `ICT-7` lies seven hours ahead of UTC, so 03:00 UTC
    // prints as 10:00.
    const auto run = Bridge::Testing::RunProgram(
        {std::string(TOVRA_BINARY_DIR) + "/tovra-browser", "recordings", "show", Older}, "",
        {"TOVRA_DATA_DIR=" + data_.Path().string(), "HOME=" + data_.Path().string(), "TZ=ICT-7"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out,
              "Order\n  id " + Older +
                  " \u00b7 saved 2026-01-02 10:00 \u00b7 1 step\n    1. click button \"Send\" [form > footer]  "
                  "https://example.test/a\n");
}

} // namespace
} // namespace Tovra::Bridge::Cli
