#pragma once

#include "Install/InstallFiles.hpp"
#include "Platform/Clock.hpp"
#include "Platform/KnownFolders.hpp"
#include "Platform/SystemClock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Install {

// The outcome of Prepare.
struct StagedInstall {
    // The source already is the install folder, so nothing was copied.
    bool InPlace = false;
    bool operator==(const StagedInstall&) const = default;
};

// The file work of a per-user install: copies a build into the install folder through a staging
// folder beside it and swaps it in with rollback, writes the native messaging host manifest, puts
// a copy of it into each browser's per-user NativeMessagingHosts folder (and can suspend, restore
// and remove those), turns the sign-in autostart entry on or off, and moves an install aside and
// deletes it. One command-line process uses it at a time. It works only in an install folder
// whose parent and itself are plain folders (or missing): nothing is listed, moved, written or
// deleted through a symbolic link there.
class NativeInstaller {
public:
    static constexpr std::string_view HostName = "com.tovra.browser";
    static constexpr std::string_view ProgramName = "tovra-browser";
    static constexpr std::string_view AutostartProgramName = "tovra-browser-autostart";
    static constexpr std::string_view ManifestName = "native-host.json";

    // `installDir` is the install folder, `configHome` the folder that holds the browsers'
    // per-user folders and the autostart folder (XDG_CONFIG_HOME). Both must be absolute. The
    // retries of a move or delete that fails while files are in use wait on `clock`.
    NativeInstaller(std::shared_ptr<IInstallFiles> files, std::filesystem::path installDir,
                    std::filesystem::path configHome,
                    std::shared_ptr<const Platform::Clock> clock = Platform::SystemClock::Instance());

    // The install folder "Tovra/bin" in the user's data folder (XDG_DATA_HOME, else
    // ~/.local/share), apart from the daemon's data folder; the browsers' folders under
    // XDG_CONFIG_HOME (else ~/.config).
    static std::shared_ptr<NativeInstaller>
    ForCurrentUser(const Platform::EnvironmentReader& environment = {},
                   std::shared_ptr<const Platform::Clock> clock = Platform::SystemClock::Instance());

    // The ids of the extension builds that may start the host (a build setting), in order.
    static const std::vector<std::string>& ExtensionIds();

    const std::filesystem::path& InstallDir() const noexcept { return installDir_; }
    std::filesystem::path ExePath() const { return installDir_ / ProgramName; }
    std::filesystem::path StagingDir() const { return std::filesystem::path(installDir_.native() + ".new"); }
    std::filesystem::path ManifestPath() const { return installDir_ / ManifestName; }
    // The manifests the browsers read, in the order Chrome, Chromium, Edge.
    std::vector<std::filesystem::path> HostManifests() const;
    // The XDG autostart entry and the command it runs: the autostart program in the install
    // folder, quoted as a desktop entry's Exec key wants it.
    std::filesystem::path AutostartEntry() const;
    std::string AutostartCommand() const;

    // Refuses (InvalidInstallOperation) an install folder, or a parent of it, that is a symbolic
    // link or something other than a folder; a missing one is fine. Prepare, PlaceAsync,
    // MoveAsideAsync and DeleteAsideAsync check this before they touch anything.
    void CheckInstallFolder() const;

    StagedInstall Prepare(const std::filesystem::path& sourceDir);
    boost::asio::awaitable<void> PlaceAsync(StagedInstall staged);

    // Writes the manifest into every browser's folder (NativeRegistrationException on failure).
    void Register();
    // Removes the browsers' manifests that start this install; returns them.
    std::vector<std::filesystem::path> SuspendRegistration();
    void RestoreRegistration(const std::vector<std::filesystem::path>& manifests);
    // Removes the browsers' manifests that start this install; returns the ones left alone
    // because they start another program.
    std::vector<std::filesystem::path> Unregister();

    boost::asio::awaitable<std::optional<std::filesystem::path>> MoveAsideAsync();
    boost::asio::awaitable<std::optional<std::filesystem::path>>
    DeleteAsideAsync(std::optional<std::filesystem::path> aside);

    void EnableAutostart();
    // Removes the autostart entry only when it runs a program in this install folder.
    void DisableAutostart();
    static bool HasAutostartExe(const std::filesystem::path& folder);

    void WriteManifest(const std::filesystem::path& folder);
    std::string ManifestText() const;
    // Whether a desktop entry's Exec value runs a program in the install folder.
    bool RunsFromInstallDir(std::string_view command) const;

    // How long a move or delete is retried while it fails; the retries come 200 ms apart.
    std::chrono::milliseconds LockedFileWait = std::chrono::seconds(10);
    static constexpr std::chrono::milliseconds RetryPause{200};

private:
    boost::asio::awaitable<void> whileInUseAsync(std::function<void()> action);
    void deleteQuietly(const std::filesystem::path& folder);
    void sweepLeftovers();
    std::vector<std::filesystem::path> leftovers() const;
    std::filesystem::path newAside() const;
    bool startsThisInstall(const std::filesystem::path& manifest) const;
    void copyProgramFiles(const std::filesystem::path& source, const std::filesystem::path& target);

    std::shared_ptr<IInstallFiles> files_;
    std::filesystem::path installDir_;
    std::filesystem::path configHome_;
    std::shared_ptr<const Platform::Clock> clock_;
};

} // namespace Tovra::Bridge::Install
