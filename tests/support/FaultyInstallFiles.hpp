#pragma once

// The install's file layer over the real file system, with faults on demand: a rule names an
// operation and a path and the error number the operation fails with, for a number of calls.

#include "Install/InstallFiles.hpp"
#include "Install/NativeInstaller.hpp"
#include "Platform/ManualClock.hpp"
#include "support/TempFolder.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace Tovra::Bridge::Testing {

class FaultyInstallFiles final : public Install::IInstallFiles {
public:
    // `op` is the operation's name ("Move", "RemoveTree", "WriteFile", ...); `path` is the path it
    // works on (for Move the source). `times` < 0 fails every call.
    void Fail(std::string op, std::filesystem::path path, int error = EBUSY, int times = -1) {
        rules_.push_back({std::move(op), std::move(path), error, times});
    }
    // How often an operation was asked for, failed calls included.
    int Calls(std::string_view op) const {
        int n = 0;
        for (const auto& call : calls_) n += call == op;
        return n;
    }

    Install::EntryKind Kind(const std::filesystem::path& path) const override { return real_.Kind(path); }
    bool IsProgram(const std::filesystem::path& path) const override { return real_.IsProgram(path); }
    void CreateFolders(const std::filesystem::path& path) override {
        check("CreateFolders", path);
        real_.CreateFolders(path);
    }
    void Move(const std::filesystem::path& from, const std::filesystem::path& to) override {
        check("Move", from);
        real_.Move(from, to);
    }
    void RemoveTree(const std::filesystem::path& path) override {
        check("RemoveTree", path);
        real_.RemoveTree(path);
    }
    void CopyFile(const std::filesystem::path& from, const std::filesystem::path& to) override {
        check("CopyFile", from);
        real_.CopyFile(from, to);
    }
    std::optional<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit) const override {
        return real_.ReadFile(path, limit);
    }
    void WriteFile(const std::filesystem::path& path, std::string_view text) override {
        check("WriteFile", path);
        real_.WriteFile(path, text);
    }
    void RemoveFile(const std::filesystem::path& path) override {
        check("RemoveFile", path);
        real_.RemoveFile(path);
    }
    bool RemoveEmptyFolder(const std::filesystem::path& path) override { return real_.RemoveEmptyFolder(path); }
    std::vector<std::filesystem::path> FoldersStartingWith(const std::filesystem::path& parent,
                                                           std::string_view prefix) const override {
        return real_.FoldersStartingWith(parent, prefix);
    }

private:
    struct Rule {
        std::string Op;
        std::filesystem::path Path;
        int Error;
        int Times;
    };
    void check(std::string_view op, const std::filesystem::path& path) {
        calls_.emplace_back(op);
        for (auto& rule : rules_) {
            if (rule.Op != op || rule.Path != path || rule.Times == 0) continue;
            if (rule.Times > 0) --rule.Times;
            throw std::system_error(rule.Error, std::generic_category(), std::string(op) + " " + path.string());
        }
    }

    Install::PosixInstallFiles real_;
    std::vector<Rule> rules_;
    std::vector<std::string> calls_;
};

// A home of its own for one test: a build folder with the two programs (small files that begin
// as an ELF program does), an install folder and a configuration folder, and an installer over
// them whose retries wait on a manual clock, so they spend no real time.
struct InstallWorld {
    InstallWorld() {
        std::filesystem::create_directories(Build);
        WriteProgram(Build / "tovra-browser");
        WriteProgram(Build / "tovra-browser-autostart");
        Installer = std::make_shared<Install::NativeInstaller>(Files, InstallDir, Config, Clock);
        Installer->LockedFileWait = std::chrono::seconds(10);
    }

    // Runs an asynchronous step (of the installer or a verb) on this thread to its end. Whenever
    // it waits on the clock (a retry's pause), OnPause runs and the clock moves on by the pause;
    // a wait on anything else is a fault of the test.
    template <class T>
    T Run(boost::asio::awaitable<T> step) {
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(io, std::move(step), boost::asio::use_future);
        for (;;) {
            io.restart();
            io.poll();
            if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return done.get();
            if (Clock->PendingWakes() == 0) throw std::logic_error("the step waits on something but the clock");
            ++Sleeps;
            if (OnPause) OnPause();
            Clock->Advance(Install::NativeInstaller::RetryPause);
        }
    }

    static void WriteProgram(const std::filesystem::path& path, std::string_view body = "program") {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "\x7f"
                               "ELF"
                            << body;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    static std::string Read(const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempFolder Root;
    std::filesystem::path Build = Root / "build";
    std::filesystem::path InstallDir = Root / "home/.local/share/Tovra/bin";
    std::filesystem::path Config = Root / "home/.config";
    std::shared_ptr<FaultyInstallFiles> Files = std::make_shared<FaultyInstallFiles>();
    std::shared_ptr<Platform::ManualClock> Clock = std::make_shared<Platform::ManualClock>();
    std::shared_ptr<Install::NativeInstaller> Installer;
    // The retries' pauses so far, and what happens at each before the clock moves on.
    int Sleeps = 0;
    std::function<void()> OnPause;
};

} // namespace Tovra::Bridge::Testing
