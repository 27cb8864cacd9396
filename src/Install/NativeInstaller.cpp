/*
 * Installs the bridge for one user by staging a complete new folder beside the install folder and
 * swapping the two by renames, so the install path does not hold half-copied files. Prepare checks
 * the source and fills the staging folder; PlaceAsync needs that folder and deletes it when it
 * fails. The browser manifests and the autostart entry are text files that are removed only when
 * the program they name belongs to this install. Old folders get a ".old-" name and are deleted at
 * once if possible, otherwise by a later sweep.
 */
#include "Install/NativeInstaller.hpp"

#include "Async/Wakeup.hpp"
#include "Config/CliEnvironment.hpp"
#include "Install/InstallErrors.hpp"
#include "Protocol/Utf8.hpp"

#include <boost/json/parse.hpp>

#include <openssl/rand.h>

#include <sys/stat.h>

#include <stdexcept>

namespace Tovra::Bridge::Install {

namespace fs = std::filesystem;

namespace {

// A host manifest or autostart entry larger than this is not one we wrote.
constexpr std::size_t SmallFileLimit = 64 * 1024;
// The browsers' per-user folders under the configuration folder, in the order Chrome, Chromium, Edge.
constexpr std::string_view BrowserFolders[] = {"google-chrome", "chromium", "microsoft-edge"};
constexpr std::string_view AutostartFileName = "tovra-browser.desktop";

// Absolute, without "." and ".." steps and without a trailing separator. Linux paths are
// compared by their bytes: letter case counts.
fs::path full(const fs::path& path) {
    // Works on the text of the path and resolves no links. "/opt/tovra/x/../" becomes
    // "/opt/tovra/" and then, having no file name, "/opt/tovra"; the root stays "/".
    fs::path normal = fs::absolute(path).lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

bool samePath(const fs::path& a, const fs::path& b) { return full(a) == full(b); }

bool isInside(const fs::path& path, const fs::path& folder) {
    const std::string inner = full(path).native();
    const std::string outer = full(folder).native();
    // The separator check keeps siblings apart: for the folder "/opt/tovra", "/opt/tovra/bin" has
    // "/" at index 10 and is inside, while "/opt/tovra-old" has "-" there and is not. The folder
    // itself does not count as inside.
    return inner.size() > outer.size() + 1 && inner.starts_with(outer) && inner[outer.size()] == '/';
}

bool isFileFailure(const std::exception_ptr& failure) { return IsFileFailure(failure); }

// A JSON string with every character outside printable ASCII as a \u escape (a UTF-16 pair above
// U+FFFF). A path that is not UTF-8 cannot be written into a manifest.
std::string asciiJsonString(std::string_view text) {
    std::string out = "\"";
    const auto escape = [&](char32_t unit) {
        static constexpr char digits[] = "0123456789ABCDEF";
        out += "\\u";
        for (const int shift : {12, 8, 4, 0}) out += digits[(unit >> shift) & 0xf];
    };
    for (std::size_t at = 0; at < text.size();) {
        char32_t point = 0;
        const std::size_t length = Protocol::DecodeUtf8(text, at, point);
        // A length of 0 marks bytes that do not decode; going on would also leave `at` where it is
        // and the loop without an end.
        if (length == 0)
            throw InvalidInstallOperation("the path " + std::string(text) +
                                          " is not valid UTF-8, so no browser manifest can name it.");
        at += length;
        if (point == '"' || point == '\\') {
            out += '\\';
            out += static_cast<char>(point);
        } else if (point >= 0x20 && point < 0x7f) {
            out += static_cast<char>(point);
        } else if (point > 0xffff) {
            const char32_t rest = point - 0x10000;
            escape(0xd800 + (rest >> 10));
            escape(0xdc00 + (rest & 0x3ff));
        } else {
            escape(point);
        }
    }
    return out + "\"";
}

// One argument of a desktop entry's Exec key, quoted, with the key's string escape applied on top
// (a backslash doubled once more, "%" as "%%"). Control characters cannot be written at all.
std::string desktopExecArgument(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 letter would be
        // negative and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw InvalidInstallOperation("the path " + std::string(text) +
                                          " holds a control character, so no autostart entry can name it.");
        // Two layers of escaping meet here. Quoting turns one backslash into two and the string
        // escape doubles each, giving four; a quote, backtick or dollar sign gets one backslash,
        // which the second layer makes two. execValue and programOf undo the layers in the reverse
        // order.
        if (c == '\\')
            quoted += "\\\\\\\\";
        else if (c == '"' || c == '`' || c == '$')
            quoted += std::string("\\\\") + c;
        else if (c == '%')
            quoted += "%%";
        else
            quoted += c;
    }
    return quoted + "\"";
}

// The value of the Exec key with the key's string escapes undone ("\\" -> "\", "\s" -> " ").
std::optional<std::string> execValue(std::string_view entry) {
    std::size_t at = 0;
    while (at < entry.size()) {
        // The last line may lack a newline, so its end is the end of the text. The first line that
        // starts with "Exec=" decides, and later ones are not read.
        const std::size_t end = std::min(entry.find('\n', at), entry.size());
        std::string_view line = entry.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("Exec=")) continue;
        line.remove_prefix(5);
        std::string value;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A backslash at the very end of the line has nothing to escape and is kept as it is.
            if (line[i] != '\\' || i + 1 == line.size()) {
                value += line[i];
                continue;
            }
            const char next = line[++i];
            // An unknown escape yields the character itself, which also covers the doubled
            // backslash: four in the file become two here, and programOf makes one of them.
            value += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
        }
        return value;
    }
    return std::nullopt;
}

// The program a command names: a quoted first argument (with its backslash escapes undone), else
// the text up to the first space.
std::string programOf(std::string_view command) {
    while (!command.empty() && (command.front() == ' ' || command.front() == '\t')) command.remove_prefix(1);
    // Collects the name with its "%%" pairs still in it; they are reduced at the end for both
    // forms. That search goes on behind the "%" it keeps, so "a%%%%b" becomes "a%%b" and not
    // "a%b".
    std::string program;
    if (!command.starts_with('"')) {
        program = command.substr(0, command.find(' '));
    } else {
        for (std::size_t i = 1; i < command.size() && command[i] != '"'; ++i) {
            // Skips the backslash and takes the next character as it is, so an escaped quote does
            // not end the argument.
            if (command[i] == '\\' && i + 1 < command.size()) ++i;
            program += command[i];
        }
    }
    // "%%" is the Exec key's way of writing one "%".
    for (std::size_t at = program.find("%%"); at != std::string::npos; at = program.find("%%", at + 1))
        program.erase(at, 1);
    return program;
}

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    // Without random bytes the name could repeat an existing one, so this throws instead of going
    // on with the zeros in the vector.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw std::runtime_error("no random bytes for a folder name");
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : random) {
        // High half first, two digits per byte: 0xA7 gives "a7", and 16 bytes give 32 characters.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

} // namespace

NativeInstaller::NativeInstaller(std::shared_ptr<IInstallFiles> files, fs::path installDir, fs::path configHome,
                                 std::shared_ptr<const Platform::Clock> clock)
    : files_(std::move(files)), clock_(std::move(clock)) {
    // Tests the members, because the parameters have already been moved from.
    if (!files_) throw std::invalid_argument("files");
    if (!clock_) throw std::invalid_argument("clock");
    if (installDir.empty() || !installDir.is_absolute()) throw std::invalid_argument("installDir");
    if (configHome.empty() || !configHome.is_absolute()) throw std::invalid_argument("configHome");
    // Normalised once, so later comparisons can be direct. The missing trailing separator matters
    // too: newAside appends to this text, and after "/opt/tovra/" the new name would lie inside
    // the folder.
    installDir_ = full(installDir);
    configHome_ = full(configHome);
    // The root has no name or parent of its own, and both are needed for the folders beside the
    // install.
    if (installDir_ == installDir_.root_path()) throw std::invalid_argument("installDir");
}

std::shared_ptr<NativeInstaller> NativeInstaller::ForCurrentUser(const Platform::EnvironmentReader& environment,
                                                                 std::shared_ptr<const Platform::Clock> clock) {
    const Platform::EnvironmentReader reader =
        environment ? environment : Platform::EnvironmentReader(&Platform::KnownFolders::ProcessEnvironment);
    return std::make_shared<NativeInstaller>(std::make_shared<PosixInstallFiles>(),
                                             Config::CliEnvironment::DefaultInstallDir(reader),
                                             Platform::KnownFolders::RoamingAppData(reader), std::move(clock));
}

// The one list that Register, SuspendRegistration and Unregister walk, so they agree on the files
// and their order.
std::vector<fs::path> NativeInstaller::HostManifests() const {
    std::vector<fs::path> manifests;
    for (const auto folder : BrowserFolders)
        manifests.push_back(configHome_ / folder / "NativeMessagingHosts" / (std::string(HostName) + ".json"));
    return manifests;
}

fs::path NativeInstaller::AutostartEntry() const { return configHome_ / "autostart" / AutostartFileName; }

std::string NativeInstaller::AutostartCommand() const {
    return desktopExecArgument((installDir_ / AutostartProgramName).native());
}

// The path comes from ExePath and not from the folder the text is written to, so a manifest
// written into the staging folder is already right after the swap.
std::string NativeInstaller::ManifestText() const {
    std::string text = "{\r\n";
    text += "  \"name\": " + asciiJsonString(HostName) + ",\r\n";
    text += "  \"description\": \"Tovra Browser MCP Bridge\",\r\n";
    text += "  \"path\": " + asciiJsonString(ExePath().native()) + ",\r\n";
    text += "  \"type\": \"stdio\",\r\n";
    text += "  \"allowed_origins\": [";
    const auto& ids = ExtensionIds();
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += std::string(i == 0 ? "" : ",") + "\r\n    " + asciiJsonString("chrome-extension://" + ids[i] + "/");
    // Without ids the bracket closes on the same line, which keeps the list valid JSON as "[]".
    text += ids.empty() ? "]\r\n}" : "\r\n  ]\r\n}";
    return text;
}

void NativeInstaller::WriteManifest(const fs::path& folder) {
    files_->WriteFile(folder / ManifestName, ManifestText());
}

bool NativeInstaller::HasAutostartExe(const fs::path& folder) {
    // Looks at the real file system even when the installer was given other files, because this
    // method is static. A link does not count as the program.
    return PosixInstallFiles().Kind(folder / AutostartProgramName) == EntryKind::File;
}

bool NativeInstaller::RunsFromInstallDir(std::string_view command) const {
    const fs::path program = programOf(command);
    // A relative name would be completed with the current folder of this process, which says
    // nothing about where the command would run.
    if (!program.is_absolute()) return false;
    // Compares the folder and not the program's name, so a command for another program directly in
    // the install folder matches as well.
    return samePath(full(program).parent_path(), installDir_);
}

// Repeats `action` until it succeeds, so the action must be one that may be run again after a
// failure. It runs at least once, since the time is checked after a failed try. File failures of
// any kind are retried, not just a busy file; other failures leave at once.
boost::asio::awaitable<void> NativeInstaller::whileInUseAsync(std::function<void()> action) {
    const auto start = clock_->Now();
    for (;;) {
        try {
            action();
            co_return;
        } catch (...) {
            if (!isFileFailure(std::current_exception()) || clock_->Now() - start >= LockedFileWait) throw;
        }
        // The pause stands outside the handler because co_await is not allowed in a catch block.
        co_await Async::Wakeup::ForAsync(clock_, RetryPause);
    }
}

void NativeInstaller::CheckInstallFolder() const {
    // The parent first: below a link, the install folder's own entry would be read through it.
    for (const auto& folder : {installDir_.parent_path(), installDir_}) {
        const auto kind = files_->Kind(folder);
        // When the parent is missing, the install folder cannot exist either, and a missing
        // install folder is fine for a first install.
        if (kind == EntryKind::Missing) return;
        if (kind != EntryKind::Folder)
            throw InvalidInstallOperation("the install folder " + installDir_.native() +
                                          " and its parent must be plain folders, but " + folder.native() +
                                          " is a symbolic link or no folder; nothing in it was changed.");
    }
}

void NativeInstaller::deleteQuietly(const fs::path& folder) {
    try {
        // A folder that stays is no loss: sweepLeftovers tries both the staging folder and the
        // ".old-" folders again on a later run.
        files_->RemoveTree(folder);
    } catch (const std::system_error&) {}
}

std::vector<fs::path> NativeInstaller::leftovers() const {
    // The prefix must match the names that newAside makes, or moved folders would not be found
    // again.
    return files_->FoldersStartingWith(installDir_.parent_path(), installDir_.filename().native() + ".old-");
}

void NativeInstaller::sweepLeftovers() {
    deleteQuietly(StagingDir());
    for (const auto& aside : leftovers()) deleteQuietly(aside);
}

// A name beside the install folder, so moving there is a rename within one parent and copies no
// files.
fs::path NativeInstaller::newAside() const { return fs::path(installDir_.native() + ".old-" + randomHex(16)); }

void NativeInstaller::copyProgramFiles(const fs::path& source, const fs::path& target) {
    // CopyFile refuses existing targets, so the target folder must not hold these programs yet;
    // Prepare makes sure of it.
    files_->CreateFolders(target);
    files_->CopyFile(source / ProgramName, target / ProgramName);
    // The autostart program is optional in a build; without it the new install has none either.
    if (files_->Kind(source / AutostartProgramName) != EntryKind::Missing)
        files_->CopyFile(source / AutostartProgramName, target / AutostartProgramName);
}

StagedInstall NativeInstaller::Prepare(const fs::path& sourceDir) {
    if (sourceDir.empty()) throw std::invalid_argument("sourceDir");
    // Comes before the sweep, which deletes folders beside the install folder and must not reach
    // them through a linked parent.
    CheckInstallFolder();
    const fs::path source = full(sourceDir);
    if (files_->Kind(source / ProgramName) == EntryKind::Missing)
        throw InvalidInstallOperation(std::string(ProgramName) + " was not found in " + source.native() +
                                      "; run install from the published bridge folder.");
    // Only the programs are copied, each as a plain file: a link in their place, or a file that
    // is no program, means the folder is not a build of this bridge.
    for (const auto name : {ProgramName, AutostartProgramName}) {
        const auto kind = files_->Kind(source / name);
        // Only the autostart program may be missing; the main program has been checked above, but
        // one that vanished since is still refused below.
        if (kind == EntryKind::Missing && name == AutostartProgramName) continue;
        if (kind != EntryKind::File || !files_->IsProgram(source / name))
            throw InvalidInstallOperation((source / name).native() +
                                          " is not a program file of this bridge (a link, or no built program); "
                                          "run install from the published bridge folder.");
    }
    // Installing from the install folder itself needs no copy and no swap. It returns before the
    // sweep and tells PlaceAsync to write just the manifest.
    if (source == installDir_) return StagedInstall{true};
    if (isInside(installDir_, source))
        throw InvalidInstallOperation("the install folder " + installDir_.native() + " is inside the source folder " +
                                      source.native() + ".");
    sweepLeftovers();
    // The sweep ignores its failures, so a staging folder that could not be deleted is noticed
    // here, before files are copied into it.
    if (files_->Kind(StagingDir()) != EntryKind::Missing)
        throw InstallIoError("the staging folder " + StagingDir().native() + " is in use.");
    try {
        copyProgramFiles(source, StagingDir());
        WriteManifest(StagingDir());
    } catch (...) {
        // Removes the partial copy so it cannot be taken for a complete one; the rethrow keeps the
        // first failure.
        deleteQuietly(StagingDir());
        throw;
    }
    return StagedInstall{false};
}

boost::asio::awaitable<void> NativeInstaller::PlaceAsync(StagedInstall staged) {
    // Checked again because time may have passed since Prepare, for example while the daemon was
    // stopping.
    CheckInstallFolder();
    if (staged.InPlace) {
        WriteManifest(installDir_);
        co_return;
    }
    std::optional<fs::path> aside;
    try {
        files_->CreateFolders(installDir_.parent_path());
        if (files_->Kind(installDir_) != EntryKind::Missing) {
            const fs::path name = newAside();
            co_await whileInUseAsync([&] { files_->Move(installDir_, name); });
            // Set after the move has succeeded, so that a later step does not try to put back a
            // folder that was never moved.
            aside = name;
        }
        try {
            co_await whileInUseAsync([&] { files_->Move(StagingDir(), installDir_); });
        } catch (...) {
            const auto first = std::current_exception();
            // On a first install there is no earlier folder to put back, so the failure passes
            // straight on.
            if (!aside || !isFileFailure(first)) throw;
            try {
                // Tried once, without waiting: Move refuses an existing target, so this cannot
                // replace anything that has appeared at the install path.
                files_->Move(*aside, installDir_);
            } catch (...) {
                if (!isFileFailure(std::current_exception())) throw;
                std::throw_with_nested(InstallIoError("the new files could not be moved into " + installDir_.native() +
                                                      " and the previous install could not be put back from " +
                                                      aside->native() + "; run install again."));
            }
            // The inner handlers are done, so this rethrows the failure of the move itself; the
            // previous install is back in its place.
            throw;
        }
    } catch (...) {
        // Covers each way out by a failure, which is why a second attempt has to call Prepare
        // again.
        deleteQuietly(StagingDir());
        throw;
    }
    // The new install is complete by now, so a folder that cannot be deleted yet does not make it
    // fail.
    if (aside) deleteQuietly(*aside);
}

bool NativeInstaller::startsThisInstall(const fs::path& manifest) const {
    // A link counts as foreign: it belongs to whoever made it, so it is neither removed nor
    // replaced by the callers.
    if (files_->Kind(manifest) != EntryKind::File) return false;
    const auto text = files_->ReadFile(manifest, SmallFileLimit);
    if (!text) return false;
    boost::system::error_code error;
    const auto document = boost::json::parse(*text, error);
    // Text that is not a JSON object cannot name this program, so the manifest is treated as
    // another program's.
    if (error || !document.is_object()) return false;
    const auto* path = document.as_object().if_contains("path");
    // The absolute check comes first because samePath would complete a relative path with the
    // current folder and could find a match by chance.
    return path && path->is_string() && fs::path(std::string(path->as_string())).is_absolute() &&
           samePath(std::string(path->as_string()), ExePath());
}

void NativeInstaller::Register() {
    try {
        // Stops at the first failure; manifests written before it stay, and they are valid because
        // the files are already in place.
        for (const auto& manifest : HostManifests()) files_->WriteFile(manifest, ManifestText());
    } catch (...) {
        const auto failure = std::current_exception();
        if (!isFileFailure(failure)) throw;
        std::throw_with_nested(NativeRegistrationException("the files are installed in " + installDir_.native() +
                                                           " but the browsers could not be registered (" +
                                                           FailureKindName(failure) + ")."));
    }
}

std::vector<fs::path> NativeInstaller::SuspendRegistration() {
    std::vector<fs::path> removed;
    try {
        for (const auto& manifest : HostManifests()) {
            if (!startsThisInstall(manifest)) continue;
            files_->RemoveFile(manifest);
            // Listed after the removal, so the list holds exactly the manifests that have to be
            // written back.
            removed.push_back(manifest);
        }
    } catch (...) {
        const auto failure = std::current_exception();
        if (!isFileFailure(failure)) throw;
        try {
            // Puts back what was already removed before reporting, so the browsers keep the old
            // install. A failure here is dropped in favour of the first one, which goes along as
            // the nested exception.
            RestoreRegistration(removed);
        } catch (const std::system_error&) {}
        std::throw_with_nested(
            NativeRegistrationException("the browsers' registration could not be changed before the update (" +
                                        FailureKindName(failure) + "); nothing was installed."));
    }
    return removed;
}

void NativeInstaller::RestoreRegistration(const std::vector<fs::path>& manifests) {
    // Writes freshly made text and not the saved old content; both name the same program path,
    // since just such manifests were suspended.
    for (const auto& manifest : manifests) files_->WriteFile(manifest, ManifestText());
}

std::vector<fs::path> NativeInstaller::Unregister() {
    std::vector<fs::path> foreign;
    for (const auto& manifest : HostManifests()) {
        if (files_->Kind(manifest) == EntryKind::Missing) continue;
        if (!startsThisInstall(manifest)) {
            // Reported to the caller and left alone, since the file names another program or
            // cannot be read as a manifest.
            foreign.push_back(manifest);
            continue;
        }
        files_->RemoveFile(manifest);
        // The folders that Register may have made for a browser that is not used here.
        if (files_->RemoveEmptyFolder(manifest.parent_path()))
            files_->RemoveEmptyFolder(manifest.parent_path().parent_path());
    }
    return foreign;
}

boost::asio::awaitable<std::optional<fs::path>> NativeInstaller::MoveAsideAsync() {
    CheckInstallFolder();
    // Also clears the remains of earlier runs, so that DeleteAsideAsync does not report them if
    // they can be deleted now.
    sweepLeftovers();
    // An empty result means there was no install; the uninstall then goes on and succeeds.
    if (files_->Kind(installDir_) == EntryKind::Missing) co_return std::nullopt;
    const fs::path aside = newAside();
    co_await whileInUseAsync([&] { files_->Move(installDir_, aside); });
    co_return aside;
}

boost::asio::awaitable<std::optional<fs::path>> NativeInstaller::DeleteAsideAsync(std::optional<fs::path> aside) {
    CheckInstallFolder();
    if (aside) {
        try {
            co_await whileInUseAsync([&] { files_->RemoveTree(*aside); });
        } catch (...) {
            // A failed removal is not reported here: the folder is still on the disk and is found
            // by the listing that follows.
            if (!isFileFailure(std::current_exception())) throw;
        }
    }
    // Returns the first folder found, in sorted order, which may also be one from an earlier run
    // that the sweep could not delete.
    for (const auto& leftover : leftovers()) co_return leftover;
    // "Tovra" beside the data folder holds nothing but the install.
    if (files_->Kind(installDir_) == EntryKind::Missing) {
        try {
            // Takes the parent away only when it is empty; if that fails, the uninstall has still
            // done its work.
            files_->RemoveEmptyFolder(installDir_.parent_path());
        } catch (const std::system_error&) {}
    }
    co_return std::nullopt;
}

void NativeInstaller::EnableAutostart() {
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=Tovra Browser MCP Bridge\n"
                        "Comment=Starts the Tovra bridge daemon at sign-in\n"
                        "Exec=" +
                        AutostartCommand() +
                        "\n"
                        "Terminal=false\n"
                        "NoDisplay=true\n";
    // Replaces an existing entry whole, so enabling twice leaves one entry with the current
    // install path.
    files_->WriteFile(AutostartEntry(), entry);
}

void NativeInstaller::DisableAutostart() {
    // A link or a missing entry is left as it is, which makes turning autostart off repeatable.
    if (files_->Kind(AutostartEntry()) != EntryKind::File) return;
    const auto entry = files_->ReadFile(AutostartEntry(), SmallFileLimit);
    if (!entry) return;
    const auto command = execValue(*entry);
    // An entry that starts a program from another folder belongs to a different install and stays.
    if (command && RunsFromInstallDir(*command)) files_->RemoveFile(AutostartEntry());
}

} // namespace Tovra::Bridge::Install
