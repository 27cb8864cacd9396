/*
 * Runs the install and uninstall verbs as ordered steps, with the daemon stopped between them.
 * Install stages the new files first, takes the browsers' manifests away, stops the daemon, swaps
 * the folders and registers last, so a failure before the swap can put the manifests back.
 * Uninstall goes the other way: registration, autostart entry, then the folder, which is moved
 * aside before it is deleted. File failures become one error line and the result 1; other kinds
 * mostly pass through to the caller.
 */
#include "Install/InstallVerbs.hpp"

#include "Install/InstallErrors.hpp"

#include <boost/system/system_error.hpp>

#include <exception>

namespace Tovra::Bridge::Install {

namespace fs = std::filesystem;

namespace {

void writeLine(std::ostream& out, std::string_view line) {
    // The flush shows each line before the next step, which may wait for a while.
    out << line << '\n';
    out.flush();
}

// OtherDataDir does not count here, so the install goes on after it just as after NothingRunning
// or Stopped.
bool didNotStop(StopOutcome outcome) { return outcome == StopOutcome::StillRunning || outcome == StopOutcome::Refused; }

// The failures after which a failed install puts the suspended manifests back: the file
// system's, a cancellation, and a refused source.
bool restoresRegistration(const std::exception_ptr& failure) {
    if (IsFileFailure(failure)) return true;
    try {
        std::rethrow_exception(failure);
    } catch (const InvalidInstallOperation&) {
        return true;
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        // A NativeRegistrationException ends here: SuspendRegistration has already tried to
        // restore by itself, and after a failed Register the new files are in place, so there is
        // no old state to return to.
        return false;
    }
}

} // namespace

std::shared_ptr<NativeInstaller> InstallVerbs::Installer(const Config::CliEnvironment& env) {
    // The empty reader makes ForCurrentUser read the process environment.
    return NativeInstaller::ForCurrentUser({}, env.Clock);
}

bool InstallVerbs::TryAutostart(const Config::CliEnvironment& env, NativeInstaller& installer, bool on,
                                std::string_view tail, std::string_view verb) {
    try {
        if (on)
            installer.EnableAutostart();
        else
            installer.DisableAutostart();
        return true;
    } catch (...) {
        const auto failure = std::current_exception();
        // Another kind of failure, such as an install path that no entry can name, passes on to
        // the caller.
        if (!IsFileFailure(failure)) throw;
        writeLine(*env.Err, "error: the autostart entry " + installer.AutostartEntry().native() +
                                " (start at sign-in) could not be " + (on ? "written" : "deleted") + " (" +
                                FailureKindName(failure) + "). " + std::string(tail) + " Run " + std::string(verb) +
                                " again.");
        return false;
    }
}

void InstallVerbs::RestoreQuietly(NativeInstaller& installer, const std::vector<fs::path>& manifests) {
    try {
        installer.RestoreRegistration(manifests);
    } catch (...) {
        // The callers already have a first failure to report, and a file failure here must not
        // take its place.
        if (!IsFileFailure(std::current_exception())) throw;
    }
}

boost::asio::awaitable<int> InstallVerbs::InstallAsync(Config::CliEnvironment env, std::optional<bool> autostart,
                                                       std::shared_ptr<NativeInstaller> installer,
                                                       std::shared_ptr<IDaemonStop> daemon) {
    // An absent choice and an explicit off both give false; later steps tell them apart by testing
    // whether `autostart` holds a value.
    const bool on = autostart == true;
    const bool hasAutostart = NativeInstaller::HasAutostartExe(env.InstallSource);
    if (on && !hasAutostart) {
        writeLine(*env.Err, "error: --autostart needs tovra-browser-autostart beside tovra-browser in " +
                                env.InstallSource.native() + " (the complete published build). Nothing was installed.");
        co_return 1;
    }

    bool turnedOff = false;
    // The common end of the failures that come after the autostart step. The note appears just
    // when the entry was turned off without the user asking for it; with --no-autostart it would
    // tell nothing new.
    const auto failureEnding = [&] {
        if (turnedOff && !autostart)
            writeLine(*env.Err, "Note: start at sign-in was turned off before this failure (" +
                                    env.InstallSource.native() +
                                    " has no tovra-browser-autostart); install with --autostart from a build that "
                                    "has it to turn it on again.");
        return 1;
    };

    std::exception_ptr failure;
    try {
        // Comes before any change to the entry, the manifests or the daemon, so a source that is
        // refused leaves the working install as it was.
        const StagedInstall staged = installer->Prepare(env.InstallSource);
        // The new folder will hold no autostart program, so an entry kept from the earlier install
        // would name a file that is gone after the swap.
        if (!on && !hasAutostart) {
            if (!TryAutostart(env, *installer, false, "Nothing was installed.", "install")) co_return 1;
            turnedOff = true;
        }
        // Taken away before the stop, because a browser that still finds its manifest could start
        // the old program again between the stop and the swap.
        const auto removed = installer->SuspendRegistration();
        StopOutcome after = StopOutcome::NothingRunning;
        try {
            const StopOutcome before = co_await daemon->StopAsync();
            if (didNotStop(before)) {
                // Nothing has been moved yet, so the manifests point to the old files, which are
                // still there.
                RestoreQuietly(*installer, removed);
                writeLine(*env.Err, daemon->DidNotStop(before, "Nothing was installed."));
                co_return failureEnding();
            }
            // The retry is noted in a flag because co_await is not allowed inside a catch handler.
            bool placeAgain = false;
            try {
                co_await installer->PlaceAsync(staged);
            } catch (...) {
                // An in-place install writes just its manifest in PlaceAsync, so stopping the
                // daemon again would free nothing for it.
                if (staged.InPlace || !IsFileFailure(std::current_exception())) throw;
                placeAgain = true;
            }
            // Once more after whatever held the files had time to stop; a second failure stands.
            if (placeAgain) {
                co_await daemon->StopAsync();
                // A failed PlaceAsync deletes the staging folder, so the files have to be staged
                // again before the second try.
                co_await installer->PlaceAsync(installer->Prepare(env.InstallSource));
            }
            // Catches a daemon started from the old files since the first stop. Its outcome is
            // looked at after Register, so the new files are registered even when the old daemon
            // stays.
            after = co_await daemon->StopAsync();
            installer->Register();
        } catch (...) {
            // Runs while `removed` is still in scope; the rethrow then hands the failure to the
            // outer handler, which stores it for the messages below.
            if (restoresRegistration(std::current_exception())) RestoreQuietly(*installer, removed);
            throw;
        }
        if (didNotStop(after)) {
            writeLine(*env.Err, daemon->DidNotStop(after, "The new files are in " + installer->InstallDir().native() +
                                                              " and registered, but the old daemon (or whatever "
                                                              "holds the port) still runs."));
            co_return failureEnding();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const InvalidInstallOperation& e) {
            writeLine(*env.Err, std::string("error: ") + e.what());
        } catch (const NativeRegistrationException& e) {
            writeLine(*env.Err, std::string("error: ") + e.what() + " Run install again.");
        } catch (...) {
            // What is left are std::system_error and InstallIoError; anything else, such as a
            // cancellation, is rethrown to the caller.
            if (!IsFileFailure(failure)) throw;
            std::string message;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                message = e.what();
            }
            writeLine(*env.Err, "error: could not install to " + installer->InstallDir().native() + ": " + message +
                                    " Close every program running from that folder (`tovra-browser stop`) and run "
                                    "install again.");
        }
        co_return failureEnding();
    }

    std::string ids;
    // The separator goes before each id but the first, so "a" and "b" give "a, b".
    for (const auto& id : NativeInstaller::ExtensionIds()) ids += (ids.empty() ? "" : ", ") + id;
    writeLine(*env.Out, "Installed the Tovra bridge to " + installer->InstallDir().native() + ".");
    writeLine(*env.Out, "Registered the native messaging host " + std::string(NativeInstaller::HostName) +
                            " for Chrome, Chromium and Edge (extensions " + ids + ").");
    // Comes after Register, so a failure here leaves a complete install and still returns 1.
    // Without a choice from the user the entry stays as it is.
    if (autostart) {
        if (!TryAutostart(env, *installer, on, "The bridge itself is installed and registered.", "install"))
            co_return 1;
        writeLine(*env.Out, on ? "The Tovra daemon starts (without a window) when you sign in."
                               : "The Tovra daemon does not start at sign-in (the browser starts it when needed).");
    } else if (turnedOff) {
        writeLine(*env.Out, "Start at sign-in is off: this build has no tovra-browser-autostart.");
    }
    // An open port is no failure at this point; it adds a note and the result stays 0.
    if (co_await daemon->AdminPortOpenAsync())
        writeLine(*env.Out, "Note: something still listens on port " + std::to_string(env.HttpPort) +
                                " (a daemon of the previous version?). Run `tovra-browser stop`; the browser starts "
                                "the new one when needed.");
    writeLine(*env.Out, "Next: load (or reload) the Tovra extension in the browser and click the Tovra icon (it opens "
                        "the settings page). A browser that was open during the install starts the bridge again only "
                        "after that reload (or the settings page's retry).");
    co_return 0;
}

boost::asio::awaitable<int> InstallVerbs::UninstallAsync(Config::CliEnvironment env,
                                                         std::shared_ptr<NativeInstaller> installer,
                                                         std::shared_ptr<IDaemonStop> daemon) {
    // Before anything is removed: an install folder reached through a link is left alone whole.
    try {
        installer->CheckInstallFolder();
    } catch (const InvalidInstallOperation& e) {
        writeLine(*env.Err, std::string("error: ") + e.what());
        co_return 1;
    }
    std::vector<fs::path> foreign;
    try {
        // The registration goes first, so that a browser does not start the program again while
        // its folder is being removed.
        foreign = installer->Unregister();
    } catch (...) {
        const auto failure = std::current_exception();
        if (!IsFileFailure(failure)) throw;
        writeLine(*env.Err, "error: could not remove the browser registration (" + FailureKindName(failure) +
                                "). Run uninstall again.");
        co_return 1;
    }
    for (const auto& manifest : foreign)
        writeLine(*env.Out, "Left " + manifest.native() + ": it points to another program's manifest.");
    writeLine(*env.Out, "Removed the Tovra native host registration for Chrome, Chromium and Edge.");
    if (!TryAutostart(env, *installer, false, "The browser registration is removed; the files are still there.",
                      "uninstall"))
        co_return 1;

    // `aside` is the new name of the moved folder, empty when there was no install; `leftover` is
    // a path that could not be removed and decides between the error and success.
    std::optional<fs::path> aside;
    std::optional<fs::path> leftover;
    bool moveAgain = false;
    try {
        // Moved before the stop: once the folder has left its path, a new daemon can no longer be
        // started from there.
        aside = co_await installer->MoveAsideAsync();
    } catch (...) {
        if (!IsFileFailure(std::current_exception())) throw;
        moveAgain = true;
    }
    if (moveAgain) {
        // The first move failed although MoveAsideAsync had waited, so the daemon is stopped and
        // the move tried once more. A second file failure makes the install folder itself the
        // leftover.
        co_await daemon->StopAsync();
        try {
            aside = co_await installer->MoveAsideAsync();
        } catch (...) {
            if (!IsFileFailure(std::current_exception())) throw;
            leftover = installer->InstallDir();
        }
    }
    // The outcome is not used: what remains on the disk decides the result.
    co_await daemon->StopAsync();
    if (!leftover) {
        try {
            leftover = co_await installer->DeleteAsideAsync(aside);
        } catch (...) {
            if (!IsFileFailure(std::current_exception())) throw;
            // Reached when DeleteAsideAsync could not finish its look at the folders, since it
            // handles a failed removal itself. The folder is then reported as left, because its
            // removal is not proven.
            leftover = aside ? *aside : installer->InstallDir();
        }
    }
    if (leftover) {
        writeLine(*env.Err, "error: " + leftover->native() +
                                " is still in use (a tovra-browser running from it?) and was not deleted. Close it and "
                                "delete the folder, or run uninstall again from another folder.");
        co_return 1;
    }
    writeLine(*env.Out, "Removed " + installer->InstallDir().native() + ". Your pairings and tokens in " +
                            env.DataDir.native() + " were kept.");
    co_return 0;
}

} // namespace Tovra::Bridge::Install
