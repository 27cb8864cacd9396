// The queue in front of the writer thread.

#include "ActionLog/ActionLog.hpp"

#include "ActionLog/ActionLogReader.hpp"
#include "ActionLog/SyncPolicy.hpp"
#include "ActionLog/ActionLogTestSupport.hpp"
#include "Platform/ManualClock.hpp"
#include "Protocol/RawJson.hpp"
#include "support/TempFolder.hpp"
#include "support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>

namespace Tovra::Bridge::ActionLog {
namespace {

class ActionLogTest : public ::testing::Test {
protected:
    std::shared_ptr<ActionLogCore> MakeCore() {
        return std::make_shared<ActionLogCore>(
            folder / "actions", std::make_shared<DiskActionFiles>(DiskActionFiles::DefaultReadCap), clock);
    }
    std::vector<std::string> Lines() {
        return ActionLogReader::ReadAll(DiskActionFiles(DiskActionFiles::DefaultReadCap), folder / "actions",
                                        std::nullopt, std::nullopt);
    }

    Bridge::Testing::TempFolder folder;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
};

TEST_F(ActionLogTest, ArgumentsAreChecked) {
    EXPECT_THROW(ActionLog(nullptr, 1), std::invalid_argument);
    EXPECT_THROW(ActionLog(MakeCore(), 0), std::out_of_range);
}

TEST_F(ActionLogTest, EntriesRefusedByAFullQueueAreCountedOnTheNextLine) {
    ActionLog log(MakeCore(), 1);
    // Not started: the queue holds one entry and refuses the next five.
    EXPECT_TRUE(log.TryEnqueue(Testing::MakeEntry(clock->UtcNow(), "first")));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(log.TryEnqueue(Testing::MakeEntry(clock->UtcNow())));
    EXPECT_EQ(log.Dropped(), 5);
    log.Start();
    Bridge::Testing::waitUntil([&] { return Lines().size() == 1; }, "the first line");
    ASSERT_TRUE(log.TryEnqueue(Testing::MakeEntry(clock->UtcNow(), "second")));
    log.Dispose();

    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    const auto first = Protocol::RawJson::Parse(lines[0]);
    const auto second = Protocol::RawJson::Parse(lines[1]);
    EXPECT_EQ(first->Find("tool")->AsString(), "first");
    ASSERT_NE(first->Find("lost"), nullptr);
    EXPECT_EQ(first->Find("lost")->ToJson(), "5");
    EXPECT_EQ(second->Find("tool")->AsString(), "second");
    EXPECT_EQ(second->Find("lost"), nullptr);
    EXPECT_EQ(ActionChain::VerifyOrCancel(lines, std::nullopt), std::nullopt);
}

TEST_F(ActionLogTest, DisposeWritesWhatIsQueuedAndThenRefusesWithoutCounting) {
    ActionLog log(MakeCore(), ActionLog::DaemonCapacity);
    log.Start();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(log.TryEnqueue(Testing::MakeEntry(clock->UtcNow())));
    log.Dispose();
    EXPECT_EQ(Lines().size(), 50u);
    EXPECT_FALSE(log.TryEnqueue(Testing::MakeEntry(clock->UtcNow())));
    EXPECT_EQ(log.Dropped(), 0);
    log.Dispose();
}

// The writer keeps its time on the log's clock (here a manual one, which nobody moves unless the
// test does): an idle writer is woken by an entry and writes it at once; after a batch it rests a
// window, and what is queued meanwhile waits for the window's end and goes in one batch; once
// nothing comes it sleeps until the quiet spell ends, syncs, and is idle again.
TEST_F(ActionLogTest, TheWriterRestsAWindowAfterABatchAndSleepsUntilALineIsQueuedOrASyncIsDue) {
    const auto files = std::make_shared<Testing::FaultyFiles>();
    ActionLog log(std::make_shared<ActionLogCore>(folder / "actions", files, clock), 16);
    log.Start();
    const SyncPolicy::Limits limits;
    const auto lines = [&](std::size_t n) {
        Bridge::Testing::waitUntil([&] { return Lines().size() == n; }, std::to_string(n) + " lines");
    };
    const auto deadline = [&] { Bridge::Testing::waitUntil([&] { return clock->PendingWakes() == 1; }, "a deadline"); };
    for (const std::size_t first : {1u, 4u}) {
        SCOPED_TRACE(first);
        ASSERT_TRUE(log.TryEnqueue(Testing::MakeEntry(clock->UtcNow())));
        lines(first); // the clock did not move: the idle writer was woken
        deadline();   // the window's end
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(log.TryEnqueue(Testing::MakeEntry(clock->UtcNow())));
        clock->Advance(limits.BatchWindow - std::chrono::nanoseconds(1));
        EXPECT_EQ(Lines().size(), first); // resting: not woken by the entries
        clock->Advance(std::chrono::nanoseconds(1));
        lines(first + 2);
        deadline(); // the next window's end
        clock->Advance(limits.BatchWindow);
        deadline(); // nothing came: the quiet spell's end, counted from the last batch
        EXPECT_EQ(files->Syncs(), static_cast<int>(first / 4)); // written, not yet synced
        clock->Advance(limits.LingerFor - limits.BatchWindow - std::chrono::nanoseconds(1));
        EXPECT_EQ(files->Syncs(), static_cast<int>(first / 4));
        clock->Advance(std::chrono::nanoseconds(1));
        Bridge::Testing::waitUntil([&] { return files->Syncs() == static_cast<int>(first / 4 + 1); }, "the sync");
        Bridge::Testing::waitUntil([&] { return clock->PendingWakes() == 0; }, "an idle writer");
    }
    log.Dispose();
    EXPECT_EQ(Lines().size(), 6u);
}

// A resting writer is still woken when the queue fills up to half its capacity, before it would
// refuse entries.
TEST_F(ActionLogTest, AQueueFilledToHalfItsCapacityWakesARestingWriter) {
    ActionLog log(MakeCore(), 4);
    log.Start();
    ASSERT_TRUE(log.TryEnqueue(Testing::MakeEntry(clock->UtcNow())));
    Bridge::Testing::waitUntil([&] { return Lines().size() == 1; }, "the first line");
    Bridge::Testing::waitUntil([&] { return clock->PendingWakes() == 1; }, "the window's end");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(log.TryEnqueue(Testing::MakeEntry(clock->UtcNow())));
    Bridge::Testing::waitUntil([&] { return Lines().size() == 3; }, "the half-full queue's lines");
    EXPECT_EQ(log.Dropped(), 0);
    log.Dispose();
}

TEST_F(ActionLogTest, ALogThatCannotMakeItsFolderCountsEveryEntryAndNeverThrows) {
    // A file where the folder should be: nothing can be written, and nothing escapes.
    std::ofstream(folder / "actions") << "x";
    std::ostringstream warnings;
    const auto logger =
        std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(warnings));
    ActionLog log(MakeCore(), 8, logger);
    log.Start();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(log.TryEnqueue(Testing::MakeEntry(clock->UtcNow())));
    log.Dispose();
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "actions"));
    // The warning names the kind of failure, never a path or a value.
    EXPECT_NE(warnings.str().find("action log: a write failed (filesystem_error); the line is counted as lost"),
              std::string::npos)
        << warnings.str();
    EXPECT_EQ(warnings.str().find(folder.Path().string()), std::string::npos);
}

} // namespace
} // namespace Tovra::Bridge::ActionLog
