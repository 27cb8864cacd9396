/*
 * Turns the words after `recordings` into reads and deletions on a RecordingStore, and reports the
 * outcome as text plus an exit code. Run opens the store under the data folder and hands it to
 * List, Show or Delete, so one store object serves the whole call. Results go to env.Out; notes
 * and errors go to env.Err, and errors end in exit code 1. Recorded names, steps and addresses
 * pass through ActionsCli::Safe before they are printed.
 */
#include "Cli/RecordingsCli.hpp"

#include "Cli/ActionsCli.hpp"
#include "Cli/CliText.hpp"
#include "Cli/TovraCli.hpp"
#include "Recordings/SavedTime.hpp"

#include <system_error>

namespace Tovra::Bridge::Cli {

namespace {

template <class E>
std::string wire(E value) {
    return std::string(Protocol::EnumTraits<E>::Converter::ToWire(value));
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
    return std::string(count == 1 ? one : many);
}

} // namespace

int RecordingsCli::Bad(const Config::CliEnvironment& env) {
    CliText::WriteLine(*env.Err, "Usage:");
    CliText::WriteLine(*env.Err, TovraCli::UsageLines(27, 29));
    return 1;
}

int RecordingsCli::NotFound(const Config::CliEnvironment& env, const std::string& id) {
    CliText::WriteLine(*env.Err,
                       Recordings::RecordingStore::IsId(id)
                           ? "No valid recording " + id + " on this PC (see `tovra-browser recordings`)."
                           : "Not a recording id: " + ActionsCli::Safe(id) + " (see `tovra-browser recordings`).");
    return 1;
}

std::string RecordingsCli::Saved(std::int64_t milliseconds) { return Recordings::savedTime(milliseconds); }

std::string RecordingsCli::Step(const Protocol::RecordingStep& step) {
    std::string line = wire(step.Kind);
    if (step.Why) line += " (" + wire(*step.Why) + ")";
    // The name is printed just with a role; a role without a name still gets an empty pair of
    // quotes.
    if (step.Role) line += " " + *step.Role + " \"" + step.Name.value_or("") + "\"";
    if (step.Path && !step.Path->empty()) {
        line += " [";
        for (std::size_t i = 0; i < step.Path->size(); ++i) line += (i == 0 ? "" : " > ") + (*step.Path)[i];
        line += "]";
    }
    if (step.Option) line += " option \"" + *step.Option + "\"";
    if (step.Key) {
        line += " " + wire(*step.Key);
        // value_or returns a vector by value, which the loop keeps alive until it ends. Modifiers
        // follow the key, each after a plus sign, and are ignored when the step has no key.
        for (const auto mod : step.Mods.value_or(std::vector<Protocol::RecordingModifier>{})) line += "+" + wire(mod);
    }
    // The text is still raw here: Show runs the whole line through ActionsCli::Safe, and another
    // caller has to do the same before printing it.
    return line + "  " + step.Url;
}

int RecordingsCli::List(const Config::CliEnvironment& env, const Recordings::RecordingStore& store) {
    const auto list = store.List();
    if (list.Skipped > 0) {
        const auto n = static_cast<std::size_t>(list.Skipped);
        CliText::WriteLine(*env.Err, "Note: " + std::to_string(n) + " file" + plural(n, "", "s") + " in " +
                                         store.Folder().string() + " " + plural(n, "is", "are") +
                                         " not a valid recording and " + plural(n, "was", "were") + " skipped.");
    }
    if (list.Recordings.empty()) {
        CliText::WriteLine(*env.Out, "No recordings saved on this PC. Record one from the Tovra settings page "
                                     "(\"Ghi thao t\u00e1c\").");
        return 0;
    }
    // The name column starts at 36 + 2 + 16 + 2 + 5 + 2 = 63, the number of spaces put before the
    // address below; a changed width must change both.
    CliText::WriteLine(*env.Out,
                       CliText::PadRight("ID", 36) + "  " + CliText::PadRight("SAVED", 16) + "  STEPS  NAME / START");
    for (const auto& recording : list.Recordings) {
        CliText::WriteLine(*env.Out, CliText::PadRight(recording.RecordingId, 36) + "  " +
                                         CliText::PadRight(Saved(recording.CreatedAt), 16) + "  " +
                                         CliText::PadLeft(std::to_string(recording.Steps.size()), 5) + "  " +
                                         ActionsCli::Safe(recording.Name));
        // A recording may have no steps, and front() on an empty vector is undefined, so the
        // address line is then blank.
        const std::string start = recording.Steps.empty() ? std::string() : recording.Steps.front().Url;
        CliText::WriteLine(*env.Out, std::string(63, ' ') + ActionsCli::Safe(start));
    }
    return 0;
}

int RecordingsCli::Show(const Config::CliEnvironment& env, const Recordings::RecordingStore& store,
                        const std::string& id) {
    const auto recording = store.Get(id);
    if (!recording) return NotFound(env, id);
    const auto count = recording->Steps.size();
    CliText::WriteLine(*env.Out, ActionsCli::Safe(recording->Name));
    CliText::WriteLine(*env.Out,
                       "  id " + recording->RecordingId + " \u00b7 saved " + Saved(recording->CreatedAt) + " \u00b7 " +
                           std::to_string(count) + " step" + plural(count, "", "s") +
                           (recording->Gap.value_or(false) ? " \u00b7 some actions were not recorded (a gap)" : ""));
    for (std::size_t i = 0; i < count; ++i)
        CliText::WriteLine(*env.Out, "  " + CliText::PadLeft(std::to_string(i + 1), 3) + ". " +
                                         ActionsCli::Safe(Step(recording->Steps[i])));
    return 0;
}

int RecordingsCli::Delete(const Config::CliEnvironment& env, const Recordings::RecordingStore& store,
                          const std::string& id) {
    if (!store.Delete(id)) return NotFound(env, id);
    CliText::WriteLine(*env.Out, "Deleted recording " + id + ".");
    return 0;
}

int RecordingsCli::Run(const Config::CliEnvironment& env, const Args& args) {
    // Built before the try block because the handler names store.Folder() in its message.
    const Recordings::RecordingStore store(env.DataDir / "recordings");
    // std::filesystem::filesystem_error derives from std::system_error, so file errors thrown by
    // the store end as one line and exit code 1. Other exception types pass to the caller.
    try {
        if (args.empty()) return List(env, store);
        if (args.size() == 2 && args[0] == "show") return Show(env, store, args[1]);
        if (args.size() == 2 && args[0] == "delete") return Delete(env, store, args[1]);
        return Bad(env);
    } catch (const std::system_error& e) {
        CliText::WriteLine(*env.Err,
                           "Could not read or change the recordings in " + store.Folder().string() + ": " + e.what());
        return 1;
    }
}

} // namespace Tovra::Bridge::Cli
