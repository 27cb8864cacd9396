/*
 * Puts a reply builder for each of three read commands into the extension's answer table, so that
 * those commands are answered on its I/O thread while the test goes on.
 */
#pragma once

#include "support/ScriptedExtension.hpp"

#include <string>

namespace Tovra::Bridge::Testing {

// Scripts the extension's answers to the three page reads: a one-element snapshot
// (snap_aaaaaaaaaaaaaaaa of https://example.com/ with the given title and lines), the text
// "hello" and an 800x600 PNG screenshot, none of them truncated.
inline void AnswerPageReads(ScriptedExtension& extension, std::string title, std::string lines) {
    // The title and lines are moved into the builder, which outlives this call. It runs once for
    // each snapshot command and copies them into the result, so repeated snapshots give the same
    // page under the new command's request id.
    extension.Answer("CMD_SNAPSHOT", ScriptedExtension::Reply::Result(
                                         [title = std::move(title), lines = std::move(lines)](const std::string& id) {
                                             return Protocol::SnapshotResult{.RequestId = id,
                                                                             .SnapshotId = "snap_aaaaaaaaaaaaaaaa",
                                                                             .Url = "https://example.com/",
                                                                             .Title = title,
                                                                             .Lines = lines,
                                                                             .Truncated = false,
                                                                             .ElementCount = 1};
                                         }));
    // As with the other two, a later Answer for the same command type replaces this entry, so a
    // test can call this function first and then override a single read.
    extension.Answer("CMD_GET_TEXT", ScriptedExtension::Reply::Result([](const std::string& id) {
                         return Protocol::TextResult{.RequestId = id, .Text = "hello", .Truncated = false};
                     }));
    // Width and Height are set by hand and not measured from Data.
    extension.Answer("CMD_SCREENSHOT", ScriptedExtension::Reply::Result([](const std::string& id) {
                         return Protocol::ScreenshotResult{.RequestId = id,
                                                           .Format = Protocol::ImageFormat::Png,
                                                           .Data = "iVBORw0KGgo=",
                                                           .Width = 800,
                                                           .Height = 600,
                                                           .Truncated = false};
                     }));
}

} // namespace Tovra::Bridge::Testing
