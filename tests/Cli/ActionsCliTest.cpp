// The offline action-log commands on real day files: the listing, the signed export and its
// check, and the signing key.

#include "Cli/ActionsCli.hpp"
#include "ActionLog/ActionLogCore.hpp"
#include "ActionLog/ActionLogTestSupport.hpp"
#include "ActionLog/ActionSeal.hpp"
#include "Async/Cancelled.hpp"
#include "Cli/CliTestRun.hpp"
#include "Platform/ManualClock.hpp"
#include "support/StateFiles.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <stop_token>

namespace Tovra::Bridge::Cli {
namespace {

using namespace std::chrono_literals;

// The option-error test compares standard error with this whole text, so a change to the usage,
// even in its spacing, has to be made here too.
const std::string ActionsUsage =
    "Usage:\n"
    "  tovra-browser actions [--date <yyyy-mm-dd>] [--agent <name>] [--last <n>]\n"
    "                                              what agents did on this PC (last 50 by default; kept 30 days)\n"
    "  tovra-browser actions export <file> [--from <yyyy-mm-dd>] [--to <yyyy-mm-dd>]\n"
    "                                              a signed copy of the log (every line, then a seal)\n"
    "  tovra-browser actions verify <file>         check a signed copy offline\n"
    "  tovra-browser actions key                   this PC's signing key fingerprint\n";

// Each test gets its own temporary data folder, which Run also makes the current directory. File
// names given without a folder therefore land beside the `actions` folder and `actions.key`.
class ActionsCliTest : public ::testing::Test {
protected:
    Testing::CliRun Run(TovraCli::Args args) {
        args.insert(args.begin(), "actions");
        return Testing::RunCliIn(data_.Path(), std::move(args),
                                 [&](Config::CliEnvironment& env) { env.CurrentDirectory = data_.Path(); });
    }
    void WriteDay(const std::string& day, const std::vector<std::string>& lines, bool endWithNewLine = true) {
        std::filesystem::create_directories(data_ / "actions");
        std::ofstream out(data_ / "actions" / (day + ".jsonl"), std::ios::binary);
        // Every line but the last gets a newline; the last one gets it only when `endWithNewLine`
        // is set, so a file that breaks off without one can be written as well.
        for (std::size_t i = 0; i < lines.size(); ++i)
            out << lines[i] << (i + 1 < lines.size() || endWithNewLine ? "\n" : "");
    }
    // Real chained lines written by the daemon's writer: four a day, on two days.
    void WriteChain() {
        auto clock = std::make_shared<Platform::ManualClock>();
        ActionLog::ActionLogCore core(
            data_ / "actions", std::make_shared<ActionLog::DiskActionFiles>(ActionLog::DiskActionFiles::DefaultReadCap),
            clock);
        core.Recover();
        // Eight writes six hours apart cover 48 hours, which gives the four entries a day. A
        // refused write throws, because an ASSERT would only return from this helper and let the
        // test go on with a short chain.
        for (int i = 0; i < 8; ++i) {
            if (!core.Write(ActionLog::Testing::MakeEntry(clock->UtcNow()), 0)) throw std::runtime_error("not written");
            clock->Advance(6h);
        }
    }

    Bridge::Testing::TempFolder data_;
};

TEST_F(ActionsCliTest, ListsTheNewestRowsAsATable) {
    // Six lines, of which two cannot be rows: `not json` and a JSON array. The others show the
    // fallbacks: a missing agent or site becomes `-`, a time that does not parse is printed as it
    // stands, an `ms` that is no number is left blank, and 05:00 at +02:00 becomes 03:00 UTC. The
    // tab and the escape character come out as `?`, so neither reaches the terminal.
    WriteDay(
        "2026-01-02",
        {R"({"t":"2026-01-02T03:04:05.678Z","agent":"alice","tool":"page_click","site":"example.test","outcome":"ok","ms":12})",
         R"({"t":"not a time","tool":"page_fill","outcome":"error","ms":"x","lost":3,"start":true,"broken":true})",
         R"({"t":"2026-01-02T05:00:00+02:00","agent":"a-very-long-agent-name","tool":"tab\tx","site":null,"outcome":"ok"})",
         "{\"t\":\"2026-01-02T06:00:00Z\",\"agent\":\"bob\",\"tool\":\"esc\\u001b\",\"outcome\":\"ok\",\"ms\":1}",
         "not json", R"(["t"])"});
    auto run = Run({});
    EXPECT_EQ(run.Code, 0);
    EXPECT_EQ(run.Err, "");
    // Rows keep the order of the file, not of their times: 03:00:00 follows 03:04:05. The AGENT
    // column is as wide as its longest cell, 22 characters, plus two spaces, and blank cells at
    // the end of a row add no trailing spaces.
    EXPECT_EQ(run.Out, "TIME (UTC)           AGENT                   TOOL        SITE          OUTCOME  MS  NOTE\n"
                       "2026-01-02 03:04:05  alice                   page_click  example.test  ok       12\n"
                       "not a time           -                       page_fill   -             error        3 lost "
                       "before, start, broken\n"
                       "2026-01-02 03:00:00  a-very-long-agent-name  tab?x       -             ok\n"
                       "2026-01-02 06:00:00  bob                     esc?        -             ok       1\n"
                       "(2 unreadable)\n");

    // --last after the agent filter; widths come from the shown rows only.
    run = Run({"--last", "1", "--agent", "alice"});
    EXPECT_EQ(run.Out, "TIME (UTC)           AGENT  TOOL        SITE          OUTCOME  MS  NOTE\n"
                       "2026-01-02 03:04:05  alice  page_click  example.test  ok       12\n"
                       "(2 unreadable)\n");
    // The row without an agent is listed as `-` and can be picked by that same sign.
    run = Run({"--agent", "-"});
    EXPECT_NE(run.Out.find("not a time"), std::string::npos);
    // Unreadable lines are counted whatever the agent filter, so the count stays even when no row
    // matches. The day asked for next has no file and so no count.
    run = Run({"--agent", "nobody"});
    EXPECT_EQ(run.Out, "No agent actions logged here (2 unreadable).\n");
    run = Run({"--date", "2026-01-03"});
    EXPECT_EQ(run.Out, "No agent actions logged here.\n");
}

TEST_F(ActionsCliTest, OptionErrorsPrintTheActionsUsage) {
    // Values are taken strictly: `--last` needs a plain positive number, a date needs two-digit
    // months and days and must exist in the calendar, and `--agent` may be given once. Options are
    // also tied to their verb, so `--from` fails on the listing and `--date` on an export, and
    // `Key` is not `key`. The lists must not be empty, because `args[0]` labels the failures.
    for (const TovraCli::Args& args : std::vector<TovraCli::Args>{{"--last", "0"},
                                                                  {"--last", "+3"},
                                                                  {"--last", "3x"},
                                                                  {"--date", "2026-1-2"},
                                                                  {"--date", "2026-02-30"},
                                                                  {"--agent"},
                                                                  {"--agent", "a", "--agent", "b"},
                                                                  {"--from", "2026-01-01"},
                                                                  {"key", "more"},
                                                                  {"verify", "a", "b"},
                                                                  {"export", "f", "--date", "2026-01-01"},
                                                                  {"export", "f", "--to"},
                                                                  {"Key"}}) {
        const auto run = Run(args);
        EXPECT_EQ(run.Code, 1) << args[0];
        EXPECT_EQ(run.Out, "") << args[0];
        EXPECT_EQ(run.Err, ActionsUsage) << args[0];
    }
    // `key more` was among the cases: bad arguments have to be refused before a key is made.
    EXPECT_FALSE(std::filesystem::exists(data_ / "actions.key"));
}

TEST_F(ActionsCliTest, ExportsSignedAndVerifiesOffline) {
    WriteChain();
    // The key is made on first use.
    auto run = Run({"key"});
    EXPECT_EQ(run.Code, 0);
    ASSERT_TRUE(run.Out.starts_with("action log key fingerprint: ")) << run.Out;
    // The prefix checked above is 28 characters long; the 79 characters after it are the
    // fingerprint, which the export and the verify output must repeat.
    const auto fingerprint = run.Out.substr(28, 79);

    run = Run({"export", "all.jsonl"});
    EXPECT_EQ(run.Code, 0);
    EXPECT_EQ(run.Out, "Exported 8 lines to all.jsonl, signed with key " + fingerprint + ".\n");
    EXPECT_EQ(run.Err, "");
    struct stat info {};
    // The mask below drops the file-type bits of `st_mode` and leaves the permissions; 0600 lets
    // just the owner read and write the export.
    ASSERT_EQ(::stat((data_ / "all.jsonl").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    run = Run({"verify", (data_ / "all.jsonl").string()});
    EXPECT_EQ(run.Code, 0);
    EXPECT_TRUE(run.Out.starts_with("8 lines (the whole log, exported ")) << run.Out;
    EXPECT_TRUE(run.Out.ends_with("): valid for key " + fingerprint +
                                  " \u2014 trust it only if that matches `tovra-browser actions key` on the PC it came "
                                  "from.\n"))
        << run.Out;

    // A range given at export travels with the file: verify prints it back, with `end` standing
    // for the missing `--to`. The full export above reads `the whole log` instead.
    run = Run({"export", "from.jsonl", "--from", "2025-01-01"});
    EXPECT_EQ(run.Code, 0);
    run = Run({"verify", "from.jsonl"});
    EXPECT_NE(run.Out.find("(2025-01-01 to end, exported "), std::string::npos) << run.Out;

    // Never over an existing file.
    const auto before = Bridge::Testing::readFile(data_ / "all.jsonl");
    run = Run({"export", "all.jsonl"});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "all.jsonl already exists; choose another file name.\n");
    EXPECT_EQ(Bridge::Testing::readFile(data_ / "all.jsonl"), before);

    // Ctrl+C ends a running check: exit 1, nothing printed.
    Async::AsyncSignal pressed;
    // The signal is fired before the run starts, so the result does not hang on timing. The
    // fixture's Run takes no signal, hence the direct call; that call does not set the current
    // directory, so the path is given in full.
    pressed.Fire();
    run = Testing::RunCliIn(data_.Path(), {"actions", "verify", (data_ / "all.jsonl").string()}, {}, pressed);
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "");

    // A changed line.
    std::string tampered = before;
    // Turns the first `alice` into `Alice`. The length and the JSON syntax stay as they were, so
    // the refusal comes from the changed content and not from a broken format.
    tampered[tampered.find("alice")] = 'A';
    std::ofstream(data_ / "tampered.jsonl", std::ios::binary) << tampered;
    run = Run({"verify", "tampered.jsonl"});
    EXPECT_EQ(run.Code, 1);
    EXPECT_TRUE(run.Err.starts_with("NOT valid: ")) << run.Err;
    EXPECT_EQ(run.Out, "");
}

TEST_F(ActionsCliTest, ExportAndVerifyRefusals) {
    // No log exists yet, and still the reversed range is what gets reported, ahead of the message
    // about missing lines that the next run prints.
    auto run = Run({"export", "x.jsonl", "--from", "2026-02-01", "--to", "2026-01-01"});
    EXPECT_EQ(run.Err, "Nothing exported: --from is after --to.\n");
    EXPECT_EQ(run.Code, 1);
    run = Run({"export", "x.jsonl"});
    EXPECT_EQ(run.Err, "Nothing exported: no action-log line in this range.\n");
    WriteChain();
    run = Run({"export", "no/such/folder/x.jsonl"});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "Nothing exported: could not create no/such/folder/x.jsonl (No such file or directory).\n");
    run = Run({"export", ""});
    EXPECT_EQ(run.Err, "Nothing exported: \"\" is not a valid file name.\n");

    run = Run({"verify", "missing.jsonl"});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "NOT valid: missing.jsonl does not exist.\n");
    // The size limit is checked before reading; the limit itself is still read and checked.
    for (const auto& [size, tooLarge] : {std::pair{ActionLog::ActionSeal::MaxExportBytes, false},
                                        std::pair{ActionLog::ActionSeal::MaxExportBytes + 1, true}}) {
        { std::ofstream(data_ / "big.jsonl", std::ios::trunc); }
        // Growing the empty file fills it with zero bytes up to the wanted size. Neither size
        // makes a valid export, so both runs exit with 1 and the message alone tells whether the
        // size check or a later one refused the file.
        std::filesystem::resize_file(data_ / "big.jsonl", size);
        run = Run({"verify", "big.jsonl"});
        EXPECT_EQ(run.Code, 1);
        if (tooLarge)
            EXPECT_EQ(run.Err, "NOT valid: the file is too large to be an export.\n");
        else
            EXPECT_NE(run.Err, "NOT valid: the file is too large to be an export.\n");
    }
    std::filesystem::remove(data_ / "big.jsonl");
}

TEST_F(ActionsCliTest, VerifyReadsOnlyARegularFileAndNeverWaitsOnOne) {
    // A FIFO with no writer would hold an ordinary open for good; a device would be read without end.
    const auto fifo = data_ / "pipe.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& file : {std::string("pipe.jsonl"), std::string("/dev/zero"), data_.Path().string()}) {
        SCOPED_TRACE(file);
        const auto run = Run({"verify", file});
        EXPECT_EQ(run.Code, 1);
        EXPECT_EQ(run.Err, "NOT valid: " + file + " is not a regular file.\n");
        EXPECT_EQ(run.Out, "");
    }
    // Nor does an export: it only ever makes a new file.
    WriteChain();
    const auto run = Run({"export", "pipe.jsonl"});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "pipe.jsonl already exists; choose another file name.\n");
}

TEST_F(ActionsCliTest, CtrlCEndsAnExportBeforeItMakesTheFile) {
    // An empty log would end the export with a message of its own, so there must be lines to
    // export for the silent exit to come from the signal.
    WriteChain();
    Async::AsyncSignal pressed;
    pressed.Fire();
    const auto run = Testing::RunCliIn(data_.Path(), {"actions", "export", "x.jsonl"},
                                       [&](Config::CliEnvironment& env) { env.CurrentDirectory = data_.Path(); },
                                       pressed);
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "");
    EXPECT_FALSE(std::filesystem::exists(data_ / "x.jsonl"));
}

// A stop requested the `nth` time a run looks at its stop in `step`.
struct ActionsStopPoint {
    ActionLog::RunStep Step;
    int Nth;
};

std::string actionsStepName(ActionLog::RunStep step) {
    // Indexed by the numeric value of RunStep, so the order must match the enum's and a new step
    // needs its name here; a missing one would be read past the end of the array.
    static const char* const names[] = {"Reading", "Splitting", "Counting", "Chaining", "Listing", "Joining",
                                        "Hashing", "Signing",   "Writing",  "Renaming", "Printing"};
    return names[static_cast<int>(step)];
}

// One run of an offline command stopped at a point: it must end with the cancellation error right
// there, having printed nothing.
class StoppedActionsRun {
public:
    StoppedActionsRun(const std::filesystem::path& dataDir, const TovraCli::Args& args, ActionsStopPoint point) {
        Bridge::Testing::CapturedCli cli(dataDir);
        cli.Env.CurrentDirectory = dataDir;
        std::stop_source source;
        int seen = 0;
        // The hook runs at each look the command takes at its stop. For the point {Chaining, 4},
        // looks in other steps and the first three in Chaining pass, and the fourth requests the
        // stop. That look is not counted itself, since the check for an earlier stop comes first;
        // a later look in any step raises LookedOnAfterStop and so shows that the command worked
        // on.
        const ActionsCli::Stop stop(source.get_token(), [&](ActionLog::RunStep step) {
            if (source.stop_requested()) {
                ++LookedOnAfterStop;
                return;
            }
            if (step == point.Step && ++seen == point.Nth) source.request_stop();
        });
        try {
            // A normal return sets Code and leaves Cancelled false; an exception leaves Code at -1
            // and sets Cancelled only if it is the cancellation error.
            Code = ActionsCli::Run(cli.Env, args, stop);
        } catch (...) {
            Cancelled = Async::IsCancelled(std::current_exception());
        }
        Reached = source.stop_requested();
        Out = cli.Out.str();
        Err = cli.Err.str();
    }

    bool Reached = false;
    bool Cancelled = false;
    int Code = -1;
    int LookedOnAfterStop = 0;
    std::string Out;
    std::string Err;
};

std::set<std::string> actionsFilesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    // The iterator promises no order, so a set makes two snapshots comparable. It does not
    // descend: the `actions` folder counts by its name, not by its contents.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// Every step of an export and of a check looks at the stop while it works, not only between
// steps: each is stopped at a point inside it (the second look where the step loops over slices
// or lines), and the run ends there, prints nothing and leaves no file, whole or temporary.
TEST_F(ActionsCliTest, ExportAndVerifyStopAtEveryStepAndLeaveNothingBehind) {
    using ActionLog::RunStep;
    // One day file over a megabyte and a few thousand lines, so that every slice and every
    // line loop is looked at more than once.
    ActionLog::Testing::WriteLongLog(data_ / "actions", 6000, 1);
    ASSERT_EQ(Run({"key"}).Code, 0);
    ASSERT_EQ(Run({"export", "whole.jsonl"}).Code, 0);
    const auto before = actionsFilesIn(data_.Path());

    const struct {
        TovraCli::Args Args;
        std::vector<ActionsStopPoint> Points;
    } runs[] = {
        {{"export", "x.jsonl"},
         {{RunStep::Reading, 1},
          {RunStep::Reading, 2},
          {RunStep::Splitting, 2},
          {RunStep::Chaining, 1},
          {RunStep::Joining, 2},
          {RunStep::Hashing, 2},
          {RunStep::Signing, 1},
          {RunStep::Writing, 2},
          {RunStep::Renaming, 1},
          {RunStep::Printing, 1}}},
        // The chain is looked at in two passes of two looks each, then once more for the anchor.
        {{"verify", "whole.jsonl"},
         {{RunStep::Reading, 2},
          {RunStep::Counting, 2},
          {RunStep::Splitting, 2},
          {RunStep::Chaining, 2},
          {RunStep::Chaining, 4},
          {RunStep::Hashing, 2},
          {RunStep::Signing, 1},
          {RunStep::Printing, 1}}},
    };
    for (const auto& verb : runs) {
        for (const auto& point : verb.Points) {
            SCOPED_TRACE(verb.Args[0] + " stopped at " + actionsStepName(point.Step) + " #" +
                         std::to_string(point.Nth));
            const StoppedActionsRun run(data_.Path(), verb.Args, point);
            // Reached is false when the step looked at its stop fewer than Nth times, which tells
            // a point that was not met from a stop that was requested but ignored.
            EXPECT_TRUE(run.Reached);
            EXPECT_TRUE(run.Cancelled) << "ended with " << run.Code;
            EXPECT_EQ(run.LookedOnAfterStop, 0);
            EXPECT_EQ(run.Out, "");
            EXPECT_EQ(run.Err, "");
            // This holds for the export stopped at Printing too: no `x.jsonl` may remain, which
            // also lets the next export use the same name.
            EXPECT_EQ(actionsFilesIn(data_.Path()), before);
        }
    }
    // Unstopped, the same runs end as usual.
    EXPECT_EQ(Run({"verify", "whole.jsonl"}).Code, 0);
    EXPECT_EQ(Run({"export", "again.jsonl"}).Code, 0);
}

TEST_F(ActionsCliTest, AKeyFileReadableByOthersIsReportedAndAnUnreadableOneLeftAlone) {
    ASSERT_EQ(Run({"key"}).Code, 0);
    const auto key = data_ / "actions.key";
    ::chmod(key.c_str(), 0644);
    // Mode 0644 lets group and others read the key. The command still succeeds: it sets the mode
    // back to 0600 and puts its note on standard error.
    auto run = Run({"key"});
    EXPECT_EQ(run.Code, 0);
    EXPECT_EQ(run.Err, "Note: the key file " + key.string() +
                           " was readable by others; it is user-only now. If it may have been copied, delete it to "
                           "make a new key.\n");
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The mode is put back to 0600 below, so the contents alone are wrong. The command must
    // neither repair nor replace such a file, which is why its bytes are compared afterwards.
    std::ofstream(key, std::ios::binary | std::ios::trunc) << "not a key";
    ::chmod(key.c_str(), 0600);
    run = Run({"key"});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "The action-log key (actions.key in the data dir) is unreadable; it was left as it is.\n");
    EXPECT_EQ(Bridge::Testing::readFile(key), "not a key");

    // A day file over the read cap ends the command through the guard.
    WriteDay("2026-01-02", {"{}"});
    // One byte past the read cap is enough: the listing then fails as a whole and does not skip
    // the file.
    std::filesystem::resize_file(data_ / "actions" / "2026-01-02.jsonl",
                                 ActionLog::DiskActionFiles::DefaultReadCap + 1);
    run = Run({});
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Err, "Could not read or write the action log: action log file over the read cap\n");
}

} // namespace
} // namespace Tovra::Bridge::Cli
