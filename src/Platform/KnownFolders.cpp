/*
 * Works out per-user folders from environment variables, with fallbacks, and the process's own
 * folders from the system. The two app-data lookups try their XDG variable first and then build on
 * Home, which itself falls back from HOME to the account database. Nothing is cached and no folder
 * is created or checked for existence.
 */
#include "Platform/KnownFolders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace Tovra::Bridge::Platform {

namespace {

std::optional<std::filesystem::path> absoluteVariable(const EnvironmentReader& environment, const char* name) {
    // An empty reader function means the process environment.
    const auto value = environment ? environment(name) : KnownFolders::ProcessEnvironment(name);
    // A relative value counts as unset, as it would depend on the current directory: with
    // XDG_CONFIG_HOME "conf" and HOME "/home/u", RoamingAppData gives "/home/u/.config".
    if (!value || value->empty() || value->front() != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> accountHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no fixed limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown uid is not an error to getpwuid_r: it returns 0 and leaves found null, so both
    // are tested.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    // pw_dir points into the local buffer, so the text is copied into a path before returning.
    return std::filesystem::path(found->pw_dir);
}

} // namespace

std::optional<std::string> KnownFolders::ProcessEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::filesystem::path KnownFolders::Home(const EnvironmentReader& environment) {
    if (auto home = absoluteVariable(environment, "HOME")) {
        return *home;
    }
    if (auto home = accountHome()) {
        return *home;
    }
    throw std::runtime_error("the user's home folder is unknown: HOME is not set");
}

std::filesystem::path KnownFolders::RoamingAppData(const EnvironmentReader& environment) {
    if (auto folder = absoluteVariable(environment, "XDG_CONFIG_HOME")) {
        return *folder;
    }
    return Home(environment) / ".config";
}

std::filesystem::path KnownFolders::LocalAppData(const EnvironmentReader& environment) {
    if (auto folder = absoluteVariable(environment, "XDG_DATA_HOME")) {
        return *folder;
    }
    return Home(environment) / ".local" / "share";
}

std::filesystem::path KnownFolders::ProgramFolder() {
    // The kernel's link names the running executable whatever argv[0] or the current directory
    // says; read_symlink throws when it cannot be read.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::filesystem::path KnownFolders::CurrentDirectory() { return std::filesystem::current_path(); }

} // namespace Tovra::Bridge::Platform
