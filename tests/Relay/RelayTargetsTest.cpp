// The relay targets store on real files: strict reading, compare-and-swap changes, the removal
// event on the daemon's loop and the start-up reconcile with the relay pairings.

#include "support/AsyncTestSupport.hpp"
#include "support/StateFiles.hpp"
#include "support/TempFolder.hpp"
#include "support/WaitUntil.hpp"

#include "Async/EventLoop.hpp"
#include "Pairing/PairingStore.hpp"
#include "Relay/RelayTargets.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace Tovra::Bridge::Relay {
namespace {

using namespace Testing;
using namespace std::chrono_literals;

// Exercises RelayTargets on files in a temporary folder. Load reads the file or starts empty when
// there is none, and changes are saved to the file, where a new Load finds them. Removals are
// reported through the executor passed to Load, so a subscriber hears of a change from another
// thread only once that loop runs. Tests with a plain io_context therefore call RunUntilIdle
// before they look, and the one with an EventLoop queues a step behind the event. fileWith and
// entry put together the JSON for the reading test.
constexpr std::string_view IdA = "AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view IdB = "BBBBBBBBBBBBBBBBBBBBBB";
const Platform::Clock::UtcTime Noon{std::chrono::sys_days{std::chrono::March / 2 / 2026} + 12h};

// Both arguments go in as raw JSON, so a caller can pass several entries joined by a comma, or
// null in place of an entry.
std::string fileWith(std::string_view targets, std::string_view version = "1") {
    return R"({"version":)" + std::string(version) + R"(,"targets":[)" + std::string(targets) + "]}";
}

// browser is raw JSON, either null or a string with its own quotes, whereas the other fields are
// quoted here. extra has to bring its leading comma.
std::string entry(std::string_view relayId, std::string_view url, std::string_view browser, std::string_view state,
                  std::string_view extra = "") {
    return R"({"relayId":")" + std::string(relayId) + R"(","relayUrl":")" + std::string(url) + R"(","browserId":)" +
           std::string(browser) + R"(,"state":")" + std::string(state) + R"(","addedAt":"2026-01-01T00:00:00Z")" +
           std::string(extra) + "}";
}

TEST(RelayTargetsTest, ReadsOnlyWellFormedFiles) {
    const std::string notValid = " is not a valid relay targets file";
    const std::string version = ": unsupported relay targets file version";
    const std::string invalid = ": invalid or duplicate relay target";
    const auto good = entry(IdA, "wss://relay.example", "null", "pending");
    struct Case {
        std::string Text;
        std::optional<std::string> Suffix; // none: loads
    };
    // The refusal text depends on what is wrong: broken JSON, unknown members and an unknown state
    // make the file not valid, a wrong version is named as such, and entries that parse but break
    // a rule are invalid. A bare null counts as an unsupported version. An active target needs a
    // browser, a pending one may have one or not, and a url with a trailing slash isn't accepted.
    const Case cases[] = {
        {fileWith(good), std::nullopt},
        {fileWith(entry(IdA, "wss://relay.example", R"("chrome-abcdefgh")", "pending")), std::nullopt},
        {fileWith(good + "," + good), invalid},
        {fileWith(entry(IdA, "wss://relay.example/", "null", "pending")), invalid},
        {fileWith(good, "2"), version},
        {"null", version},
        {fileWith(entry(IdA, "wss://relay.example", "null", "pending", R"(,"note":"x")")), notValid},
        {fileWith(entry(IdA, "wss://relay.example", "null", "active")), invalid},
        {fileWith(entry(IdA, "wss://relay.example", "null", "paused")), notValid},
        {fileWith(
             R"({"relayId":"AAAAAAAAAAAAAAAAAAAAAA","relayUrl":"wss://r.example","state":"pending","addedAt":"x"})"),
         notValid},
        {fileWith(entry("short", "wss://relay.example", "null", "pending")), invalid},
        {fileWith("null"), invalid},
        {R"({"version":1,"targets":[],"extra":1})", notValid},
        {"{", notValid},
    };
    boost::asio::io_context loop;
    for (const auto& c : cases) {
        TempFolder folder;
        const auto path = folder / "relay-targets.json";
        writeFile(path, c.Text);
        const auto refusal = refusalOf([&] { RelayTargets::Load(folder.Path(), loop.get_executor()); });
        if (!c.Suffix) {
            EXPECT_FALSE(refusal) << c.Text << ": " << (refusal ? refusal->What : "");
            continue;
        }
        ASSERT_TRUE(refusal) << c.Text;
        EXPECT_EQ(refusal->What, path.string() + *c.Suffix) << c.Text;
    }
}

TEST(RelayTargetsTest, WritesSortedIndentedUserOnlyAndReadsItBack) {
    TempFolder folder;
    boost::asio::io_context loop;
    auto targets = RelayTargets::Load(folder.Path(), loop.get_executor());
    EXPECT_FALSE(std::filesystem::exists(folder / "relay-targets.json")) << "a missing file is written only on change";
    // B goes in before A, which makes the sorting visible in the file, and the default port 443 is
    // dropped from its url when stored.
    targets->SetPending("wss://b.example:443", IdB, Noon);
    const auto a = targets->SetPending("ws://127.0.0.1:9", IdA, Noon);
    EXPECT_EQ(a, (RelayTarget{std::string(IdA), "ws://127.0.0.1:9", std::nullopt, RelayTargetState::Pending,
                              "2026-03-02T12:00:00Z"}));
    // Replace expects the stored target as its first argument; a is what SetPending returned, so
    // it still matches.
    ASSERT_TRUE(targets->Replace(a, a.With(RelayTargetState::Active, "chrome-abcdefgh")));
    EXPECT_EQ(modeOf(folder / "relay-targets.json") & 0777, 0600u);
    // The file is compared byte for byte: CRLF line ends, two-space indents, entries ordered by
    // relay id, an explicit null for a missing browser and no line end after the last brace.
    EXPECT_EQ(
        readFile(folder / "relay-targets.json"),
        "{\r\n  \"version\": 1,\r\n  \"targets\": [\r\n    {\r\n      \"relayId\": \"AAAAAAAAAAAAAAAAAAAAAA\",\r\n"
        "      \"relayUrl\": \"ws://127.0.0.1:9\",\r\n      \"browserId\": \"chrome-abcdefgh\",\r\n"
        "      \"state\": \"active\",\r\n      \"addedAt\": \"2026-03-02T12:00:00Z\"\r\n    },\r\n    {\r\n"
        "      \"relayId\": \"BBBBBBBBBBBBBBBBBBBBBB\",\r\n      \"relayUrl\": \"wss://b.example\",\r\n"
        "      \"browserId\": null,\r\n      \"state\": \"pending\",\r\n"
        "      \"addedAt\": \"2026-03-02T12:00:00Z\"\r\n    }\r\n  ]\r\n}");
    EXPECT_EQ(RelayTargets::Load(folder.Path(), loop.get_executor())->List(), targets->List());
}

TEST(RelayTargetsTest, ChangesAreCompareAndSwapAndRaiseRemovedOnce) {
    TempFolder folder;
    // This thread stands in for the loop: the removals reach the subscriber when it runs.
    boost::asio::io_context loop;
    auto targets = RelayTargets::Load(folder.Path(), loop.get_executor());
    std::vector<std::string> removed;
    targets->SubscribeRemoved([&](const std::string& relayId) { removed.push_back(relayId); });

    const auto pending = targets->SetPending("wss://relay.example", IdA, Noon);
    const auto active = pending.With(RelayTargetState::Active, "chrome-abcdefgh");
    ASSERT_TRUE(targets->Replace(pending, active));
    // The entry is active by now, so pending no longer matches. An empty second argument asks for
    // removal, which must then not happen either.
    EXPECT_FALSE(targets->Replace(pending, std::nullopt)) << "a stale expected target loses";
    EXPECT_THROW(targets->Replace(active, RelayTarget{std::string(IdB)}), std::invalid_argument);

    // Pending again: the browser id stays, AddedAt is renewed.
    const auto again = targets->SetPending("wss://relay.example", IdA, Noon + 1h);
    EXPECT_EQ(again.BrowserId, "chrome-abcdefgh");
    EXPECT_EQ(again.State, RelayTargetState::Pending);
    EXPECT_EQ(again.AddedAt, "2026-03-02T13:00:00Z");

    EXPECT_THROW(targets->SetPending("https://relay.example", IdB, Noon), std::invalid_argument);
    EXPECT_THROW(targets->SetPending("wss://relay.example", "short", Noon), std::invalid_argument);

    // Comparing inodes detects a save that puts a new file in place, even if the content were the
    // same.
    const auto before = inodeOf(targets->Path());
    EXPECT_TRUE(targets->RemoveByBrowserId("edge-zzzzzzzz").empty());
    EXPECT_EQ(inodeOf(targets->Path()), before) << "nothing removed, nothing written";
    RunUntilIdle(loop);
    EXPECT_TRUE(removed.empty());

    targets->SetPending("wss://relay.example", IdB, Noon);
    // SetPending kept the browser id of A, so the search finds it although A is pending again; B
    // has no browser and stays.
    EXPECT_EQ(targets->RemoveByBrowserId("chrome-abcdefgh"), std::vector<std::string>{std::string(IdA)});
    EXPECT_FALSE(targets->Remove(IdA));
    EXPECT_TRUE(targets->Remove(IdB));
    RunUntilIdle(loop);
    EXPECT_EQ(removed, (std::vector<std::string>{std::string(IdA), std::string(IdB)}));
}

TEST(RelayTargetsTest, SubscribersAreCalledOnTheLoopWhicheverThreadChangesTheTargets) {
    TempFolder folder;
    Async::EventLoop loop;
    auto& context = loop.Context();
    // Kept and read on the loop's thread only.
    std::vector<std::pair<std::string, std::thread::id>> calls;
    auto targets = RelayTargets::Load(folder.Path(), context.get_executor());
    targets->SetPending("wss://relay.example", IdA, Noon);
    targets->SetPending("wss://relay.example", IdB, Noon);
    targets->SetPending("wss://relay.example", "CCCCCCCCCCCCCCCCCCCCCC", Noon);
    // What a step on the loop leaves: the calls so far, and the loop's thread.
    const auto onLoop = [&](std::function<void()> step) {
        std::promise<std::pair<std::vector<std::pair<std::string, std::thread::id>>, std::thread::id>> done;
        auto future = done.get_future();
        // Capturing by reference works because onLoop blocks until the step has run. The copy of
        // calls is made on the loop's thread, so the test thread never reads the vector itself.
        boost::asio::post(context, [&] {
            step();
            done.set_value({calls, std::this_thread::get_id()});
        });
        return waitFor(future);
    };

    std::uint64_t subscription = 0;
    const auto loopThread = onLoop([&] {
                                subscription = targets->SubscribeRemoved([&](const std::string& relayId) {
                                    calls.emplace_back(relayId, std::this_thread::get_id());
                                });
                            }).second;
    // With one and the same thread, the thread ids recorded below would prove nothing.
    ASSERT_NE(loopThread, std::this_thread::get_id());

    // A change on the loop has called the subscribers when it returns.
    std::size_t seenWhenRemoved = 0;
    onLoop([&] {
        targets->Remove(IdA);
        // Read in the same step, straight after Remove: a call merely posted to the loop would
        // leave the size at 0 here.
        seenWhenRemoved = calls.size();
    });
    EXPECT_EQ(seenWhenRemoved, 1u);

    // A change on this thread reaches them on the loop.
    EXPECT_TRUE(targets->Remove(IdB));
    // The empty step is queued after the removal's event, so the event has run when the copy of
    // the calls is taken.
    const auto seen = onLoop([] {}).first;
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::thread::id>>{{std::string(IdA), loopThread},
                                                                          {std::string(IdB), loopThread}}));

    // An unsubscription from this thread reaches the loop as well, before what comes after it.
    targets->UnsubscribeRemoved(subscription);
    EXPECT_TRUE(targets->Remove("CCCCCCCCCCCCCCCCCCCCCC"));
    EXPECT_EQ(onLoop([] {}).first.size(), 2u);
}

TEST(RelayTargetsTest, ALocalPairingDropsTheBrowsersRelayTargets) {
    TempFolder folder;
    boost::asio::io_context loop;
    auto targets = RelayTargets::Load(folder.Path(), loop.get_executor());
    const auto a = targets->SetPending("wss://relay.example", IdA, Noon);
    targets->Replace(a, a.With(RelayTargetState::Active, "chrome-abcdefgh"));
    targets->SetPending("wss://relay.example", IdB, Noon);
    // No target has this browser id, so B can go only because of the relay named in the second
    // argument.
    targets->OnLocalPairing("edge-zzzzzzzz", "relay:" + std::string(IdB));
    EXPECT_EQ(targets->List().size(), 1u) << "the relay the browser came through before";
    // Here it's the browser id that matches, and A goes without a relay being named.
    targets->OnLocalPairing("chrome-abcdefgh", std::nullopt);
    EXPECT_TRUE(targets->List().empty());
}

TEST(RelayTargetsTest, ReconcileBringsTargetsAndRelayPairingsIntoLine) {
    TempFolder folder;
    auto pairings = Pairing::PairingStore::Load(folder.Path());
    const std::vector<std::uint8_t> secret(32, 1);
    const auto allow = [](std::optional<std::string_view>) { return true; };
    // The relay: prefix and the id after it tie a pairing to its target. Three situations follow:
    // A has both, C has only the pairing, and the local one has no such prefix and must be left
    // alone.
    pairings->TryAdd("chrome-aaaaaaaa", secret, "relay:" + std::string(IdA), Noon, allow, false);
    pairings->TryAdd("chrome-cccccccc", secret, "relay:CCCCCCCCCCCCCCCCCCCCCC", Noon, allow, false);
    pairings->TryAdd("local-dddddddd", secret, "abcdefghijklmnopabcdefghijklmnop", Noon, allow, false);

    boost::asio::io_context loop;
    auto targets = RelayTargets::Load(folder.Path(), loop.get_executor());
    targets->SetPending("wss://relay.example", IdA, Noon); // pending, its pairing exists
    targets->SetPending("wss://relay.example", IdB, Noon); // no pairing
    std::vector<std::string> removed;
    targets->SubscribeRemoved([&](const std::string& relayId) { removed.push_back(relayId); });

    // Changes both stores: A turns active and takes the browser id from its pairing, B is removed
    // for lack of one, and C's pairing is dropped.
    targets->Reconcile(*pairings);
    RunUntilIdle(loop);
    const auto list = targets->List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].State, RelayTargetState::Active);
    EXPECT_EQ(list[0].BrowserId, "chrome-aaaaaaaa");
    // Turning A active raises no event; the removal of B does.
    EXPECT_EQ(removed, std::vector<std::string>{std::string(IdB)});
    EXPECT_FALSE(pairings->Contains("chrome-cccccccc")) << "a relay pairing without its target goes";
    EXPECT_TRUE(pairings->Contains("local-dddddddd"));
    EXPECT_TRUE(pairings->Contains("chrome-aaaaaaaa"));
}

} // namespace
} // namespace Tovra::Bridge::Relay
