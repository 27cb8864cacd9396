#pragma once

// Runs the command line in this process, as the program would, with its output captured.

#include "Cli/TovraCli.hpp"
#include "support/CliTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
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

} // namespace Tovra::Bridge::Cli::Testing
