#pragma once

// A small world for the upload folder tests: a temporary root with the daemon's data and program
// folders, an upload folder and a folder outside it, the options that point at them, and a way
// to run a coroutine to its end.

#include "Async/BoundedChecks.hpp"
#include "Config/BridgeOptions.hpp"
#include "Uploads/FinalPaths.hpp"
#include "Uploads/UploadCheck.hpp"
#include "Uploads/UploadFolder.hpp"
#include "support/AsyncTestSupport.hpp"
#include "support/TempFolder.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <ostream>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace Tovra::Bridge::Testing {

// Starts `work` on `io`; the future holds what it ends with. (co_spawn's own future wants a
// default-constructible value; the outcomes here have none.)
template <class T>
std::future<T> SpawnWithFuture(boost::asio::io_context& io, boost::asio::awaitable<T> work,
                               boost::asio::cancellation_slot slot = {}) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto run = [](boost::asio::awaitable<T> inner,
                  std::shared_ptr<std::promise<T>> out) -> boost::asio::awaitable<void> {
        try {
            auto value = co_await std::move(inner);
            out->set_value(std::move(value));
        } catch (...) {
            out->set_exception(std::current_exception());
        }
    };
    boost::asio::co_spawn(io, run(std::move(work), promise),
                          boost::asio::bind_cancellation_slot(slot, boost::asio::detached));
    return future;
}

// An io_context running on a thread of its own for as long as the object lives, for tests that
// start several coroutines and steer them from the test thread.
class BackgroundIo {
public:
    BackgroundIo() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~BackgroundIo() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    template <class T>
    std::future<T> Start(boost::asio::awaitable<T> work, boost::asio::cancellation_slot slot = {}) {
        return SpawnWithFuture(io_, std::move(work), slot);
    }

    // Cancels what was started with `signal`'s slot, on the context's thread.
    void Cancel(boost::asio::cancellation_signal& signal) {
        boost::asio::post(io_, [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

struct UploadWorld {
    TempFolder Root;
    std::filesystem::path Data = Root / "data";
    std::filesystem::path App = Root / "app";
    std::filesystem::path Uploads = Root / "uploads";
    std::filesystem::path Outside = Root / "outside";
    std::shared_ptr<Config::BridgeOptions> Options = std::make_shared<Config::BridgeOptions>();

    UploadWorld() {
        for (const auto& folder : {Data, App, Uploads, Outside}) {
            std::filesystem::create_directory(folder);
        }
        Options->DataDir = Data;
        Options->AppDir = App;
    }

    // The final path of the temporary root (/tmp may itself be a link).
    static std::string Final(const std::filesystem::path& path) { return std::filesystem::canonical(path).string(); }

    static void Write(const std::filesystem::path& path, const std::string& text = "content") {
        std::ofstream(path, std::ios::binary) << text;
    }
};

// Generous limit: the checks of a healthy temporary folder end long before it.
inline std::shared_ptr<Async::BoundedChecks> RoomyChecks() {
    return std::make_shared<Async::BoundedChecks>(std::chrono::seconds(60));
}

} // namespace Tovra::Bridge::Testing

// Readable failures (beside the types, where GoogleTest finds them).
namespace Tovra::Bridge::Uploads {

inline void PrintTo(const UploadCheck& check, std::ostream* out) {
    if (const auto* ok = check.AsOk()) {
        *out << "Ok{";
        for (const auto& path : ok->Paths) {
            *out << ::testing::PrintToString(path) << ' ';
        }
        *out << '}';
    } else if (const auto* invalid = check.AsInvalid()) {
        *out << "Invalid{" << (invalid->Index ? std::to_string(*invalid->Index) : "none") << ", "
             << ::testing::PrintToString(invalid->Reason) << '}';
    }
}

inline void PrintTo(const UploadFolder::SetResult& result, std::ostream* out) {
    if (const auto* ok = result.AsOk()) {
        *out << "Ok{" << ::testing::PrintToString(ok->FinalPath) << '}';
    } else if (const auto* refused = result.AsRefused()) {
        *out << "Refused{" << ::testing::PrintToString(refused->Reason) << '}';
    } else if (const auto* retry = result.AsRetry()) {
        *out << "Retry{" << static_cast<int>(retry->Code) << ", " << ::testing::PrintToString(retry->Reason) << '}';
    }
}

} // namespace Tovra::Bridge::Uploads
