/*
 * Answers recording_list from the store and runs recording_replay against one page of one browser.
 * Both handlers ask Refusal first, then a replay narrows down in steps: the form of the ids, the
 * road to the browser, the saved recording, and last the arguments that only make sense against
 * that recording. The replay itself reaches the page through a Port built for the one call, which
 * looks at the road again before each command. Argument errors are thrown, while refusals and an
 * unknown recording come back as tool results.
 */
#include "Mcp/TovraRecordingTools.hpp"

#include <set>
#include <stdexcept>

#include "Mcp/CallerScope.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolArguments.hpp"
#include "Mcp/ToolMethods.hpp"
#include "Mcp/ToolTable.hpp"
#include "Mcp/ToolRunner.hpp"
#include "Mcp/TovraTools.hpp"
#include "Platform/SystemClock.hpp"
#include "Protocol/Utf8.hpp"
#include "Recordings/RecordingReplay.hpp"
#include "Recordings/RecordingSlots.hpp"
#include "Tovra/Bridge/Protocol/ToolNames.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Net::McpCallContext;
using Net::McpToolResult;
using Protocol::ErrorCode;

// The error text in readInputs spells out both limits as plain numbers, so a change to either
// constant needs the same change there.
constexpr std::size_t MaxInputs = 200;
constexpr std::int64_t MaxInputLength = 10000;

// Shared by Refusal, the replay handler and the Port, so the caller gets the same code and text
// wherever the relay is noticed.
Protocol::TovraError stayOnThisPc() {
    return Protocol::TovraError{
        .Code = ErrorCode::PermissionDenied, .Message = "recordings stay on this PC", .Recoverable = false};
}

// Listed shows these names and readInputs accepts exactly these, so the two tools cannot disagree
// about what an input is called.
std::vector<std::string> inputNames(const Protocol::Recording& recording) {
    std::vector<std::string> names;
    for (auto& slot : Recordings::RecordingSlots::Of(recording)) {
        names.push_back(std::move(slot.Name));
    }
    return names;
}

// The values by input name: at most 200, each for an input of this recording (exact name, once),
// each a text of at most 10000 characters.
ArgumentResult<std::map<std::string, std::string>> readInputs(const Protocol::RawJson* given,
                                                              const Protocol::Recording& recording) {
    std::map<std::string, std::string> inputs;
    // Leaving the argument out is no error: the replay starts with an empty map.
    if (given == nullptr) {
        return inputs;
    }
    // One text serves every failure, so the caller learns the rules but not which member broke
    // them.
    const auto invalid = [] {
        return std::unexpected(ArgumentError{"inputs: at most 200, each a name from recording_list's inputs for "
                                             "this recording, each value at most 10000 characters"});
    };
    // The members are counted as given, before duplicates are looked for: 201 members fail here
    // even if some names repeat.
    if (!given->IsObject() || given->Members().size() > MaxInputs) {
        return invalid();
    }
    const auto names = inputNames(recording);
    const std::set<std::string, std::less<>> known(names.begin(), names.end());
    for (const auto& member : given->Members()) {
        // The order matters: AsString is reached only for a string, and emplace comes last because
        // it both stores the value and, through .second, reports a name given twice. The length is
        // counted in UTF-16 units, so a character outside the basic plane, such as most emoji,
        // counts as two and 5000 of them just fit.
        if (!known.contains(member.Name) || !member.Value.IsString() ||
            Protocol::Utf16Length(member.Value.AsString()) > MaxInputLength ||
            !inputs.emplace(member.Name, member.Value.AsString()).second) {
            return invalid();
        }
    }
    return inputs;
}

} // namespace

TovraRecordingTools::TovraRecordingTools(std::shared_ptr<const Recordings::RecordingStore> store,
                                         std::shared_ptr<const PageCommands> commands,
                                         std::shared_ptr<const Registry::BrowserRegistry> registry,
                                         std::shared_ptr<const Platform::Clock> clock)
    : store_(std::move(store)), commands_(std::move(commands)), registry_(std::move(registry)),
      clock_(clock ? std::move(clock) : std::make_shared<const Platform::SystemClock>()) {
    // A null store is let through, because Refusal turns it into an answer on each call. The
    // members are tested rather than the parameters, which have been moved from by now.
    if (!commands_ || !registry_) {
        throw std::invalid_argument("commands and registry are required");
    }
}

const std::vector<ToolDeclaration>& TovraRecordingTools::Declarations() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<ToolDeclaration> tools = ToolTable::Group("TovraRecordingTools");
    return tools;
}

void TovraRecordingTools::Register(const std::shared_ptr<const TovraRecordingTools>& tools, Net::McpServer& server) {
    // The replay handler finds its declaration again by call.ToolName in the same list, so the
    // names here and the declarations have to stay in step.
    ToolMethods::Add<TovraRecordingTools>(
        tools, server, Declarations(),
        {{Protocol::ToolNames::RecordingList, &TovraRecordingTools::RecordingListAsync},
         {Protocol::ToolNames::RecordingReplay, &TovraRecordingTools::RecordingReplayAsync}});
}

std::optional<McpToolResult> TovraRecordingTools::Refusal(const Commands::CallContext& context) const {
    // The store test is what lets both handlers dereference store_ without a check of their own;
    // they must call this first.
    if (!store_ || context.Relay.IsActive()) {
        return TovraTools::Error(stayOnThisPc());
    }
    return std::nullopt;
}

RecordingListAnswer TovraRecordingTools::Listed(const std::vector<Protocol::Recording>& recordings) {
    RecordingListAnswer answer;
    for (const auto& recording : recordings) {
        // front() requires at least one step, so a recording without steps must not be passed in.
        answer.Recordings.push_back(RecordingSummary{.RecordingId = recording.RecordingId,
                                                     .Name = recording.Name,
                                                     .CreatedAt = recording.CreatedAt,
                                                     .Steps = static_cast<std::int32_t>(recording.Steps.size()),
                                                     .StartUrl = recording.Steps.front().Url,
                                                     .Inputs = inputNames(recording)});
    }
    return answer;
}

ArgumentResult<void> TovraRecordingTools::CheckTarget(const ToolArgs& args) {
    if (auto checked = ToolRunner::CheckBrowserId(args.String("browserId")); !checked) {
        return checked;
    }
    // The page's form, as the record of the replay's first command checks it.
    const Protocol::CmdLocate probe{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                    .PageId = args.String("pageId"),
                                    .Role = "button",
                                    .Name = "x",
                                    .Path = {}};
    // Only pageId comes from the caller; the other fields are fixed fillers. The probe is never
    // sent, and only its error is used.
    if (auto checked = ToolRunner::Checked(probe); !checked) {
        return std::unexpected(checked.error());
    }
    return {};
}

ArgumentResult<TovraRecordingTools::ReplayStart> TovraRecordingTools::StartOf(const ToolArgs& args,
                                                                              const Protocol::Recording& recording) {
    // A missing fromStep means 0. A recording of 5 steps takes 0 to 4 and refuses -1 and 5; one
    // without steps refuses every value. The narrowing to 32 bits further down comes after this
    // range check.
    const auto fromStep = args.OptionalInt("fromStep").value_or(0);
    if (fromStep < 0 || fromStep >= static_cast<std::int64_t>(recording.Steps.size())) {
        return std::unexpected(ArgumentError{"fromStep must be a step of the recording: 0 to steps - 1"});
    }
    auto inputs = readInputs(args.Value("inputs"), recording);
    if (!inputs) {
        return std::unexpected(inputs.error());
    }
    return ReplayStart{.FromStep = static_cast<std::int32_t>(fromStep), .Inputs = std::move(*inputs)};
}

boost::asio::awaitable<McpToolResult> TovraRecordingTools::RecordingListAsync(McpCallContext& call) const {
    if (auto refusal = Refusal(CallerScope::Current(call.Http))) {
        co_return std::move(*refusal);
    }
    co_return TovraTools::Ok(Listed(store_->List().Recordings));
}

boost::asio::awaitable<McpToolResult> TovraRecordingTools::RecordingReplayAsync(McpCallContext& call) const {
    // Taken once and handed to the Port too, so every relay check of this call judges the same
    // caller.
    const auto context = CallerScope::Current(call.Http);
    if (auto refusal = Refusal(context)) {
        co_return std::move(*refusal);
    }
    const ToolArgs args(ToolDeclaration::Named(Declarations(), call.ToolName), call.Arguments);
    if (auto target = CheckTarget(args); !target) {
        throw ToolArguments::Invalid(target.error().Message);
    }
    auto browserId = args.String("browserId");
    auto pageId = args.String("pageId");
    // Recordings never leave this PC: not onto a browser that is reached through a relay either.
    if (commands_->Channel().ViaRelay(context, browserId)) {
        co_return TovraTools::Error(stayOnThisPc());
    }
    // Looked up only after the road check, so a browser behind a relay gets the same answer
    // whether or not the recording exists.
    auto recording = store_->Get(args.String("recordingId"));
    if (!recording) {
        co_return TovraTools::Error(
            Protocol::TovraError{.Code = ErrorCode::ElementNotFound,
                                 .Message = "No recording saved on this PC has this recordingId.",
                                 .Recoverable = false,
                                 .SuggestedAction = std::string(Protocol::ToolNames::RecordingList)});
    }
    // Has to wait for the lookup: the range of fromStep and the accepted input names both come
    // from the recording.
    auto start = StartOf(args, *recording);
    if (!start) {
        throw ToolArguments::Invalid(start.error().Message);
    }

    auto port = std::make_shared<const Port>(commands_, registry_, context, browserId, pageId);
    const Recordings::RecordingReplay replay(clock_);
    // Awaited under the request's cancellation: a client that goes away ends the replay and
    // withdraws its command.
    auto running =
        replay.RunAsync(std::move(*recording), start->FromStep, std::move(start->Inputs), std::move(port), pageId);
    const auto answer = co_await std::move(running);
    co_return TovraTools::Ok(answer);
}

// ---- Port -------------------------------------------------------------------------------------

TovraRecordingTools::Port::Port(std::shared_ptr<const PageCommands> commands,
                                std::shared_ptr<const Registry::BrowserRegistry> registry,
                                Commands::CallContext context, std::string browserId, std::string pageId)
    : commands_(std::move(commands)), registry_(std::move(registry)), context_(std::move(context)),
      browserId_(std::move(browserId)), pageId_(std::move(pageId)) {}

std::optional<std::string> TovraRecordingTools::Port::PageUrl() const {
    // The registry is asked on each call instead of keeping a URL from the start, since the
    // replay's own steps may navigate the page. No page list and a page missing from the list both
    // give nullopt, so the replay cannot tell them apart.
    const auto listed = registry_->ListPages(context_.Relay, browserId_);
    if (!listed.Pages) {
        return std::nullopt;
    }
    for (const auto& page : *listed.Pages) {
        if (page.PageId == pageId_) {
            return page.Url;
        }
    }
    return std::nullopt;
}

std::optional<Commands::CommandOutcome> TovraRecordingTools::Port::RelayRefusal() const {
    // The browser may come back through a relay between two steps of one call.
    if (commands_->Channel().ViaRelay(context_, browserId_)) {
        return Commands::CommandOutcome::FromError(stayOnThisPc());
    }
    return std::nullopt;
}

boost::asio::awaitable<Commands::CommandOutcome> TovraRecordingTools::Port::SendAsync(Protocol::IMessage command,
                                                                                      SteadyTime deadline) const {
    // Checked right before the command is handed over; a refusal becomes the step's outcome and
    // nothing is sent.
    if (auto refusal = RelayRefusal()) {
        co_return std::move(*refusal);
    }
    // Only the command is moved: the Port needs its context and ids again for the next step.
    auto sending = commands_->SendAsync(context_, browserId_, pageId_, std::move(command), deadline);
    co_return co_await std::move(sending);
}

boost::asio::awaitable<Commands::CommandOutcome> TovraRecordingTools::Port::SendQueuedAsync(Protocol::IMessage command,
                                                                                            SteadyTime deadline) const {
    // The same guard as in SendAsync; a new way of sending needs it as well.
    if (auto refusal = RelayRefusal()) {
        co_return std::move(*refusal);
    }
    auto sending = commands_->SendQueuedAsync(context_, browserId_, pageId_, std::move(command), deadline);
    co_return co_await std::move(sending);
}

} // namespace Tovra::Bridge::Mcp
