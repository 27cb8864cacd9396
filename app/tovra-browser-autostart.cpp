// tovra-browser-autostart: started at sign-in by the autostart entry that `tovra-browser install
// --autostart` writes; starts the daemon detached from this program's folder and exits.
#include "Install/SignInLauncher.hpp"
#include "Native/PosixDaemonLauncher.hpp"
#include "Platform/KnownFolders.hpp"

#include <exception>

using namespace Tovra::Bridge;

int main() {
    try {
        return Install::SignInLauncher::Run(
            Platform::KnownFolders::ProgramFolder(),
            [](const std::filesystem::path& exePath, std::vector<std::string> arguments) {
                return std::make_unique<Native::PosixDaemonLauncher>(exePath, std::move(arguments));
            });
    } catch (const std::exception&) {
        // Nobody reads this program's output: a failure is its exit code alone.
        return 1;
    }
}
