/*
 * Runs scripts on a page, waits for a condition there, and hands files or URLs to an upload
 * element. The two script tools are plain steps: one function builds the command, the runner sends
 * it, another turns the reply into the answer. The upload has a handler of its own, because local
 * files must be refused or resolved between checking the arguments and sending. UploadStep does
 * the checks that need neither folder nor browser; PageUploadFileAsync then asks the channel,
 * resolves the names and sends. Register brings both kinds together.
 */
#include "Mcp/TovraScriptUploadTools.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <set>
#include <stdexcept>

#include "Mcp/CallerScope.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolArguments.hpp"
#include "Mcp/ToolMethods.hpp"
#include "Mcp/ToolTable.hpp"
#include "Mcp/ToolParamRecords.hpp"
#include "Mcp/TovraTools.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Protocol/Utf8.hpp"
#include "Tovra/Bridge/Protocol/ToolNames.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Net::McpCallContext;
using Net::McpToolResult;
using Protocol::ErrorCode;

// Counted in UTF-16 units on the URL as given, not on its percent-encoded form: a euro sign counts
// as 1, although asUri turns it into nine characters.
constexpr std::int64_t MaxUrlLength = 2048;
// Only stands in for the real paths while the command's other fields are checked.
constexpr std::string_view PlaceholderFile = "/x";

// Depth of containers (a scalar is 0) and whether some object repeats a member name.
bool withinRules(const Protocol::RawJson& value, int depth, int maxDepth) {
    // With maxDepth 2, [[1]] passes, as its containers reach 1 and 2, while [[[1]]] fails at 3.
    // Testing before the descent also stops this recursion at the first container that is too
    // deep.
    if (value.IsArray() || value.IsObject()) {
        if (depth + 1 > maxDepth) {
            return false;
        }
    }
    if (value.IsArray()) {
        for (const auto& element : value.Elements()) {
            if (!withinRules(element, depth + 1, maxDepth)) {
                return false;
            }
        }
    } else if (value.IsObject()) {
        // A fresh set for each object, so only names within one object clash: {"a":{"a":1}} passes
        // and {"a":1,"a":2} does not.
        std::set<std::string_view> names;
        for (const auto& member : value.Members()) {
            if (!names.insert(member.Name).second || !withinRules(member.Value, depth + 1, maxDepth)) {
                return false;
            }
        }
    }
    return true;
}

// The URI form of an internationalised address for the parser's sake: bytes outside ASCII
// percent-encoded, as an IRI maps to a URI. The URL sent is the one the agent gave.
std::string asUri(std::string_view url) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri;
    for (const char ch : url) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could be negative, pass
        // as ASCII and stay unencoded. With it, the bytes C3 A9 become %C3%A9. Percent signs
        // already in the URL are copied unchanged.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x80) {
            uri += ch;
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0x0F];
        }
    }
    return uri;
}

ArgumentResult<std::vector<std::string>> presentStrings(const std::vector<std::optional<std::string>>& items,
                                                        std::string_view name) {
    std::vector<std::string> strings;
    for (const auto& item : items) {
        // A null item fails the whole list instead of being dropped, so the strings keep the
        // positions the caller gave them.
        if (!item) {
            return std::unexpected(
                ArgumentError{"argument '" + std::string(name) + "' items must be of type \"string\""});
        }
        strings.push_back(*item);
    }
    return strings;
}

// The command's record rules, as the argument error.
ArgumentResult<void> checkRecord(const Protocol::CmdUpload& command) {
    if (auto checked = ToolRunner::Checked(command); !checked) {
        return std::unexpected(checked.error());
    }
    return {};
}

ArgumentResult<Protocol::IMessage> evaluateCommand(const ToolArgs& args) {
    auto snapshotId = args.OptionalString("snapshotId");
    auto refs = args.OptionalStringList("args");
    // An empty list is no list.
    std::optional<std::vector<std::string>> passed;
    // For an empty list `passed` stays unset, so the command carries no Args and the snapshotId
    // rule below does not apply.
    if (refs && !refs->empty()) {
        auto strings = presentStrings(*refs, "args");
        if (!strings) {
            return std::unexpected(strings.error());
        }
        passed = std::move(*strings);
    }
    // Tested on `passed`, not on `refs`: an empty list without a snapshotId is accepted, a list
    // with one entry is not.
    if (passed && !snapshotId) {
        return std::unexpected(ArgumentError{"args requires the snapshotId they come from"});
    }
    return Protocol::CmdEvaluate{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                 .PageId = args.String("pageId"),
                                 .Function = args.String("function"),
                                 .SnapshotId = std::move(snapshotId),
                                 .Args = std::move(passed)};
}

ArgumentResult<Protocol::IMessage> waitConditionCommand(const ToolArgs& args) {
    // This builder has no failure of its own; it returns a result type to match the other command
    // builders in the step tables.
    return Protocol::CmdWaitCondition{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                      .PageId = args.String("pageId"),
                                      .Function = args.String("function"),
                                      .TimeoutMs = args.Int("timeoutMs")};
}

std::string evaluateAnswer(const Protocol::IMessage& reply) {
    return TovraScriptUploadTools::EvaluateAnswer(ToolRunner::ReplyAs<Protocol::EvaluateResult>(reply));
}

ArgumentResult<Protocol::IMessage> uploadCommand(const ToolArgs& args) {
    // Keeps the command and drops the file names beside it. PageUploadFileAsync needs those names,
    // so it calls UploadStep itself rather than going through here.
    auto request = TovraScriptUploadTools::UploadStep(args);
    if (!request) {
        return std::unexpected(request.error());
    }
    return std::move(request->Command);
}

// The upload names resolved inside the folder; optional only because the call-cancellation
// wrapper needs a default value.
boost::asio::awaitable<std::optional<Uploads::UploadCheck>>
resolveAsync(std::shared_ptr<const Uploads::UploadPaths> paths, std::string folder, std::vector<std::string> names) {
    // The folder, the names and the shared pointer are taken by value, so they live in this
    // coroutine's frame until resolving is done.
    auto resolving = paths->ResolveAsync(std::move(folder), std::move(names));
    co_return co_await std::move(resolving);
}

// ActionDispatched is false because these refusals are given before a command is sent: the page
// has not been touched.
Protocol::TovraError uploadRefusal(std::string message, bool recoverable,
                                   std::optional<std::string> suggestedAction = std::nullopt) {
    return Protocol::TovraError{.Code = ErrorCode::PermissionRequired,
                                .Message = std::move(message),
                                .Recoverable = recoverable,
                                .SuggestedAction = std::move(suggestedAction),
                                .ActionDispatched = false};
}

} // namespace

TovraScriptUploadTools::TovraScriptUploadTools(std::shared_ptr<const PageCommands> commands,
                                               std::shared_ptr<Uploads::UploadFolder> folder,
                                               std::shared_ptr<const Uploads::UploadPaths> paths)
    : commands_(std::move(commands)), folder_(std::move(folder)), paths_(std::move(paths)) {
    // The handlers dereference all three without testing them, so a missing one has to fail here.
    if (!commands_ || !folder_ || !paths_) {
        throw std::invalid_argument("commands, folder and paths are required");
    }
}

const std::vector<ToolDeclaration>& TovraScriptUploadTools::Declarations() {
    static const std::vector<ToolDeclaration> tools = ToolTable::Group("TovraScriptUploadTools");
    return tools;
}

const std::vector<ToolSteps>& TovraScriptUploadTools::Steps() {
    using Turn = TovraTools::PageTurn;
    // Scripts act on the page: both wait for its turn.
    static const std::vector<ToolSteps> steps{
        {Protocol::ToolNames::PageEvaluateScript, Turn::Queued, &evaluateCommand, &evaluateAnswer},
        {Protocol::ToolNames::PageWaitForCondition, Turn::Queued, &waitConditionCommand, &ToolRunner::PassReplyOn},
    };
    return steps;
}

const ToolSteps& TovraScriptUploadTools::UploadSteps() {
    // Kept apart from Steps() because Register hands every entry there to the runner; listed there
    // too, the upload would be added twice, once as steps and once with its own handler.
    static const ToolSteps steps{Protocol::ToolNames::PageUploadFile, TovraTools::PageTurn::Queued, &uploadCommand,
                                 &ToolRunner::PassReplyOn};
    return steps;
}

void TovraScriptUploadTools::Register(const std::shared_ptr<const TovraScriptUploadTools>& tools,
                                      Net::McpServer& server) {
    // The loop below reads tools->commands_, so a null pointer has to be stopped first.
    if (!tools) {
        throw std::invalid_argument("tools are required");
    }
    // In the order of the declarations, which is the order tools/list shows.
    for (const auto& declaration : Declarations()) {
        if (declaration.Name == UploadSteps().Name) {
            ToolMethods::Add<TovraScriptUploadTools>(
                tools, server, Declarations(), {{declaration.Name, &TovraScriptUploadTools::PageUploadFileAsync}});
        }
        // A declaration that matches neither the upload nor an entry of Steps() is passed over
        // without an error, so a new tool needs its steps or handler as well as its declaration.
        for (const auto& steps : Steps()) {
            if (steps.Name == declaration.Name) {
                ToolRunner::Add(tools->commands_, server, Declarations(), {steps});
            }
        }
    }
}

std::optional<Protocol::RawJson> TovraScriptUploadTools::ParseValue(std::string_view text, int maxDepth) {
    // Text that does not parse and JSON that breaks the depth or name rules give the same nullopt;
    // EvaluateAnswer then shows the text as a string.
    auto parsed = Protocol::RawJson::Parse(text);
    if (!parsed || !withinRules(*parsed, 0, maxDepth)) {
        return std::nullopt;
    }
    return parsed;
}

std::string TovraScriptUploadTools::EvaluateAnswer(const Protocol::EvaluateResult& reply) {
    Protocol::JsonWriter writer;
    writer.BeginObject();
    // The text [1,2] comes out as {"value":[1,2],"truncated":false}. If 1234 was cut to 12, the
    // answer is {"value":"12","truncated":true}, a string and not a wrong number. Without
    // ValueJson there is no "value" member, which differs from a script that returned null.
    if (reply.ValueJson) {
        writer.Key("value");
        // A cut value is text even when the cut happens to leave valid JSON.
        const auto parsed = reply.Truncated ? std::nullopt : ParseValue(*reply.ValueJson);
        if (parsed) {
            parsed->Write(writer);
        } else {
            writer.String(*reply.ValueJson);
        }
    }
    writer.Key("truncated");
    writer.Bool(reply.Truncated);
    if (reply.Exception) {
        writer.Key("exception");
        writer.String(*reply.Exception);
    }
    writer.EndObject();
    return writer.Take();
}

bool TovraScriptUploadTools::IsUploadUrl(std::string_view url) {
    if (Protocol::Utf16Length(url) > MaxUrlLength) {
        return false;
    }
    // Runs on the raw bytes, since asUri copies ASCII unchanged. Bytes from 0x80 up pass, which
    // leaves room for internationalised addresses.
    for (const char ch : url) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte <= 0x20 || byte == 0x7F || ch == '\\') {
            return false;
        }
    }
    // Needs a name of its own: the parsed view refers to these characters, so the string must
    // outlive every use of `parsed`.
    const auto uri = asUri(url);
    // An absolute URI in this grammar has no fragment, so a URL ending in #top is refused.
    const auto parsed = boost::urls::parse_absolute_uri(uri);
    if (!parsed) {
        return false;
    }
    std::string scheme(parsed->scheme());
    // Schemes are case-insensitive, so HTTPS has to compare equal to https.
    for (auto& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // An authority may be present and still have an empty host, so both are tested.
    return (scheme == "http" || scheme == "https") && !parsed->has_userinfo() && parsed->has_authority() &&
           !parsed->encoded_host().empty();
}

ArgumentError TovraScriptUploadTools::InvalidEntry(const Uploads::UploadCheck::Invalid& invalid) {
    // Index 2 gives "files[2] " and then the reason, counted from zero; without an index the
    // reason stands alone.
    if (invalid.Index) {
        return ArgumentError{"files[" + std::to_string(*invalid.Index) + "] " + invalid.Reason};
    }
    return ArgumentError{invalid.Reason};
}

ArgumentResult<TovraScriptUploadTools::UploadRequest> TovraScriptUploadTools::UploadStep(const ToolArgs& args) {
    if (auto checked = ToolRunner::CheckBrowserId(args.String("browserId")); !checked) {
        return std::unexpected(checked.error());
    }
    auto files = args.OptionalStringList("files");
    const auto* urls = args.Value("urls");
    // Equal means both or neither: both given is true == true, none given is false == false, and
    // each is refused.
    if (files.has_value() == (urls != nullptr)) {
        return std::unexpected(ArgumentError{"Give exactly one of files or urls."});
    }
    UploadRequest request{.Command = Protocol::CmdUpload{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                                         .PageId = args.String("pageId"),
                                                         .SnapshotId = args.String("snapshotId"),
                                                         .Ref = args.String("ref")}};
    if (urls != nullptr) {
        std::vector<Protocol::UploadUrl> fetched;
        const auto entries =
            ToolParamRecords::ReadList<Protocol::UploadUrl>(*urls, "urls", &ToolParamRecords::ReadUploadUrl);
        // The first bad entry ends the check and is named by its position; a null entry gets the
        // same text as a malformed URL.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i] || !IsUploadUrl(entries[i]->Url)) {
                return std::unexpected(ArgumentError{"urls[" + std::to_string(i) +
                                                     "] must be an absolute http(s) URL with a host, without user "
                                                     "info, spaces, control characters or backslashes."});
            }
            fetched.push_back(*entries[i]);
        }
        request.Command.Urls = std::move(fetched);
        // Checked with the URLs in place, so the record's rules see the command as it will be
        // sent, apart from its request id.
        if (auto checked = checkRecord(request.Command); !checked) {
            return std::unexpected(checked.error());
        }
        return request;
    }
    // The other fields first, so a bad page, snapshot or ref is named before any file.
    auto probe = request.Command;
    // The placeholder goes into a copy, so request.Command carries no Files until the handler has
    // resolved the real paths.
    probe.Files = std::vector<std::string>{std::string(PlaceholderFile)};
    if (auto checked = checkRecord(probe); !checked) {
        return std::unexpected(checked.error());
    }
    auto names = presentStrings(*files, "files");
    if (!names) {
        return std::unexpected(names.error());
    }
    if (auto invalid = Uploads::UploadPaths::CheckText(*names)) {
        return std::unexpected(InvalidEntry(*invalid));
    }
    // These are still names as the caller wrote them; they stay beside the command, whose own
    // Files takes only resolved paths.
    request.Files = std::move(*names);
    return request;
}

boost::asio::awaitable<McpToolResult> TovraScriptUploadTools::PageUploadFileAsync(McpCallContext& call) const {
    const ToolArgs args(ToolDeclaration::Named(Declarations(), call.ToolName), call.Arguments);
    auto request = UploadStep(args);
    if (!request) {
        throw ToolArguments::Invalid(request.error().Message);
    }
    auto& command = request->Command;
    auto browserId = args.String("browserId");
    // A copy, because the final send passes pageId and moves the command in one call, and the
    // order in which arguments are evaluated is not fixed.
    const auto pageId = command.PageId;
    const auto& channel = commands_->Channel();
    const auto context = CallerScope::Current(call.Http);
    // The browser fetches URLs itself, so a relay's browser may take them too.
    if (auto refusal = channel.Refusal(context, browserId, pageId, command)) {
        co_return TovraTools::Error(*refusal->Error);
    }
    if (!command.Urls) {
        // Decided before the folder is read: a relay's browser never gets this computer's files.
        if (channel.ViaRelay(context, browserId)) {
            co_return TovraTools::Error(uploadRefusal(
                "Uploading files from the computer is off for a browser connected through a cloud relay; give urls "
                "instead.",
                false));
        }
        // Unlike the relay refusal above, a missing folder is marked recoverable: the user can set
        // one and the same call can be made again.
        auto folder = folder_->Read();
        if (!folder) {
            co_return TovraTools::Error(
                uploadRefusal("No upload folder is set. Ask the user to run `tovra-browser upload-dir set <folder>`.",
                              true, "ask_user_to_set_upload_dir"));
        }
        auto checking = resolveAsync(paths_, *folder, std::move(request->Files));
        const auto checked = co_await std::move(checking);
        // An empty result is no verdict on the names but a broken assumption, hence a logic error
        // and not an argument error.
        if (!checked) {
            throw std::logic_error("the upload names were not checked");
        }
        // Has to come before AsOk is dereferenced below, which relies on the check not being
        // invalid.
        if (const auto* invalid = checked->AsInvalid()) {
            throw ToolArguments::Invalid(InvalidEntry(*invalid).Message);
        }
        // Resolved once, now: the files are not looked at again while the command waits its turn.
        command.Files = checked->AsOk()->Paths;
        // UploadStep checked the record with a single placeholder path, so the record's rules for
        // Files meet the real list only here.
        if (auto recorded = checkRecord(command); !recorded) {
            throw ToolArguments::Invalid(recorded.error().Message);
        }
    }
    // The command is moved out of `request` here, so neither it nor the `command` reference may be
    // read afterwards.
    auto pending = ToolRunner::SendAsync(*commands_, CallerScope::Current(call.Http), std::move(browserId), pageId,
                                         std::move(command), TovraTools::PageTurn::Queued);
    const auto outcome = co_await std::move(pending);
    // UploadSteps supplies the tool's name and its reply function, so the upload answers in the
    // same way as the tools run from steps.
    co_return ToolRunner::Answer(UploadSteps(), outcome);
}

} // namespace Tovra::Bridge::Mcp
