/*
 * Turns the arguments of the page-acting tools into one browser command each, or into a refusal
 * that tells the agent which combination of arguments is wrong. Register hands the runner the
 * declarations and the steps; a step ties a tool name to a builder function here and to the
 * function that writes the answer from the browser's reply. The builders keep no state: they read
 * ToolArgs, judge how the arguments combine, and return either a Protocol message or an error.
 * Nine tools pass the reply on through the runner, while the form tool merges range notes into its
 * own answer. The shared helpers hold the rules for a pointer's place, for modifier names and for
 * the ends of a drag.
 */
#include "Mcp/TovraWriteTools.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "Protocol/KeyChords.hpp"
#include "Mcp/McpJson.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolRunner.hpp"
#include "Mcp/ToolTable.hpp"
#include "Mcp/ToolParamRecords.hpp"
#include "Mcp/TovraTools.hpp"
#include "Protocol/Utf8.hpp"
#include "Tovra/Bridge/Protocol/ToolNames.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Protocol::KeyChords;

// What the wheel scrolls when the agent names no amount.
constexpr std::int64_t DefaultScrollAmount = 600;
// The most a slow typing may take: characters x (delayMs + 5) ms.
constexpr std::int64_t MaxTypingMs = 10000;
// Added to the delay of every character before the limit is applied. With delayMs 15 a character
// counts as 20 ms, so 500 characters come to exactly 10000 and pass, while 501 come to 10020 and
// are refused.
constexpr std::int64_t TypingOverheadMs = 5;

// CMD_POINTER at the element of snapshotId + ref, or at the point x, y: exactly one form, each
// complete; no button, click count or modifiers.
ArgumentResult<Protocol::CmdPointer> pointerCommand(const ToolArgs& args, Protocol::PointerAction action) {
    auto snapshotId = args.OptionalString("snapshotId");
    auto ref = args.OptionalString("ref");
    const auto x = args.OptionalInt("x");
    const auto y = args.OptionalInt("y");
    const bool element = snapshotId || ref;
    const bool point = x || y;
    // Equal flags mean that both forms were begun or neither was. A ref with an x gives true and
    // true, no place at all gives false and false, and both are refused here. A ref alone passes
    // this test and is caught by the next one, which asks for the complete pair.
    if (element == point) {
        return Refuse("give snapshotId and ref, or x and y");
    }
    if (element && !(snapshotId && ref)) {
        return Refuse("give snapshotId and ref together");
    }
    if (point && !(x && y)) {
        return Refuse("give x and y together");
    }
    // By now one pair is complete and the other is empty, so all four optionals can be copied over
    // without choosing a form again.
    return Protocol::CmdPointer{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                .PageId = args.String("pageId"),
                                .Action = action,
                                .SnapshotId = std::move(snapshotId),
                                .Ref = std::move(ref),
                                .X = x,
                                .Y = y};
}

// The OR of the modifier bits of distinct names of Alt, Control, Meta, Shift (exact case); 0 for
// no list. A null entry, an unknown name or a repeated one is refused.
ArgumentResult<std::int32_t> modifierMask(const std::optional<std::vector<std::optional<std::string>>>& modifiers) {
    std::int32_t mask = 0;
    if (!modifiers) {
        return mask;
    }
    for (const auto& name : *modifiers) {
        // A null entry becomes the same empty result as an unknown name, so the one test below
        // covers both. The mask so far doubles as the record of names already seen: in Shift, Alt,
        // Shift the third entry finds its bit set and is refused.
        const auto bit = name ? KeyChords::ModifierBit(*name) : std::nullopt;
        if (!bit || (mask & *bit) != 0) {
            return Refuse("modifiers must be distinct names of Alt, Control, Meta, Shift");
        }
        mask |= *bit;
    }
    return mask;
}

// Problems are reported in a fixed order: the place first, then the button, then the modifiers.
// Optional members of the command are set only where they differ from a plain click.
ArgumentResult<Protocol::IMessage> clickCommand(const ToolArgs& args) {
    auto command = pointerCommand(args, Protocol::PointerAction::Click);
    if (!command) {
        return std::unexpected(command.error());
    }
    if (const auto button = args.OptionalString("button")) {
        const auto pressed = ToolRunner::WireEnum<Protocol::MouseButton>(*button, "button");
        if (!pressed) {
            return std::unexpected(pressed.error());
        }
        // A left click, asked for or not, carries no button: a plain click suits every extension.
        if (*pressed != Protocol::MouseButton::Left) {
            command->Button = *pressed;
        }
    }
    // An absent list and an empty one both give 0, which leaves Modifiers unset further down.
    const auto mask = modifierMask(args.OptionalStringList("modifiers"));
    if (!mask) {
        return std::unexpected(mask.error());
    }
    // A count of 1 is treated like no count and left out; 2 is sent as given. Other values are not
    // judged here.
    if (const auto count = args.OptionalInt("clickCount"); count && *count != 1) {
        command->ClickCount = *count;
    }
    if (*mask != 0) {
        command->Modifiers = *mask;
    }
    // The dereferenced result is an lvalue, so without the move its strings would be copied into
    // the returned message.
    return std::move(*command);
}

ArgumentResult<Protocol::IMessage> hoverCommand(const ToolArgs& args) {
    auto command = pointerCommand(args, Protocol::PointerAction::Hover);
    if (!command) {
        return std::unexpected(command.error());
    }
    return std::move(*command);
}

// Takes an element only, with no point form. There is no combination to judge, so this builder
// itself refuses nothing.
ArgumentResult<Protocol::IMessage> scrollToRefCommand(const ToolArgs& args) {
    return Protocol::CmdPointer{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                .PageId = args.String("pageId"),
                                .Action = Protocol::PointerAction::ScrollIntoView,
                                .SnapshotId = args.String("snapshotId"),
                                .Ref = args.String("ref")};
}

ArgumentResult<Protocol::IMessage> fillCommand(const ToolArgs& args) {
    return Protocol::CmdFill{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                             .PageId = args.String("pageId"),
                             .SnapshotId = args.String("snapshotId"),
                             .Ref = args.String("ref"),
                             .Value = args.String("value")};
}

ArgumentResult<Protocol::IMessage> selectOptionCommand(const ToolArgs& args) {
    auto value = args.OptionalString("value");
    auto label = args.OptionalString("label");
    // Compares presence, not content: both given and neither given are refused, and an optional
    // holding an empty string counts as given.
    if (value.has_value() == label.has_value()) {
        return Refuse("give exactly one of value and label");
    }
    return Protocol::CmdSelectOption{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                     .PageId = args.String("pageId"),
                                     .SnapshotId = args.String("snapshotId"),
                                     .Ref = args.String("ref"),
                                     .Value = std::move(value),
                                     .Label = std::move(label)};
}

// The record's rules come before the typing-time rule: the delay it multiplies must be in range.
ArgumentResult<Protocol::IMessage> typeCommand(const ToolArgs& args) {
    auto snapshotId = args.OptionalString("snapshotId");
    auto ref = args.OptionalString("ref");
    // Unlike a click, typing may go without an element, so only half a pair is refused here.
    if (snapshotId.has_value() != ref.has_value()) {
        return Refuse("give snapshotId and ref together, or neither");
    }
    // The moves leave the local snapshotId and ref spent; from here on only the checked command is
    // read.
    auto command = ToolRunner::Checked(Protocol::CmdType{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                                         .PageId = args.String("pageId"),
                                                         .Text = args.String("text"),
                                                         .DelayMs = args.Int("delayMs"),
                                                         .SnapshotId = std::move(snapshotId),
                                                         .Ref = std::move(ref)});
    // Past this point the delay has met the record's rules, so the product below works on a
    // checked number. A delay of 0 skips the time limit altogether, whatever the length of the
    // text.
    if (!command) {
        return std::unexpected(command.error());
    }
    // Characters typed one by one: a character outside the Basic Multilingual Plane is one key.
    if (command->DelayMs > 0 &&
        Protocol::ScalarCount(command->Text) * (command->DelayMs + TypingOverheadMs) > MaxTypingMs) {
        // The two escapes are the UTF-8 bytes of the multiplication sign. The space after them
        // ends the second escape; a hex digit in its place would be read as part of it.
        return Refuse("text is too long for this delayMs: characters \xC3\x97 (delayMs + 5) must be at most 10000");
    }
    return std::move(*command);
}

// One parse supplies both the key and its chord, so the two members of the command cannot disagree
// about what was asked for.
ArgumentResult<Protocol::IMessage> pressKeyCommand(const ToolArgs& args) {
    auto parsed = KeyChords::Parse(args.String("key"));
    if (!parsed) {
        return Refuse("key is not a supported key or combination");
    }
    return Protocol::CmdPressKey{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                                 .PageId = args.String("pageId"),
                                 .Key = parsed->Key,
                                 .Chord = std::move(parsed->Chord)};
}

// The presence of direction picks the form. Without it the command carries x and y alone; with it
// the command carries an amount and, if wanted, a place given by ref or by point.
ArgumentResult<Protocol::IMessage> scrollCommand(const ToolArgs& args) {
    constexpr std::string_view oneForm = "give either direction (and optional amount) or both x and y";
    const auto direction = args.OptionalString("direction");
    const auto amount = args.OptionalInt("amount");
    const auto x = args.OptionalInt("x");
    const auto y = args.OptionalInt("y");
    auto snapshotId = args.OptionalString("snapshotId");
    auto ref = args.OptionalString("ref");
    const auto atX = args.OptionalInt("atX");
    const auto atY = args.OptionalInt("atY");
    Protocol::CmdScroll command{.RequestId = std::string(PageCommands::PlaceholderRequestId), .PageId = args.String("pageId")};
    if (!direction) {
        // Anything that belongs to the direction form is refused here rather than ignored, and x
        // and y must both be present: x 0 with y 300 passes, y 300 alone does not.
        if (amount || snapshotId || ref || atX || atY || !x || !y) {
            return Refuse(std::string(oneForm));
        }
        command.X = x;
        command.Y = y;
        return command;
    }
    const bool refPlace = snapshotId || ref;
    const bool pointPlace = atX || atY;
    if (x || y) {
        return Refuse(std::string(oneForm));
    }
    // Only both places together are refused. Neither is fine, since the place is optional in this
    // form.
    if (refPlace && pointPlace) {
        return Refuse("give snapshotId and ref, or atX and atY, not both");
    }
    if (refPlace && !(snapshotId && ref)) {
        return Refuse("give snapshotId and ref together");
    }
    if (pointPlace && !(atX && atY)) {
        return Refuse("give atX and atY together");
    }
    // Read after the combination checks, so an unknown direction name is reported only once the
    // rest of the arguments fit together.
    const auto wheel = ToolRunner::WireEnum<Protocol::ScrollDirection>(*direction, "direction");
    if (!wheel) {
        return std::unexpected(wheel.error());
    }
    command.Direction = *wheel;
    // The default stands in only for an absent amount; an explicit 0 stays 0.
    command.Amount = amount.value_or(DefaultScrollAmount);
    command.SnapshotId = std::move(snapshotId);
    command.Ref = std::move(ref);
    command.AtX = atX;
    command.AtY = atY;
    return command;
}

// One end of a drag: a ref alone, or both coordinates and no ref.
bool isDragEnd(const std::optional<std::string>& ref, const std::optional<std::int64_t>& x,
               const std::optional<std::int64_t>& y) {
    // With a ref, even a single coordinate spoils the end; without one, both coordinates are
    // needed. An end with nothing given is therefore refused as well.
    return ref ? !x && !y : x && y;
}

// Each end is judged separately, so the forms may be mixed: a drag can start at a ref and finish
// at toX 40, toY 80.
ArgumentResult<Protocol::IMessage> dragCommand(const ToolArgs& args) {
    Protocol::CmdDrag command{.RequestId = std::string(PageCommands::PlaceholderRequestId),
                              .PageId = args.String("pageId"),
                              .SnapshotId = args.OptionalString("snapshotId"),
                              .Ref = args.OptionalString("ref"),
                              .ToRef = args.OptionalString("toRef"),
                              .X = args.OptionalInt("x"),
                              .Y = args.OptionalInt("y"),
                              .ToX = args.OptionalInt("toX"),
                              .ToY = args.OptionalInt("toY")};
    if (!isDragEnd(command.Ref, command.X, command.Y)) {
        return Refuse("give ref, or x and y together");
    }
    if (!isDragEnd(command.ToRef, command.ToX, command.ToY)) {
        return Refuse("give toRef, or toX and toY together");
    }
    // One snapshot serves both ends. From a ref to a point it is required; from a point to a point
    // it must be absent, since no ref would use it.
    if (command.SnapshotId.has_value() != (command.Ref || command.ToRef)) {
        return Refuse("give snapshotId exactly when ref or toRef is given");
    }
    return command;
}

// The record's rules come before the repeated-ref rule: a ref out of form is named as such.
ArgumentResult<Protocol::IMessage> fillFormCommand(const ToolArgs& args) {
    Protocol::CmdFillForm form{
        .RequestId = std::string(PageCommands::PlaceholderRequestId), .PageId = args.String("pageId"), .SnapshotId = args.String("snapshotId")};
    // Null fields are kept as entries instead of being skipped, so positions in the list still
    // match the agent's and a message about fields[2] points at the third field it sent. The list
    // is dereferenced directly, so "fields" must be present by the time this runs.
    for (auto& field : ToolParamRecords::ReadList<Protocol::FormField>(*args.Value("fields"), "fields",
                                                                        &ToolParamRecords::ReadFormField)) {
        // A null field reads as an empty one, which the record check refuses by its ref.
        form.Fields.push_back(field.value_or(Protocol::FormField{}));
    }
    auto command = ToolRunner::Checked(std::move(form));
    if (!command) {
        return std::unexpected(command.error());
    }
    // The set holds views into the refs of the command, so the fields must not be changed or moved
    // while it is in use. The command is moved out only after the loop.
    std::set<std::string_view> refs;
    for (std::size_t i = 0; i < command->Fields.size(); ++i) {
        // Insertion reports false when the ref is already there. For the refs a, b, a the message
        // names fields[2], the later of the two.
        if (!refs.insert(command->Fields[i].Ref).second) {
            return Refuse("fields[" + std::to_string(i) + "] repeats the ref of an earlier field");
        }
    }
    return std::move(*command);
}

// Each field of the reply with the first range note the page gave for its ref.
std::string fillFormAnswer(const Protocol::IMessage& message) {
    // Walks the reply's fields in order, so the answer keeps that order and has one entry per
    // field. A note whose ref matches no field does not appear in it.
    const auto& reply = ToolRunner::ReplyAs<Protocol::FillFormResult>(message);
    FillFormAnswer answer;
    answer.Fields.reserve(reply.Fields.size());
    for (const auto& field : reply.Fields) {
        FilledField filled{.Field = field, .OutOfRange = std::nullopt};
        if (reply.OutOfRange) {
            // Notes are matched by ref, not by position, so the page may send fewer notes than
            // fields. A field without a note keeps OutOfRange empty.
            const auto note = std::ranges::find(*reply.OutOfRange, field.Ref, &Protocol::FieldRangeNote::Ref);
            if (note != reply.OutOfRange->end()) {
                filled.OutOfRange = Protocol::RangeNote{note->Side, note->Min, note->Max};
            }
        }
        answer.Fields.push_back(std::move(filled));
    }
    return McpJson::Write(answer);
}

} // namespace

TovraWriteTools::TovraWriteTools(std::shared_ptr<const PageCommands> commands) : commands_(std::move(commands)) {
    // Tests the member because the parameter has already been moved from and would be null even
    // for a valid argument.
    if (!commands_) {
        throw std::invalid_argument("commands are required");
    }
}

const std::vector<ToolDeclaration>& TovraWriteTools::Declarations() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<ToolDeclaration> tools = ToolTable::Group("TovraWriteTools");
    return tools;
}

const std::vector<ToolSteps>& TovraWriteTools::Steps() {
    // Every write takes the page's turn. A tool first judges how its arguments combine, then the
    // browserId's form; page_fill_form, whose fields are many, the browserId first.
    const auto write = [](std::string_view name, ArgumentResult<Protocol::IMessage> (*command)(const ToolArgs&)) {
        return ToolSteps{.Name = name,
                         .Turn = TovraTools::PageTurn::Queued,
                         .Command = command,
                         .Answer = &ToolRunner::PassReplyOn,
                         .BrowserIdAt = BrowserIdCheck::AfterOwnChecks};
    };
    // The last entry is written out because it has its own answer function and leaves BrowserIdAt
    // at its default. A new tool needs an entry here and a declaration, in the same position in
    // both lists.
    static const std::vector<ToolSteps> steps{
        write(Protocol::ToolNames::PageClick, &clickCommand),
        write(Protocol::ToolNames::PageHover, &hoverCommand),
        write(Protocol::ToolNames::PageScrollToRef, &scrollToRefCommand),
        write(Protocol::ToolNames::PageFill, &fillCommand),
        write(Protocol::ToolNames::PageSelectOption, &selectOptionCommand),
        write(Protocol::ToolNames::PageType, &typeCommand),
        write(Protocol::ToolNames::PagePressKey, &pressKeyCommand),
        write(Protocol::ToolNames::PageScroll, &scrollCommand),
        write(Protocol::ToolNames::PageDrag, &dragCommand),
        {Protocol::ToolNames::PageFillForm, TovraTools::PageTurn::Queued, &fillFormCommand, &fillFormAnswer},
    };
    return steps;
}

void TovraWriteTools::Register(const std::shared_ptr<const TovraWriteTools>& tools, Net::McpServer& server) {
    // Checked before commands_ is read through the pointer. The runner is given that shared
    // pointer together with the two static lists.
    if (!tools) {
        throw std::invalid_argument("tools are required");
    }
    ToolRunner::Add(tools->commands_, server, Declarations(), Steps());
}

} // namespace Tovra::Bridge::Mcp
