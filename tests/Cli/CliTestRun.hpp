#pragma once

// Runs the command line in this process, as the program would, with its output captured.

#include "Cli/TovraCli.hpp"
#include "Platform/ManualClock.hpp"
#include "support/CliTestSupport.hpp"
#include "support/WaitUntil.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace Tovra::Bridge::Cli::Testing {

struct CliRun {
    int Code = -1;
    std::string Out;
    std::string Err;
};

// A well-formed admin token (32 bytes of base64url).
inline constexpr std::string_view AdminTokenText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

inline void WriteAdminToken(const std::filesystem::path& dataDir, std::string_view token = AdminTokenText) {
    std::ofstream(dataDir / "admin.token") << token;
}

// One run with the data folder `dataDir`; `adjust` changes the environment first.
inline CliRun RunCliIn(const std::filesystem::path& dataDir, TovraCli::Args args,
                       const std::function<void(Config::CliEnvironment&)>& adjust = {},
                       TovraCli::Cancel cancel = std::nullopt) {
    Bridge::Testing::CapturedCli cli(dataDir);
    if (adjust) adjust(cli.Env);
    boost::asio::thread_pool pool(1);
    auto done = boost::asio::co_spawn(pool, TovraCli::RunAsync(std::move(args), cli.Env, std::move(cancel)),
                                      boost::asio::use_future);
    const int code = done.get();
    pool.join();
    return CliRun{code, cli.Out.str(), cli.Err.str()};
}

// The output and error streams of a command that runs on another thread, for a test that watches
// them while it runs: every write is kept under one lock, and WaitFor wakes on each write.
class WatchedOutput {
public:
    WatchedOutput() = default;
    WatchedOutput(const WatchedOutput&) = delete;
    WatchedOutput& operator=(const WatchedOutput&) = delete;

    // Points the environment's writers here.
    void Attach(Config::CliEnvironment& env) {
        env.Out = &out_;
        env.Err = &err_;
    }
    std::string Out() const {
        std::lock_guard lock(mutex_);
        return outText_;
    }
    std::string Err() const {
        std::lock_guard lock(mutex_);
        return errText_;
    }
    // Blocks until `done(out, err)` holds; FutureHangGuard bounds a hang, it measures nothing.
    void WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& done,
                 const std::string& what) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, Bridge::Testing::FutureHangGuard, [&] { return done(outText_, errText_); }))
            throw std::runtime_error("the command never wrote " + what);
    }

private:
    class Sink final : public std::streambuf {
    public:
        Sink(WatchedOutput& owner, std::string& text) : owner_(owner), text_(text) {}

    protected:
        int_type overflow(int_type c) override {
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                const char one = traits_type::to_char_type(c);
                xsputn(&one, 1);
            }
            return traits_type::not_eof(c);
        }
        std::streamsize xsputn(const char* data, std::streamsize n) override {
            {
                std::lock_guard lock(owner_.mutex_);
                text_.append(data, static_cast<std::size_t>(n));
            }
            owner_.changed_.notify_all();
            return n;
        }

    private:
        WatchedOutput& owner_;
        std::string& text_;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string outText_;
    std::string errText_;
    Sink outSink_{*this, outText_};
    Sink errSink_{*this, errText_};
    std::ostream out_{&outSink_};
    std::ostream err_{&errSink_};
};

// Runs `work` on this thread to its end: its sockets' completions as they come and, whenever it
// waits on `clock` alone, the clock moved on by `step`. No real time passes for its pauses.
template <class T>
T RunOnClock(boost::asio::awaitable<T> work, Platform::ManualClock& clock, Platform::Clock::Duration step) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    for (;;) {
        if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return done.get();
        if (clock.PendingWakes() > 0) {
            clock.Advance(step);
            continue;
        }
        io.restart();
        if (io.run_one() == 0) throw std::logic_error("the work waits on nothing");
    }
}

} // namespace Tovra::Bridge::Cli::Testing
