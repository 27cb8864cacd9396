/*
 * Runs a scripted extension against a daemon fixture and checks both halves of saving a recording:
 * the reply that comes back and what lies on disk. The pairing is seeded first, then the handshake
 * runs, then two saves go out, one accepted and one refused.
 */
#include "Recordings/RecordingStore.hpp"

#include "support/DaemonFixture.hpp"
#include "support/RecordingSamples.hpp"
#include "support/ScriptedExtension.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::Recordings {
namespace {

using Testing::DaemonFixture;
using Testing::RecordingSamples;
using Testing::ScriptedExtension;

// A local extension hands its recordings to the daemon's store, which answers for each.
TEST(RecordingSaveTest, ALocalExtensionsRecordingIsStoredAndAnsweredForEach) {
    DaemonFixture daemon;
    const auto credentials = ScriptedExtension::NewCredentials("chrome-abcdefgh");
    daemon.SeedPairing(credentials.BrowserId, credentials.Secret, ScriptedExtension::DefaultExtensionId);
    ScriptedExtension ext(daemon.WsPort());
    ext.Handshake(credentials, 19);

    const auto recording = RecordingSamples::Of({RecordingSamples::Fill("Email"), RecordingSamples::Click("Send")});
    ext.Send(Protocol::RecSave{recording});
    EXPECT_EQ(ext.Expect<Protocol::RecSaved>(), (Protocol::RecSaved{RecordingSamples::Id, std::nullopt}));
    // A second store opened on the daemon's own folder reads the file independently, so a good
    // reply alone can't make this pass.
    const RecordingStore store(daemon.DataDir() / "recordings");
    EXPECT_EQ(store.Get(RecordingSamples::Id), recording);

    // Valid on the wire, but a click never carries an option: the store refuses it.
    auto odd = RecordingSamples::Click("Send");
    odd.Option = "red";
    const auto refused = RecordingSamples::Of({odd}, RecordingSamples::IdNumber(1));
    ext.Send(Protocol::RecSave{refused});
    EXPECT_EQ(ext.Expect<Protocol::RecSaved>(),
              (Protocol::RecSaved{refused.RecordingId, Protocol::TovraError{.Code = Protocol::ErrorCode::InternalError,
                                                                            .Message = "the recording is not valid",
                                                                            .Recoverable = false}}));
    // The refused save used another id, IdNumber(1), so the first recording must still be listed
    // unchanged and alone.
    EXPECT_EQ(store.List().Recordings, std::vector<Protocol::Recording>{recording});
}

} // namespace
} // namespace Tovra::Bridge::Recordings
