#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mcp/PageCommands.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Mcp/ToolRunner.hpp"
#include "Net/McpServer.hpp"
#include "Protocol/RawJson.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"
#include "Uploads/UploadCheck.hpp"
#include "Uploads/UploadFolder.hpp"
#include "Uploads/UploadPaths.hpp"

namespace Tovra::Bridge::Mcp {

// The tools that reach furthest into a page: an agent's script function run in the page, a wait
// for a script condition, and files put into a file input. Script tools only check their
// arguments; the extension enforces the user's script switch. Uploads of this computer's files
// come only from the upload folder, are resolved and checked before anything is sent, and are
// never read for a browser reached through a cloud relay; URLs, fetched by the browser itself,
// are allowed everywhere. Keeps no state between calls. The script tools are their steps alone;
// the upload's own handler adds the gate, the folder and the resolution to its step.
class TovraScriptUploadTools {
public:
    // Each argument is required.
    TovraScriptUploadTools(std::shared_ptr<const PageCommands> commands, std::shared_ptr<Uploads::UploadFolder> folder,
                           std::shared_ptr<const Uploads::UploadPaths> paths);

    // The declarations of page_evaluate_script, page_upload_file and page_wait_for_condition.
    static const std::vector<ToolDeclaration>& Declarations();

    // The steps of page_evaluate_script and page_wait_for_condition, in that order.
    static const std::vector<ToolSteps>& Steps();
    // The steps of page_upload_file: its command as it stands before the folder is read (for
    // files, none yet), and its answer, the reply passed on.
    static const ToolSteps& UploadSteps();

    // Adds the tools to `server` in the order of their declarations, each handler keeping `tools`
    // alive.
    static void Register(const std::shared_ptr<const TovraScriptUploadTools>& tools, Net::McpServer& server);

    // page_upload_file: its step, then the browser's gate; for files the relay refusal, the upload
    // folder and the names resolved in it, each file's final path in the command.
    boost::asio::awaitable<Net::McpToolResult> PageUploadFileAsync(Net::McpCallContext& call) const;

    // What page_upload_file asks for before anything outside its arguments is looked at.
    struct UploadRequest {
        // The command with the urls given, or with no files yet.
        Protocol::CmdUpload Command;
        // The names of the files to resolve in the upload folder; none for urls.
        std::vector<std::string> Files;
        friend bool operator==(const UploadRequest&, const UploadRequest&) = default;
    };
    // The request, or the first argument error, in this order: the browserId's form, exactly one
    // of files or urls; then each URL and the record's rules, or the record's rules (the page,
    // snapshot and ref before any file) and the names' text rules.
    static ArgumentResult<UploadRequest> UploadStep(const ToolArgs& args);

    // The script answer {value?, truncated, exception?}: a complete value that reads as JSON under
    // ParseValue's rules is passed on as that JSON (number lexemes unchanged), any other value as
    // its text in a JSON string.
    static std::string EvaluateAnswer(const Protocol::EvaluateResult& reply);
    // Deeper values come back as text: what a page returns is not trusted to be shallow.
    static constexpr int MaxValueDepth = 63;
    // The value as JSON: nesting at most `maxDepth` levels deep, no member name twice in one
    // object; nothing when the text breaks a rule or is no JSON document.
    static std::optional<Protocol::RawJson> ParseValue(std::string_view text, int maxDepth = MaxValueDepth);

    // Whether a URL may be handed to the browser to fetch: at most 2048 characters, no character
    // at or below U+0020, no U+007F, no backslash, an absolute http(s) URI without user
    // information and with a host.
    static bool IsUploadUrl(std::string_view url);

    // The argument error of a refused upload name: "files[<i>] <reason>", or the reason alone.
    static ArgumentError InvalidEntry(const Uploads::UploadCheck::Invalid& invalid);

private:
    std::shared_ptr<const PageCommands> commands_;
    std::shared_ptr<Uploads::UploadFolder> folder_;
    std::shared_ptr<const Uploads::UploadPaths> paths_;
};

} // namespace Tovra::Bridge::Mcp
