/*
 * Turns the arguments of the page and tab tools into protocol commands, and the browser's replies
 * into tool answers. Each tool is a row in Steps(): one function judges the arguments and returns
 * a command or a refusal, another shapes the reply, and the turn says whether the call queues for
 * the page. Register hands that table, the declarations, the commands and the page owners to
 * ToolRunner. The functions behind the table keep no state of their own and fill RequestId with a
 * placeholder. Finding is split over both halves: the command asks for a large snapshot, and the
 * answer filters its lines by the same arguments.
 */
#include "Mcp/TovraTabTools.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "Mcp/McpJson.hpp"
#include "Mcp/RefLineFilter.hpp"
#include "Mcp/SiteToolAnswers.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolRunner.hpp"
#include "Mcp/ToolTable.hpp"
#include "Mcp/ToolParamRecords.hpp"
#include "Mcp/TovraTools.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "Protocol/Utf8.hpp"
#include "Storage/IdentifierPatterns.hpp"
#include "Tovra/Bridge/Protocol/ToolNames.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

// What page_find asks of the page: one snapshot part as large as the browser gives.
constexpr std::int64_t FindMaxElements = 2000;
constexpr std::int64_t FindMaxTextChars = 100000;
constexpr std::size_t MaxRoleLength = 32;
// The refusal text in findCommand spells this limit out as "1-200", and the next one as "1-500",
// so a changed value has to be changed there too.
constexpr std::int64_t MaxFindText = 200;
constexpr std::int64_t MaxFindResults = 500;
// U+00B7 MIDDLE DOT between the product and the agent's name.
constexpr std::string_view GroupTitlePrefix = "Tovra \xC2\xB7 ";

// The roles a snapshot prints are lower-case words.
bool isPrintedRole(std::string_view role) {
    // The empty test is needed because all_of is true for an empty range. "button" passes;
    // "Button", "menu item" and a word of 33 letters do not.
    return !role.empty() && role.size() <= MaxRoleLength &&
           std::all_of(role.begin(), role.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The matching lines, then the notes, one per line (no line end after the last).
std::string foundLines(const RefLineFilter::Result& found) {
    // Matches "a" and "b" with the note "n" give "a\nb\nn"; with both lists empty the result is an
    // empty string.
    std::string out;
    bool first = true;
    for (const auto* lines : {&found.Matches, &found.Notes}) {
        for (const auto& line : *lines) {
            if (!first) {
                out += '\n';
            }
            first = false;
            out += line;
        }
    }
    return out;
}

// A wait's element: role and name both given.
ArgumentResult<std::optional<WaitElement>> waitElement(const Protocol::RawJson* value, const std::string& name) {
    // No value is a success holding an empty optional, so that waitCommand can call this for waits
    // without an element and still tell "no element" from an argument error.
    if (value == nullptr) {
        return std::nullopt;
    }
    auto element = ToolParamRecords::ReadElement(*value, name);
    // The record lets either member be absent; a wait needs both, so a role alone or a name alone
    // is refused here.
    if (!element.Role || !element.Name) {
        return Refuse("an element condition needs role and name");
    }
    return element;
}

// Clamps before narrowing: a size above INT32_MAX is reported as INT32_MAX instead of turning into
// a negative or unrelated number.
std::int32_t count(std::size_t size) { return static_cast<std::int32_t>(std::min<std::size_t>(size, INT32_MAX)); }


// Role, text and maxResults are checked here but are not part of the command. The page is asked
// for a plain interactive snapshot, and findAnswer reads the three arguments again to filter what
// comes back.
ArgumentResult<Protocol::IMessage> findCommand(const ToolArgs& args) {
    const auto role = args.OptionalString("role");
    const auto text = args.OptionalString("text");
    if (!role && !text) {
        return Refuse("give role, text or both");
    }
    if (role && !isPrintedRole(*role)) {
        return Refuse("role must be a printed role such as button");
    }
    // The length is measured by Utf16Length and not by size(), which would count the bytes of the
    // UTF-8 text and refuse non-ASCII text too early.
    if (text && (text->empty() || Protocol::Utf16Length(*text) > MaxFindText)) {
        return Refuse("text must be 1-200 characters");
    }
    // This range also keeps the cast to int32 in findAnswer free of loss.
    const auto maxResults = args.Int("maxResults");
    if (maxResults < 1 || maxResults > MaxFindResults) {
        return Refuse("maxResults must be 1-500");
    }
    // No cursor is set, so one snapshot part is all that gets searched; findAnswer reports a
    // remaining part through More.
    return Protocol::CmdSnapshot{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                 .PageId = args.String("pageId"),
                                 .Mode = Protocol::SnapshotMode::Interactive,
                                 .ViewportOnly = args.Bool("viewportOnly"),
                                 .MaxElements = FindMaxElements,
                                 .MaxTextChars = FindMaxTextChars};
}

// What was found, then the matching lines and the notes.
ToolAnswer findAnswer(const ToolArgs& args, const Protocol::IMessage& message) {
    const auto& reply = ToolRunner::ReplyAs<Protocol::SnapshotResult>(message);
    const auto found = RefLineFilter::Find(reply.Lines, args.OptionalString("role"), args.OptionalString("text"),
                                           static_cast<std::int32_t>(args.Int("maxResults")));
    // With 20 lines in Matches and a Total of 35, Matched is 20 and More is true. With 20 of 20,
    // More is still true when the snapshot was truncated or came with a cursor.
    const auto matched = count(found.Matches.size());
    // A snapshot the browser cut may hold more matches than it showed.
    const FindAnswer answer{.SnapshotId = reply.SnapshotId,
                            .Url = reply.Url,
                            .Title = reply.Title,
                            .Matched = matched,
                            .Total = found.Total,
                            .More = matched < found.Total || reply.Truncated || reply.Cursor.has_value(),
                            .FramesNotRead = count(found.Notes.size())};
    // The first block is the JSON summary, the second the plain lines, so the lines need no JSON
    // escaping.
    auto result = ToolRunner::TextBlock(McpJson::Write(answer));
    result.Result.Content.push_back(TovraTools::Text(foundLines(found)));
    return result;
}

ArgumentResult<Protocol::IMessage> siteToolsCommand(const ToolArgs& args) {
    return Protocol::CmdSiteTools{.RequestId = std::string(PageCommands::PlaceholderRequestId), .PageId = args.String("pageId")};
}

std::string siteToolsAnswer(const Protocol::IMessage& reply) {
    return SiteToolAnswers::List(ToolRunner::ReplyAs<Protocol::SiteToolsResult>(reply));
}

// Only a named agent gets a tab group, and only from a browser that knows tab groups.
ArgumentResult<Protocol::IMessage> openCommand(const ToolArgs& args, const ToolCall& call) {
    // The title is an extra: without a caller, without a name, with a name outside NamePattern or
    // with too old a browser the tab is still opened, just without a group. The version is
    // compared last, so it is looked up only once there is a usable name.
    const auto& caller = call.Context.Caller;
    std::optional<std::string> groupTitle;
    if (caller && caller->Name && Storage::IdentifierPatterns::NamePattern.IsMatch(*caller->Name) &&
        call.BrowserVersion(args.String("browserId")) >=
            Protocol::ProtocolInfo::MemberMinimums().at(Protocol::CmdOpenPage::Type).at("groupTitle")) {
        groupTitle = TovraTabTools::GroupTitle(*caller->Name);
    }
    return Protocol::CmdOpenPage{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                 .Background = args.Bool("background"),
                                 .Url = args.OptionalString("url"),
                                 .GroupTitle = std::move(groupTitle)};
}

// The reply passed on; the page it names is the opener's. No page id: the browser opened the tab
// but tracks no more, and there is nothing to claim.
ToolAnswer openAnswer(const ToolArgs&, const Protocol::IMessage& reply) {
    auto answer = ToolRunner::TextBlock(ToolRunner::PassReplyOn(reply));
    // A reply of another type is passed on as text all the same, but sets no page to claim.
    if (const auto* action = std::get_if<Protocol::ActionResult>(&reply)) {
        answer.OpenedPageId = action->PageId;
    }
    return answer;
}

// The action is a template parameter so that each instantiation is a plain function with the
// signature Steps() stores; a lambda capturing the action would not convert to that function
// pointer.
template <Protocol::TabAction Action>
ArgumentResult<Protocol::IMessage> tabCommand(const ToolArgs& args) {
    return Protocol::CmdTab{.RequestId = std::string(PageCommands::PlaceholderRequestId), .PageId = args.String("pageId"), .Action = Action};
}

template <Protocol::NavigateAction Action>
ArgumentResult<Protocol::IMessage> navigateCommand(const ToolArgs& args) {
    Protocol::CmdNavigate command{.RequestId = std::string(PageCommands::PlaceholderRequestId), .PageId = args.String("pageId"), .Action = Action};
    // Only the instantiation for Url reads the "url" argument. Reload, Back and Forward do not ask
    // for it and leave the command's Url as it was constructed.
    if constexpr (Action == Protocol::NavigateAction::Url) {
        command.Url = args.String("url");
    }
    return command;
}

// Accepts exactly one of six conditions and maps it to a kind plus the fields that kind needs. A
// new condition has to be added to the count, to the refusal text and to the choice of kind.
ArgumentResult<Protocol::IMessage> waitCommand(const ToolArgs& args) {
    auto text = args.OptionalString("text");
    auto textGone = args.OptionalString("textGone");
    const auto* element = args.Value("element");
    const auto* elementGone = args.Value("elementGone");
    const auto urlChange = args.OptionalBool("urlChange");
    const auto networkIdle = args.OptionalBool("networkIdle");
    // Counts presence, not truth: urlChange: false counts as one given condition and is refused by
    // the next test. Text together with networkIdle: true gives 2, no condition gives 0, and both
    // are refused.
    const int given = int(text.has_value()) + int(textGone.has_value()) + int(element != nullptr) +
                      int(elementGone != nullptr) + int(urlChange.has_value()) + int(networkIdle.has_value());
    // Comparing an optional with false is true only when it holds false; an absent flag does not
    // match, so the other conditions pass this test.
    if (given != 1 || urlChange == false || networkIdle == false) {
        return Refuse("give exactly one condition: text, textGone, element, elementGone, urlChange: true or "
                      "networkIdle: true");
    }
    // At most one of the two pointers is set by now. With both null, waitElement returns an empty
    // optional and the name passed along goes unused.
    const auto wanted =
        waitElement(element != nullptr ? element : elementGone, element != nullptr ? "element" : "elementGone");
    // This tests for an argument error. Whether there is an element at all is the inner optional,
    // tested below as *wanted.
    if (!wanted) {
        return std::unexpected(wanted.error());
    }
    // NetworkIdle can be the starting value because exactly one condition was given: if none of
    // the five tested below is present, it must be this one. The kind is chosen before text and
    // textGone are moved from.
    Protocol::WaitKind kind = Protocol::WaitKind::NetworkIdle;
    if (text) {
        kind = Protocol::WaitKind::Text;
    } else if (textGone) {
        kind = Protocol::WaitKind::TextGone;
    } else if (element != nullptr) {
        kind = Protocol::WaitKind::Element;
    } else if (elementGone != nullptr) {
        kind = Protocol::WaitKind::ElementGone;
    } else if (urlChange) {
        kind = Protocol::WaitKind::UrlChange;
    }
    // Text carries the wanted text for both Text and TextGone, and Kind tells them apart. Likewise
    // Role and Name serve Element and ElementGone, and stay empty for the other kinds.
    return Protocol::CmdWait{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                             .PageId = args.String("pageId"),
                             .Kind = kind,
                             .TimeoutMs = args.Int("timeoutMs"),
                             .Text = text ? std::move(text) : std::move(textGone),
                             .Role = *wanted ? (*wanted)->Role : std::nullopt,
                             .Name = *wanted ? (*wanted)->Name : std::nullopt};
}

ArgumentResult<Protocol::IMessage> requestHumanCommand(const ToolArgs& args) {
    return Protocol::CmdRequestHuman{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                     .PageId = args.String("pageId"),
                                     .Reason = args.String("reason"),
                                     .TimeoutMs = args.Int("timeoutMs")};
}

ArgumentResult<Protocol::IMessage> callSiteToolCommand(const ToolArgs& args) {
    const auto* input = args.Value("input");
    // An absent input is allowed and is sent as "{}" below; a given one must be an object, so an
    // array such as [1] or a bare string is refused.
    if (input != nullptr && !input->IsObject()) {
        return Refuse("input must be one JSON object that can be written as JSON");
    }
    return Protocol::CmdCallSiteTool{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                     .PageId = args.String("pageId"),
                                     .Name = args.String("name"),
                                     .InputJson = input != nullptr ? input->ToJson() : "{}",
                                     .TimeoutMs = args.Int("timeoutMs")};
}

std::string callSiteToolAnswer(const Protocol::IMessage& reply) {
    return SiteToolAnswers::Call(ToolRunner::ReplyAs<Protocol::SiteToolResult>(reply));
}

ArgumentResult<Protocol::IMessage> handleDialogCommand(const ToolArgs& args) {
    return Protocol::CmdHandleDialog{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                     .PageId = args.String("pageId"),
                                     .Accept = args.Bool("accept"),
                                     .PromptText = args.OptionalString("promptText")};
}

ArgumentResult<Protocol::IMessage> resizeCommand(const ToolArgs& args) {
    const auto reset = args.OptionalBool("reset");
    const auto width = args.OptionalInt("width");
    const auto height = args.OptionalInt("height");
    // The optionals are tested for presence, not value. With reset: true, any width or height is
    // refused; otherwise both are needed, so width 800 alone is refused, while reset: false with
    // 800 and 600 is treated as if reset were left out.
    if (reset == true ? (width || height) : !(width && height)) {
        return Refuse("give width and height, or reset: true");
    }
    return Protocol::CmdResize{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                               .PageId = args.String("pageId"),
                               .Reset = reset == true,
                               .Width = width,
                               .Height = height};
}

} // namespace

// The checks look at the members because the parameters have already been moved from.
TovraTabTools::TovraTabTools(std::shared_ptr<const PageCommands> commands, std::shared_ptr<PageOwners> owners)
    : commands_(std::move(commands)), owners_(std::move(owners)) {
    if (!commands_ || !owners_) {
        throw std::invalid_argument("commands and owners are required");
    }
}

const std::vector<ToolDeclaration>& TovraTabTools::Declarations() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<ToolDeclaration> tools = ToolTable::Group("TovraTabTools");
    return tools;
}

// Each row fills either Command or CommandFor, and either Answer or Reply. CommandFor is for
// page_open, which needs the caller and the browser's version besides its arguments. Reply is for
// answers that are more than one string: two text blocks, or a page to claim.
const std::vector<ToolSteps>& TovraTabTools::Steps() {
    using Turn = TovraTools::PageTurn;
    using Tab = Protocol::TabAction;
    using Navigate = Protocol::NavigateAction;
    // The tab, navigation, hand-off and resize commands take the page's turn like any write and
    // judge their own arguments before the browserId's form.
    const auto write = [](std::string_view name, ArgumentResult<Protocol::IMessage> (*command)(const ToolArgs&)) {
        return ToolSteps{.Name = name,
                         .Turn = Turn::Queued,
                         .Command = command,
                         .Answer = &ToolRunner::PassReplyOn,
                         .BrowserIdAt = BrowserIdCheck::AfterOwnChecks};
    };
    // The rows that do not come from write leave BrowserIdAt at its default. That includes
    // page_find and page_call_site_tool, which queue like a write but shape their own answers.
    static const std::vector<ToolSteps> steps{
        {.Name = Protocol::ToolNames::PageFind,
         .Turn = Turn::Queued,
         .Command = &findCommand,
         .Answer = nullptr,
         .Reply = &findAnswer},
        {Protocol::ToolNames::PageListSiteTools, Turn::Direct, &siteToolsCommand, &siteToolsAnswer},
        {.Name = Protocol::ToolNames::PageOpen,
         .Turn = Turn::Direct,
         .Command = nullptr,
         .Answer = nullptr,
         .CommandFor = &openCommand,
         .Reply = &openAnswer},
        write(Protocol::ToolNames::PageActivate, &tabCommand<Tab::Activate>),
        write(Protocol::ToolNames::PageClose, &tabCommand<Tab::Close>),
        write(Protocol::ToolNames::PageNavigate, &navigateCommand<Navigate::Url>),
        write(Protocol::ToolNames::PageReload, &navigateCommand<Navigate::Reload>),
        write(Protocol::ToolNames::PageBack, &navigateCommand<Navigate::Back>),
        write(Protocol::ToolNames::PageForward, &navigateCommand<Navigate::Forward>),
        // Not queued: a wait must not hold the page's turn.
        {Protocol::ToolNames::PageWait, Turn::Direct, &waitCommand, &ToolRunner::PassReplyOn},
        write(Protocol::ToolNames::PageRequestHuman, &requestHumanCommand),
        {Protocol::ToolNames::PageCallSiteTool, Turn::Queued, &callSiteToolCommand, &callSiteToolAnswer},
        // Not queued: the dialog blocks the commands that wait for the page's turn.
        {Protocol::ToolNames::PageHandleDialog, Turn::Direct, &handleDialogCommand, &ToolRunner::PassReplyOn},
        write(Protocol::ToolNames::PageResize, &resizeCommand),
    };
    return steps;
}

void TovraTabTools::Register(const std::shared_ptr<const TovraTabTools>& tools, Net::McpServer& server) {
    // Tested first because the members are read through the pointer below.
    if (!tools) {
        throw std::invalid_argument("tools are required");
    }
    // The owners go along here, unlike in TovraTools::Register, since page_open is the tool whose
    // answer names a page to claim.
    ToolRunner::Add(tools->commands_, tools->owners_, server, Declarations(), Steps());
}

std::string TovraTabTools::GroupTitle(std::string_view agentName) {
    // Does not judge the name; openCommand calls it only after the name has matched NamePattern.
    // The name "scout" gives "Tovra · scout".
    return std::string(GroupTitlePrefix) + std::string(agentName);
}

} // namespace Tovra::Bridge::Mcp
