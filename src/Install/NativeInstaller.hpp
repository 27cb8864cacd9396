#pragma once

#include "Install/InstallFiles.hpp"
#include "Platform/KnownFolders.hpp"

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
// deletes it. One command-line process uses it at a time.
class NativeInstaller {
public:
    using Clock = std::chrono::steady_clock;
    // How a retried file step waits between attempts; replaced in tests.
    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::string_view HostName = "com.tovra.browser";
    static constexpr std::string_view ProgramName = "tovra-browser";
    static constexpr std::string_view AutostartProgramName = "tovra-browser-autostart";
    static constexpr std::string_view ManifestName = "native-host.json";

    // `installDir` is the install folder, `configHome` the folder that holds the browsers'
    // per-user folders and the autostart folder (XDG_CONFIG_HOME). Both must be absolute.
    NativeInstaller(std::shared_ptr<IInstallFiles> files, std::filesystem::path installDir,
                    std::filesystem::path configHome);

    // The install folder "Tovra/bin" in the user's data folder (XDG_DATA_HOME, else
    // ~/.local/share), apart from the daemon's data folder; the browsers' folders under
    // XDG_CONFIG_HOME (else ~/.config).
    static std::shared_ptr<NativeInstaller> ForCurrentUser(const Platform::EnvironmentReader& environment = {});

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

    StagedInstall Prepare(const std::filesystem::path& sourceDir);
    void Place(const StagedInstall& staged);

    // Writes the manifest into every browser's folder (NativeRegistrationException on failure).
    void Register();
    // Removes the browsers' manifests that start this install; returns them.
    std::vector<std::filesystem::path> SuspendRegistration();
    void RestoreRegistration(const std::vector<std::filesystem::path>& manifests);
    // Removes the browsers' manifests that start this install; returns the ones left alone
    // because they start another program.
    std::vector<std::filesystem::path> Unregister();

    std::optional<std::filesystem::path> MoveAside();
    std::optional<std::filesystem::path> DeleteAside(const std::optional<std::filesystem::path>& aside);

    void EnableAutostart();
    // Removes the autostart entry only when it runs a program in this install folder.
    void DisableAutostart();
    static bool HasAutostartExe(const std::filesystem::path& folder);

    void WriteManifest(const std::filesystem::path& folder);
    std::string ManifestText() const;
    // Whether a desktop entry's Exec value runs a program in the install folder.
    bool RunsFromInstallDir(std::string_view command) const;

    // How long a move or delete is retried while it fails, and how the retries wait.
    std::chrono::milliseconds LockedFileWait = std::chrono::seconds(10);
    Sleeper Sleep;
    Now SteadyNow = [] { return Clock::now(); };

private:
    void whileInUse(const std::function<void()>& action);
    void deleteQuietly(const std::filesystem::path& folder);
    void sweepLeftovers();
    std::vector<std::filesystem::path> leftovers() const;
    std::filesystem::path newAside() const;
    bool startsThisInstall(const std::filesystem::path& manifest) const;
    void copyProgramFiles(const std::filesystem::path& source, const std::filesystem::path& target);

    std::shared_ptr<IInstallFiles> files_;
    std::filesystem::path installDir_;
    std::filesystem::path configHome_;
};

} // namespace Tovra::Bridge::Install
