/*
 * Exercises a file-backed store of recordings in a temporary folder, plus helpers that name a
 * recording's fill steps and print a saved time. Each recording sits in one file named after its
 * id with .json, so a test can go through the store or write a file straight to the folder and see
 * how the store reads it. Save answers with an optional error, where nullopt means success; List
 * returns the usable recordings and a count of skipped entries.
 */
#include "Recordings/RecordingStore.hpp"

#include "Protocol/ProtocolJson.hpp"
#include "Recordings/RecordingSlots.hpp"
#include "Recordings/SavedTime.hpp"
#include "Storage/SecureFile.hpp"
#include "support/RecordingSamples.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace Tovra::Bridge::Recordings {
namespace {

using Protocol::ErrorCode;
using Testing::RecordingSamples;

std::string json(const Protocol::Recording& recording) {
    return Protocol::RecordInfo<Protocol::Recording>::Write(recording);
}

// Goes round Save's checks so that a test can plant damaged or foreign files. The parent folder is
// made first because ofstream doesn't create one, and the temporary stream closes at the end of
// its statement, so the bytes are written before the next store call.
void writeRaw(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

Protocol::TovraError refusal(ErrorCode code, std::string message) {
    return Protocol::TovraError{.Code = code, .Message = std::move(message), .Recoverable = false};
}

class RecordingStoreTest : public ::testing::Test {
protected:
    // The order of these three matters: members are built as declared, folder is derived from
    // data, and store takes folder. Nothing creates the folder yet, which the tests about refused
    // saves and a missing folder rely on.
    Testing::TempFolder data;
    std::filesystem::path folder = data / "recordings";
    RecordingStore store{folder};

    std::filesystem::path fileOf(const std::string& id) const { return folder / (id + ".json"); }
};

TEST_F(RecordingStoreTest, SavesUserOnlyInTheCodecsFormAndReadsItBack) {
    const auto recording = RecordingSamples::Of({RecordingSamples::Click("Send"), RecordingSamples::Fill("Email")});
    EXPECT_EQ(store.Save(recording), std::nullopt);
    const auto path = fileOf(RecordingSamples::Id);
    EXPECT_TRUE(Storage::SecureFile::IsUserOnly(folder));
    EXPECT_TRUE(Storage::SecureFile::IsUserOnly(path));
    std::ifstream file(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), json(recording));
    EXPECT_EQ(store.Get(RecordingSamples::Id), recording);
    EXPECT_EQ(store.List(), (RecordingList{{recording}, 0}));
}

TEST_F(RecordingStoreTest, RefusesWhatIsNotAValidRecording) {
    auto upper = RecordingSamples::Of({RecordingSamples::Click("Send")}, "0F8FAD5B-D9CB-469F-A165-70867728950E");
    auto clickWithOption = RecordingSamples::Click("Send");
    clickWithOption.Option = "red";
    auto pressWithoutKey = RecordingSamples::Press("Search", Protocol::RecordingKey::Enter);
    pressWithoutKey.Key.reset();
    auto unresolvedWithRole = RecordingSamples::Unresolved();
    unresolvedWithRole.Role = "button";
    auto fillWithoutPath = RecordingSamples::Fill("Email");
    fillWithoutPath.Path.reset();
    struct Case {
        Protocol::Recording Recording;
        // Holds nullopt when no single step is at fault. Such a recording can still be refused by
        // Save, as the upper-case id and the empty step list show.
        std::optional<std::string> StepViolation;
    };
    // Step numbers count from zero, so a bad click after a good one is reported as steps[1].
    const Case cases[] = {
        {upper, std::nullopt},
        {RecordingSamples::Of({RecordingSamples::Click("Send"), clickWithOption}),
         "steps[1]: not the fields of a click step"},
        {RecordingSamples::Of({pressWithoutKey}), "steps[0]: not the fields of a press step"},
        {RecordingSamples::Of({RecordingSamples::Fill("Email"), RecordingSamples::Fill("Name"), unresolvedWithRole}),
         "steps[2]: not the fields of a unresolved step"},
        {RecordingSamples::Of({fillWithoutPath}), "steps[0]: not the fields of a fill step"},
        {RecordingSamples::Of({}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecordingStore::StepViolation(c.Recording), c.StepViolation);
        EXPECT_EQ(store.Save(c.Recording), refusal(ErrorCode::InternalError, "the recording is not valid"));
    }
    EXPECT_FALSE(std::filesystem::exists(folder)) << "nothing is written for a refused recording";
    // The same upper-case file put there by hand is never listed.
    writeRaw(folder / "0F8FAD5B-D9CB-469F-A165-70867728950E.json", json(upper));
    EXPECT_EQ(store.List(), (RecordingList{{}, 1}));
    EXPECT_EQ(store.Get("0F8FAD5B-D9CB-469F-A165-70867728950E"), std::nullopt);
}

TEST_F(RecordingStoreTest, IdsAreLowerCaseHyphenatedUuidsOnly) {
    EXPECT_TRUE(RecordingStore::IsId("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_TRUE(RecordingStore::IsId("00000000-0000-0000-0000-000000000000"));
    // Rejected forms include capitals, braces, missing hyphens, a last group of eleven digits, the
    // non-hex letter g and an underscore as separator.
    for (const char* text : {"", "0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                             "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950", "notes",
                             "0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5b_d9cb-469f-a165-70867728950e"}) {
        EXPECT_FALSE(RecordingStore::IsId(text)) << text;
    }
}

TEST_F(RecordingStoreTest, AFileOfTheMaximumSizeIsSavedAndOneByteMoreIsNot) {
    // Long addresses bring the file near the limit; the last one is cut to hit it exactly.
    auto recording = RecordingSamples::Of({});
    // Stops at the first step that pushes the text past the limit, so the overshoot comes from the
    // last step alone and can be taken off its address.
    while (static_cast<std::int64_t>(json(recording).size()) <= RecordingStore::DefaultMaxBytes) {
        recording.Steps.push_back(RecordingSamples::Click("Next", "https://shop.example/" + std::string(1900, 'a')));
    }
    const auto size = static_cast<std::int64_t>(json(recording).size());
    ASSERT_GT(size, RecordingStore::DefaultMaxBytes);
    // A reference into the vector: adding another step could move the elements and leave it
    // dangling. Each 'a' is one byte in the JSON, so if the text were 700 bytes over, cutting 700
    // characters would land on the limit.
    auto& last = recording.Steps.back().Url;
    last.resize(last.size() - static_cast<std::size_t>(size - RecordingStore::DefaultMaxBytes));
    ASSERT_EQ(static_cast<std::int64_t>(json(recording).size()), RecordingStore::DefaultMaxBytes);
    EXPECT_EQ(store.Save(recording), std::nullopt);
    EXPECT_EQ(store.Get(RecordingSamples::Id), recording);

    last += "a";
    EXPECT_EQ(store.Save(recording), refusal(ErrorCode::QuotaExceeded, "this recording is too big to save"));
    // A file grown past the limit by hand is not read.
    writeRaw(fileOf(RecordingSamples::Id), json(recording));
    // The planted file replaced the one saved above, so nullopt comes from its size and not from a
    // missing file.
    EXPECT_EQ(store.Get(RecordingSamples::Id), std::nullopt);
}

TEST_F(RecordingStoreTest, EveryJsonFileCountsAgainstTheQuotaButAReplacementIsNeverRefused) {
    writeRaw(folder / "notes.json", "{}");
    // Starts at 1, so the loop writes 499 files and notes.json makes it 500, the limit. A new id
    // is then refused, while id 7, which already has a file, can be saved again.
    for (int i = 1; i < RecordingStore::DefaultMaxFiles; ++i) {
        const auto id = RecordingSamples::IdNumber(i);
        writeRaw(fileOf(id), json(RecordingSamples::Of({RecordingSamples::Click("Send")}, id)));
    }
    writeRaw(folder / "readme.txt", "not counted");
    const auto fresh = RecordingSamples::Of({RecordingSamples::Click("Send")});
    const auto refused = store.Save(fresh);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, refusal(ErrorCode::QuotaExceeded, "500 recordings are saved on this PC; delete some with "
                                                          "`tovra-browser recordings delete <id>`"));
    auto again = RecordingSamples::Of({RecordingSamples::Click("Pay")}, RecordingSamples::IdNumber(7));
    EXPECT_EQ(store.Save(again), std::nullopt);
    EXPECT_EQ(store.Get(again.RecordingId), again);
    const auto list = store.List();
    EXPECT_EQ(list.Recordings.size(), 499u);
    EXPECT_EQ(list.Skipped, 1) << "notes.json";
}

TEST_F(RecordingStoreTest, ListsNewestFirstThenByIdAndSkipsWhatItCannotTrust) {
    // a and b share the time 100, so their ids decide: b has number 1 and comes before a with
    // number 2. c, at 200, leads although its id is the highest.
    const auto a = RecordingSamples::Of({RecordingSamples::Click("A")}, RecordingSamples::IdNumber(2), 100);
    const auto b = RecordingSamples::Of({RecordingSamples::Click("B")}, RecordingSamples::IdNumber(1), 100);
    const auto c = RecordingSamples::Of({RecordingSamples::Click("C")}, RecordingSamples::IdNumber(3), 200);
    for (const auto& r : {a, b, c}) {
        ASSERT_EQ(store.Save(r), std::nullopt);
    }
    // Another id inside, broken JSON, a null, a step with the wrong fields, a link, a folder.
    writeRaw(fileOf(RecordingSamples::IdNumber(4)), json(a));
    writeRaw(fileOf(RecordingSamples::IdNumber(5)), "{\"recordingId\":");
    auto withNull = json(RecordingSamples::Of({RecordingSamples::Click("D")}, RecordingSamples::IdNumber(6)));
    // Puts the extra member just before the closing brace, which is the last character. The text
    // stays well-formed JSON, so the null is what gets it refused.
    withNull.insert(withNull.size() - 1, ",\"gap\":null");
    writeRaw(fileOf(RecordingSamples::IdNumber(6)), withNull);
    auto clickWithKey = RecordingSamples::Click("E");
    clickWithKey.Key = Protocol::RecordingKey::Tab;
    writeRaw(fileOf(RecordingSamples::IdNumber(8)),
             json(RecordingSamples::Of({clickWithKey}, RecordingSamples::IdNumber(8))));
    writeRaw(data / "outside.json",
             json(RecordingSamples::Of({RecordingSamples::Click("F")}, RecordingSamples::IdNumber(9))));
    // The link points at a recording that is valid for id 9, so being a link is the sole reason to
    // skip it.
    std::filesystem::create_symlink(data / "outside.json", fileOf(RecordingSamples::IdNumber(9)));
    std::filesystem::create_directory(fileOf(RecordingSamples::IdNumber(10)));

    EXPECT_EQ(store.List(), (RecordingList{{c, b, a}, 6}));
    for (int n : {4, 5, 6, 8, 9, 10}) {
        EXPECT_EQ(store.Get(RecordingSamples::IdNumber(n)), std::nullopt) << n;
    }
}

TEST_F(RecordingStoreTest, WithoutAFolderTheListIsEmptyAndNothingIsFoundOrDeleted) {
    EXPECT_EQ(store.List(), (RecordingList{{}, 0}));
    EXPECT_EQ(store.Get(RecordingSamples::Id), std::nullopt);
    EXPECT_FALSE(store.Delete(RecordingSamples::Id));
}

TEST_F(RecordingStoreTest, DeletesOnlyTheFileOfAnId) {
    ASSERT_EQ(store.Save(RecordingSamples::Of({RecordingSamples::Click("Send")})), std::nullopt);
    writeRaw(folder / "notes.json", "{}");
    EXPECT_FALSE(store.Delete("notes"));
    EXPECT_FALSE(store.Delete("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    EXPECT_FALSE(store.Delete(RecordingSamples::IdNumber(1)));
    EXPECT_TRUE(store.Delete(RecordingSamples::Id));
    EXPECT_FALSE(std::filesystem::exists(fileOf(RecordingSamples::Id)));
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.json"));
    // A file that is not a valid recording is still deleted by its id.
    writeRaw(fileOf(RecordingSamples::IdNumber(3)), "damaged");
    EXPECT_TRUE(store.Delete(RecordingSamples::IdNumber(3)));
}

TEST_F(RecordingStoreTest, AFolderThatCannotBeMadeIsAnInternalErrorNamingItsKind) {
    writeRaw(data / "blocked", "a file where a folder should be");
    // The parent is a regular file, so creating the folder below it fails. The message carries the
    // kind of error without the path.
    RecordingStore blocked(data / "blocked" / "recordings");
    EXPECT_EQ(blocked.Save(RecordingSamples::Of({RecordingSamples::Click("Send")})),
              refusal(ErrorCode::InternalError, "could not write the recording (NotADirectory)"));
}

TEST(RecordingStoreArgumentsTest, RefusesAnEmptyFolderAndLimitsOfZero) {
    EXPECT_THROW(RecordingStore(""), std::invalid_argument);
    EXPECT_THROW(RecordingStore("/tmp/x", 0), std::out_of_range);
    EXPECT_THROW(RecordingStore("/tmp/x", 1, 0), std::out_of_range);
}

TEST(RecordingSlotsTest, NamesEachFillStepBySlotOrElementNameAndNumbersRepeats) {
    const auto recording =
        RecordingSamples::Of({RecordingSamples::Fill("Email"), RecordingSamples::Click("Send"),
                              RecordingSamples::Fill("Email"), RecordingSamples::Fill("Email (2)"),
                              RecordingSamples::Fill("Full name", "Name"), RecordingSamples::Fill("Other", "Name")});
    // The number paired with each name is the step's index, so the click at 1 leaves a gap. The
    // second Email becomes Email (2); the step whose own name is already Email (2) then collides
    // with it and gets Email (2) (2). For the last two steps the second argument, Name, wins over
    // the element's name.
    EXPECT_EQ(RecordingSlots::Of(recording),
              (std::vector<RecordingSlot>{
                  {"Email", 0}, {"Email (2)", 2}, {"Email (2) (2)", 3}, {"Name", 4}, {"Name (2)", 5}}));
    auto nameless = RecordingSamples::Fill("x");
    nameless.Name.reset();
    EXPECT_THROW(RecordingSlots::Of(RecordingSamples::Of({nameless})), std::logic_error);
}

// Puts TZ back as it was when the test ends.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        // Copied into a string because the pointer from getenv may not survive the setenv that
        // follows.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
    }
    ~TimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Nullopt means TZ was not set, in which case the destructor unsets it; an empty value is a
    // different setting.
    std::optional<std::string> previous_;
};

TEST(SavedTimeTest, ShowsLocalTimeInTheZoneOfTheMomentAndAQuestionMarkPastTheYear9999) {
    // 2025-01-01T00:00:59.999Z
    constexpr std::int64_t newYear = 1735689659999;
    {
        // Seconds and milliseconds are cut off, not rounded: 00:00:59.999 still shows 00:00. The
        // inner braces end each TimeZone before the next begins.
        const TimeZone utc("UTC0");
        EXPECT_EQ(savedTime(newYear), "2025-01-01 00:00");
        EXPECT_EQ(savedTime(0), "1970-01-01 00:00");
        EXPECT_EQ(savedTime(253402300799999), "9999-12-31 23:59");
        EXPECT_EQ(savedTime(253402300800000), "?");
    }
    {
        // POSIX zone strings count hours west of Greenwich, so ICT-7 is seven hours ahead of UTC
        // and EST5 is five behind, which moves the date back to 31 December.
        const TimeZone hanoi("ICT-7");
        EXPECT_EQ(savedTime(newYear), "2025-01-01 07:00");
    }
    {
        const TimeZone newYork("EST5");
        EXPECT_EQ(savedTime(newYear), "2024-12-31 19:00");
    }
}

} // namespace
} // namespace Tovra::Bridge::Recordings
