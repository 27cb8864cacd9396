/*
 * Starts the daemon program found in the given folder and reports the outcome as an exit code.
 */
#include "Install/SignInLauncher.hpp"

#include "Install/NativeInstaller.hpp"

#include <system_error>

namespace Tovra::Bridge::Install {

int SignInLauncher::Run(const std::filesystem::path& baseFolder, const LauncherFactory& factory) {
    const auto program = baseFolder / NativeInstaller::ProgramName;
    std::error_code error;
    // The error_code overload makes a failed lookup return false instead of throwing.
    if (!std::filesystem::is_regular_file(program, error)) return 1;
    try {
        factory(program, {"start"})->Launch();
    } catch (const std::system_error&) {
        return 1;
    }
    return 0;
}

} // namespace Tovra::Bridge::Install
