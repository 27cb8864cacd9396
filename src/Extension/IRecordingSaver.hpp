#pragma once

#include <optional>

#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Extension {

// Where the extension session hands a recording that the user saved (REC_SAVE). The recordings
// store implements it; the daemon has none in hosted mode.
class IRecordingSaver {
public:
    virtual ~IRecordingSaver() = default;

    // Stores the recording: nothing on success, else the error to answer with (not recoverable).
    // Never throws for a bad recording.
    virtual std::optional<Protocol::TovraError> Save(const Protocol::Recording& recording) = 0;

protected:
    IRecordingSaver() = default;
    IRecordingSaver(const IRecordingSaver&) = delete;
    IRecordingSaver& operator=(const IRecordingSaver&) = delete;
};

} // namespace Tovra::Bridge::Extension
