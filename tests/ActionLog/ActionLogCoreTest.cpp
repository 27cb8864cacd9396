// The writer core on a manual clock over real files, with failures injected into the file layer.

#include "ActionLog/ActionLogCore.hpp"

#include "ActionLog/ActionLogReader.hpp"
#include "ActionLog/ActionLogTestSupport.hpp"
#include "Platform/ManualClock.hpp"
#include "Protocol/RawJson.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>

namespace Tovra::Bridge::ActionLog {
namespace {

using namespace std::chrono_literals;
using Testing::FaultyFiles;
using Testing::LinesOf;
using Testing::MakeEntry;

// Runs the log core over real files in a temporary folder and reads the day files back to see what
// it left there. The clock moves only when a test moves it, and the file layer can be told to fail
// a read or an append, before or after the bytes reach the disk. A second core over the same
// folder plays a restart, and Recover comes before its first write. Most tests end by verifying
// the whole chain, since a failure may cost lines but must leave a chain that still verifies.
// CoreZeros is the prev of a line with nothing to link to.
const std::string CoreZeros(64, '0');

Protocol::RawJson parsed(const std::string& line) {
    auto json = Protocol::RawJson::Parse(line);
    // Throwing fails the test with the offending line in the message instead of going on with an
    // empty result.
    if (!json) throw std::runtime_error("not JSON: " + line);
    return std::move(*json);
}

// The line has to hold the member: a missing one gives a null pointer here and in member, so ask
// has first where it may be absent.
std::int64_t seqOf(const std::string& line) { return *parsed(line).Find("seq")->AsInt64(); }
bool has(const std::string& line, std::string_view member) { return parsed(line).Find(member) != nullptr; }
// Returns JSON text, not the plain value, so strings come with their quotes and the expected
// values below have to carry them too.
std::string member(const std::string& line, std::string_view name) { return parsed(line).Find(name)->ToJson(); }

void writeFile(const std::filesystem::path& path, std::string_view content) {
    // Replaces the whole file. Binary mode keeps line feeds as given, and the temporary stream is
    // closed at the end of the statement, so the content is there for the next read.
    std::ofstream(path, std::ios::binary) << content;
}

class ActionLogCoreTest : public ::testing::Test {
protected:
    std::unique_ptr<ActionLogCore> MakeCore(ActionLogLimits limits = {}) {
        // Stands in for the wait between read attempts: it counts the call and returns at once, so
        // retries take no real time. Cores made here share the files and the clock, which lets a
        // later one find the state an earlier one left.
        return std::make_unique<ActionLogCore>(Dir(), files, clock, limits,
                                               [this](Platform::Clock::Duration, const std::stop_token&) { ++delays; });
    }
    std::filesystem::path Dir() const { return folder / "actions"; }
    std::filesystem::path Day(std::string_view day) const { return Dir() / (std::string(day) + ".jsonl"); }
    void Write(ActionLogCore& core, std::int64_t dropped = 0) {
        // A failed assertion leaves this helper alone, not the test that called it, so the test
        // goes on with the failure recorded.
        ASSERT_TRUE(core.Write(MakeEntry(clock->UtcNow()), dropped));
    }
    std::vector<std::string> AllLines() { return ActionLogReader::ReadAll(*files, Dir(), std::nullopt, std::nullopt); }
    void ExpectChain() { EXPECT_EQ(ActionChain::VerifyOrCancel(AllLines(), std::nullopt), std::nullopt); }

    Bridge::Testing::TempFolder folder;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
    int delays = 0;
};

TEST_F(ActionLogCoreTest, AFreshLogStartsAChainAndARestartContinuesIt) {
    {
        // The block destroys the first core before the second one opens the same folder.
        auto core = MakeCore();
        core->Recover();
        Write(*core);
        Write(*core);
    }
    const auto first = LinesOf(Day("2025-01-01"));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(seqOf(first[0]), 1);
    EXPECT_EQ(member(first[0], "start"), "true");
    EXPECT_EQ(member(first[0], "prev"), "\"" + CoreZeros + "\"");
    EXPECT_FALSE(has(first[1], "start"));

    auto restarted = MakeCore();
    restarted->Recover();
    Write(*restarted);
    const auto lines = LinesOf(Day("2025-01-01"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(seqOf(lines[2]), 3);
    // The mark means the first line of a core's run, not of the chain: seq and prev simply go on.
    EXPECT_EQ(member(lines[2], "start"), "true");
    ExpectChain();
    // The folder and the day file are the user's alone.
    EXPECT_EQ(std::filesystem::status(Dir()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(Day("2025-01-01")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ActionLogCoreTest, ATornTailIsClosedAndTheNextLineSaysSo) {
    {
        auto core = MakeCore();
        core->Recover();
        Write(*core);
    }
    const auto complete = LinesOf(Day("2025-01-01"));
    // Rebuilds the file as a crash in mid-write would leave it: one complete line, then the
    // beginning of the second without a line feed.
    writeFile(Day("2025-01-01"), complete[0] + "\n{\"v\":1,\"seq\":2,\"t\":\"2025-");
    auto core = MakeCore();
    core->Recover();
    Write(*core);
    const auto lines = LinesOf(Day("2025-01-01"));
    // The fragment is kept as a line of its own between the two complete ones; closing it means
    // ending it, not removing it.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(member(lines[2], "torn"), "true");
    // The fragment used up no number, and the prev below likewise links to the last complete line,
    // not to the fragment.
    EXPECT_EQ(seqOf(lines[2]), 2);
    EXPECT_EQ(member(lines[2], "prev"), "\"" + ActionText::Sha256Hex(complete[0]) + "\"");
    ExpectChain();
}

TEST_F(ActionLogCoreTest, WhenTheTornTailCannotBeClosedTheNextLineStartsWithALineFeed) {
    std::filesystem::create_directory(Dir());
    writeFile(Day("2025-01-01"), "{\"v\":1,\"se");
    // Hits the append with which Recover would end the fragment. The file stays as it was, so the
    // next write has to bring the line feed itself, or its line would be glued to the fragment.
    files->FailNextAppend(false);
    auto core = MakeCore();
    core->Recover();
    Write(*core);
    const auto lines = LinesOf(Day("2025-01-01"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"v\":1,\"se");
    EXPECT_EQ(member(lines[1], "torn"), "true");
    // There is no complete line to go on from, so the chain begins at 1 even though the line is
    // marked torn.
    EXPECT_EQ(seqOf(lines[1]), 1);
    ExpectChain();
}

TEST_F(ActionLogCoreTest, AnUnreadableNewestFileRestartsTheChainAsBroken) {
    {
        auto core = MakeCore();
        core->Recover();
        Write(*core);
        // The first day then holds seq 1 and the second day seq 2 and 3.
        clock->Advance(24h);
        Write(*core);
        Write(*core);
    }
    files->FailReads("2025-01-02.jsonl", 3);
    auto core = MakeCore();
    core->Recover();
    EXPECT_EQ(files->Reads("2025-01-02.jsonl"), 3);
    // Three attempts have two waits between them; after the last failure the core gives up without
    // another wait.
    EXPECT_EQ(delays, 2);
    Write(*core);
    // Its tail is unknown, so the new line starts on a line of its own.
    const auto lines = LinesOf(Day("2025-01-02"));
    // Two old lines, an empty one and the new one. The new line begins with a line feed, and as
    // the file already ended with one, that leaves the empty line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(member(lines[3], "broken"), "true");
    EXPECT_EQ(member(lines[3], "prev"), "\"" + CoreZeros + "\"");
    // The seq goes on from the newest readable older file, whatever the unreadable one held.
    EXPECT_EQ(seqOf(lines[3]), 2);
    // Seq 2 now appears twice, yet the chain verifies: the empty line counts as a fragment, a
    // broken line may follow it, and a broken line is free to restart the count.
    ExpectChain();
}

TEST_F(ActionLogCoreTest, AFailedWriteIsCountedUnlessTheLineReachedTheDisk) {
    auto core = MakeCore();
    core->Recover();
    Write(*core);
    // False makes the append fail before anything is written, true after the bytes are on the
    // disk.
    files->FailNextAppend(false);
    EXPECT_FALSE(core->Write(MakeEntry(clock->UtcNow()), 0));
    Write(*core);
    auto lines = LinesOf(Day("2025-01-01"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(member(lines[1], "lost"), "1");
    // The lost line gave its number back, so the next one is 2 and seq has no gap.
    EXPECT_EQ(seqOf(lines[1]), 2);

    // This one is on the disk although the write reported a failure: not lost, and not repeated.
    files->FailNextAppend(true);
    EXPECT_FALSE(core->Write(MakeEntry(clock->UtcNow()), 0));
    // The two dropped entries passed in are all that may show up; a 3 would mean that the line on
    // the disk had been counted as lost too.
    Write(*core, 2);
    lines = LinesOf(Day("2025-01-01"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_FALSE(has(lines[2], "lost"));
    EXPECT_EQ(member(lines[3], "lost"), "2");
    EXPECT_EQ(seqOf(lines[3]), 4);
    ExpectChain();
}

TEST_F(ActionLogCoreTest, ABatchGoesOutInOneWriteAndAFailureCountsWhatDidNotReachTheDisk) {
    struct Case {
        const char* Name;
        bool AfterWriting;
        bool KeepFirstLineOnly; // the write stopped inside the second line
        int LostAfter;          // of the batch's three lines, one carrying two dropped entries
        bool Torn;
    };
    // A batch stands for five entries: three lines and the two dropped ones that the second line
    // carries. With nothing written all five are lost. With the cut, the first line is saved, and
    // the second, the third and the two dropped ones make four.
    const Case cases[] = {{"nothing written", false, false, 5, false},
                          {"all written", true, false, 0, false},
                          {"cut inside the second line", true, true, 4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(Dir());
        auto core = MakeCore();
        core->Recover();
        Write(*core);
        const auto entry = MakeEntry(clock->UtcNow());
        // Taken before the first Add for its length. Format leaves the chain alone, so the first
        // line of the batch comes out the same.
        const auto first = core->Format(entry);
        ASSERT_TRUE(core->Add(entry, 0));
        ASSERT_TRUE(core->Add(entry, 2));
        ASSERT_TRUE(core->Add(entry, 0));
        EXPECT_EQ(LinesOf(Day("2025-01-01")).size(), 1u) << "added lines wait for the flush";
        // Ten bytes more than the first line let through its line feed and nine bytes of the
        // second line, which makes a fragment. SIZE_MAX sets no limit.
        files->FailNextAppend(c.AfterWriting, c.KeepFirstLineOnly ? first.size() + 10 : SIZE_MAX);
        EXPECT_FALSE(core->Flush());
        EXPECT_EQ(core->Seq(), 1) << "the chain goes back to the last line it knows on the disk";

        Write(*core);
        core->Dispose();
        auto lines = LinesOf(Day("2025-01-01"));
        const auto& last = lines.back();
        EXPECT_EQ(has(last, "lost"), c.LostAfter > 0);
        if (c.LostAfter > 0) {
            EXPECT_EQ(member(last, "lost"), std::to_string(c.LostAfter));
        }
        EXPECT_EQ(has(last, "torn"), c.Torn);
        // One line was there before the batch. With all three written the next is 5, with one
        // saved it is 3, and with none it is 2.
        EXPECT_EQ(seqOf(last), c.AfterWriting ? (c.KeepFirstLineOnly ? 3 : 5) : 2);
        ExpectChain();
    }
}

TEST_F(ActionLogCoreTest, LinesFollowTheUtcDayButNeverGoBack) {
    // Puts the clock on the last millisecond of 2025-01-01, so that the single millisecond added
    // later crosses into the next day.
    clock->Advance(24h - 1ms);
    auto core = MakeCore();
    core->Recover();
    Write(*core);
    clock->Advance(1ms);
    Write(*core);
    // An entry stamped before the current day stays in the current day's file.
    ASSERT_TRUE(core->Write(MakeEntry(clock->UtcNow() - 48h), 0));
    EXPECT_EQ(LinesOf(Day("2025-01-01")).size(), 1u);
    EXPECT_EQ(LinesOf(Day("2025-01-02")).size(), 2u);
    ExpectChain();
}

TEST_F(ActionLogCoreTest, ALineOverTheDayCapIsCountedAndTheNextDayCarriesTheCount) {
    ActionLogLimits limits;
    // A line here takes about 200 bytes, so two fit under 500 and a third would go over.
    limits.DayCapBytes = 500;
    auto core = MakeCore(limits);
    core->Recover();
    Write(*core);
    Write(*core);
    EXPECT_FALSE(core->Write(MakeEntry(clock->UtcNow()), 0));
    EXPECT_FALSE(core->Write(MakeEntry(clock->UtcNow()), 0));
    clock->Advance(24h);
    Write(*core);
    const auto next = LinesOf(Day("2025-01-02"));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(member(next[0], "lost"), "2");
    // The two refused lines took no numbers, so the chain runs from 2 to 3 across the day change
    // and only the lost count tells of them.
    EXPECT_EQ(seqOf(next[0]), 3);
    ExpectChain();
}

TEST_F(ActionLogCoreTest, RetentionKeepsThirtyDaysAndAlwaysTheNewestFile) {
    std::filesystem::create_directory(Dir());
    const auto today = ActionText::DayOf(clock->UtcNow());
    // Makes forty files, from 39 days back up to today.
    for (int back = 39; back >= 0; --back)
        writeFile(Dir() / ActionLogCore::FileName(today - std::chrono::days(back)), "");
    // Not day files: left alone.
    writeFile(Dir() / "2024-1-05.jsonl", "");
    writeFile(Dir() / "2024-01-05.JSONL", "");
    auto core = MakeCore();
    core->Recover();
    const auto kept = files->DayFiles(Dir());
    ASSERT_EQ(kept.size(), 30u);
    // Today counts as one of the thirty, so the oldest file left is 29 days back; the listing is
    // in order of days, oldest first.
    EXPECT_EQ(kept.front().filename(), ActionLogCore::FileName(today - std::chrono::days(29)));
    EXPECT_TRUE(std::filesystem::exists(Dir() / "2024-1-05.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(Dir() / "2024-01-05.JSONL"));

    // Files far behind the clock: the pass deletes nothing rather than everything but the newest.
    clock->Advance(std::chrono::days(1));
    auto older = Dir() / ActionLogCore::FileName(today - std::chrono::days(100));
    writeFile(older, "");
    // Clears away the recent files so that the newest one left is 61 days behind the clock, which
    // has moved on a day. By age alone both remaining files would be past the thirty days.
    for (const auto& file : kept) std::filesystem::remove(file);
    writeFile(Dir() / ActionLogCore::FileName(today - std::chrono::days(60)), "");
    // Retention runs as part of Recover, so a new core is enough to set it off.
    MakeCore()->Recover();
    EXPECT_EQ(files->DayFiles(Dir()).size(), 2u) << "a clock far ahead of the newest file deletes nothing";
}

TEST_F(ActionLogCoreTest, ArgumentsAreChecked) {
    const auto disk = std::make_shared<DiskActionFiles>(DiskActionFiles::DefaultReadCap);
    // Expects the exception text to be exactly the name of the argument. Reporting a missing
    // exception does not throw, so it cannot be taken for the refusal.
    const auto named = [](auto make, const char* name) {
        try {
            make();
            ADD_FAILURE() << "accepted without " << name;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), name);
        }
    };
    named([&] { ActionLogCore("", disk, clock); }, "directory");
    named([&] { ActionLogCore(Dir(), nullptr, clock); }, "files");
    named([&] { ActionLogCore(Dir(), disk, nullptr); }, "clock");
    auto core = MakeCore();
    named([&] { core->Write(MakeEntry(clock->UtcNow()), -1); }, "dropped");
}

TEST_F(ActionLogCoreTest, AClockYearsAheadDeletesNothing) {
    std::ostringstream warnings;
    const auto logger =
        std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(warnings));
    {
        auto core = MakeCore();
        core->Recover();
        for (int day = 0; day < 3; ++day) {
            Write(*core);
            clock->Advance(24h);
        }
    }
    // The loop left the clock at 2025-01-04. Adding 1825 days gives 2030-01-03, a day short of
    // five calendar years because 2028 has a leap day.
    clock->Advance(std::chrono::days(365 * 5));
    // Built by hand because MakeCore passes no logger; the empty braces fill the limits and the
    // delay function in front of it.
    ActionLogCore core(Dir(), files, clock, {}, {}, logger);
    core.Recover();
    Write(core);
    // The three old days and the new one of 2030: skipping retention does not keep the core from
    // writing.
    EXPECT_EQ(files->DayFiles(Dir()).size(), 4u);
    EXPECT_NE(warnings.str().find("action log: retention skipped, the clock (2030-01-03) is more than a day ahead of "
                                  "the newest day file (2025-01-03)"),
              std::string::npos)
        << warnings.str();
    ExpectChain();
}

TEST_F(ActionLogCoreTest, TheReaderLeavesOutOnlyTheNewestFilesFragment) {
    std::filesystem::create_directory(Dir());
    writeFile(Day("2025-01-01"), "{\"a\":1}\nold fragment");
    writeFile(Day("2025-01-02"), "{\"b\":2}\n{\"c\":3}\nbeing writ");
    // Nothing is added to an older file any more, so its fragment is reported for verification to
    // judge. The newest file's last piece may be a line still being written, and showing it would
    // make a healthy log look torn.
    EXPECT_EQ(AllLines(), (std::vector<std::string>{"{\"a\":1}", "old fragment", "{\"b\":2}", "{\"c\":3}"}));
    const auto day2 = ActionText::ParseDay("2025-01-02");
    EXPECT_EQ(ActionLogReader::ReadAll(*files, Dir(), day2, day2),
              (std::vector<std::string>{"{\"b\":2}", "{\"c\":3}"}));
    // The last day is included, and its fragment stays although no later file is in the range: the
    // newest file is the newest in the folder, not in the range asked for.
    EXPECT_EQ(ActionLogReader::ReadAll(*files, Dir(), std::nullopt, ActionText::ParseDay("2025-01-01")),
              (std::vector<std::string>{"{\"a\":1}", "old fragment"}));
}

TEST_F(ActionLogCoreTest, TheReadCapRefusesALargerFile) {
    std::filesystem::create_directory(Dir());
    writeFile(Day("2025-01-01"), std::string(101, 'x'));
    EXPECT_THROW(DiskActionFiles(100).ReadAll(Day("2025-01-01")), ReadCapError);
    // A file of exactly the cap is still read; one byte more is refused.
    EXPECT_EQ(DiskActionFiles(101).ReadAll(Day("2025-01-01")).size(), 101u);
    EXPECT_FALSE(DiskActionFiles::IsDayName("2025-01-01.json"));
    EXPECT_FALSE(DiskActionFiles::IsDayName("2025-13-01.jsonl"));
    EXPECT_TRUE(DiskActionFiles::IsDayName("2025-12-31.jsonl"));
}

} // namespace
} // namespace Tovra::Bridge::ActionLog
