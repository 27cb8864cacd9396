/*
 * Runs the host role for one request: it moves the browser's pipes to private descriptors, builds
 * a NativeHost with its daemon and launcher, and returns the exit code of that host's run. The
 * order matters, since the pipes must be copied before the standard descriptors are overwritten.
 * An exception derived from std::exception ends in one attempt at an error frame and exit code 1.
 */
#include "Native/NativeHostEntry.hpp"

#include "Config/CliEnvironment.hpp"
#include "Native/LinuxListenerOwner.hpp"
#include "Native/LocalNativeDaemon.hpp"
#include "Native/NativeFraming.hpp"
#include "Native/NativeHost.hpp"
#include "Native/PosixDaemonLauncher.hpp"
#include "Platform/KnownFolders.hpp"
#include "Protocol/ProtocolJson.hpp"

#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace Tovra::Bridge::Native {

namespace asio = boost::asio;

namespace {

// A close-on-exec copy of a standard descriptor, above the standard three.
int privateCopy(int fd) {
    // The 3 is a lower bound: the copy takes the first free number from there up, so the dup2
    // calls over 0, 1 and 2 cannot replace it.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throw std::system_error(errno, std::system_category(), "fcntl");
    return copy;
}

// Points 0, 1 and 2 at /dev/null.
void silenceStandardStreams() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) throw std::system_error(errno, std::system_category(), "open /dev/null");
    for (int fd = 0; fd <= 2; ++fd) {
        if (::dup2(null, fd) < 0) {
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(null);
            throw std::system_error(error, std::system_category(), "dup2");
        }
    }
    ::close(null);
}

} // namespace

asio::awaitable<int> NativeHostEntry::RunAsync(std::vector<std::string> args) {
    const auto executor = co_await asio::this_coro::executor;
    std::optional<asio::posix::stream_descriptor> output;
    std::optional<asio::posix::stream_descriptor> input;
    bool failed = false;
    try {
        // Output is copied before input so that a failure in any later step still has a descriptor
        // for the error frame; if this copy itself fails, the result is 1 with no frame.
        output.emplace(executor, privateCopy(STDOUT_FILENO));
        input.emplace(executor, privateCopy(STDIN_FILENO));
        silenceStandardStreams();

        const auto env = Config::CliEnvironment::Default();
        auto daemon = std::make_shared<LocalNativeDaemon>(env, std::make_shared<LinuxListenerOwner>());
        auto launcher = std::make_shared<PosixDaemonLauncher>(Platform::KnownFolders::ProgramFolder() / "tovra-browser",
                                                              std::vector<std::string>{"start"});
        NativeHost host(std::move(daemon), std::move(launcher), NativeHostOptions{}, nullptr, env.HttpPort);
        // With empty arguments, at(0) throws and the browser gets the error frame.
        auto run = host.RunAsync(args.at(0), *input, *output);
        co_return co_await std::move(run);
    } catch (const std::exception&) {
        // A catch handler cannot contain co_await, so the failure is only noted here and the frame
        // is written after the block.
        failed = true;
    }
    if (failed && output) {
        try {
            auto text = Protocol::ProtocolJson::SerializeNative(
                NativeHost::Error(Protocol::ErrorCode::InternalError, "the Tovra native host failed", true,
                                  Protocol::NativeErrorReason::Protocol));
            auto write = NativeFraming::WriteAsync(*output, std::move(text));
            co_await std::move(write);
        } catch (const std::exception&) {
            // The browser has gone; nobody is left to tell.
        }
    }
    co_return 1;
}

} // namespace Tovra::Bridge::Native
