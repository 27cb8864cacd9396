// tovra-browser: the daemon (`start`) and the command line that manages it.
#include "Cli/TovraCli.hpp"
#include "Config/CliEnvironment.hpp"
#include "Async/AsyncSignal.hpp"
#include "Async/EventLoop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include <signal.h>

#include <csignal>
#include <exception>
#include <future>
#include <iostream>

using namespace Tovra::Bridge;

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // One event-loop thread runs every socket, timer and call: a tool call stays on it from the HTTP
    // request to the extension frame and back, with no hand-off between threads (which cost more than
    // the call's own work). Slow file checks run on a thread of their own.
    Async::EventLoop loop;

    // Ctrl+C (and SIGTERM) do not end the process: they cancel the running verb, which ends
    // in its own way (the daemon closes its connections and returns).
    Async::AsyncSignal cancel;
    boost::asio::signal_set signals(loop.Context(), SIGINT, SIGTERM);
    signals.async_wait([cancel](const boost::system::error_code& ec, int) {
        if (!ec) cancel.Fire();
    });

    Cli::TovraCli::Args args(argv + 1, argv + argc);
    std::promise<int> exitCode;
    boost::asio::co_spawn(loop.Context(),
                          Cli::TovraCli::RunAsync(std::move(args), Config::CliEnvironment::Default(), cancel),
                          [&exitCode](std::exception_ptr failure, int code) {
                              if (failure) {
                                  try {
                                      std::rethrow_exception(failure);
                                  } catch (const std::exception& e) {
                                      std::cerr << "error: " << e.what() << '\n';
                                  }
                                  exitCode.set_value(1);
                              } else {
                                  exitCode.set_value(code);
                              }
                          });
    const int code = exitCode.get_future().get();
    signals.cancel();
    loop.Stop();
    // The verb has ended and its code is the process's: a Ctrl+C or SIGTERM while the process winds
    // down is ignored rather than ending it by the signal, which would hide that code (and a result
    // already printed). The handler is removed with the two signals blocked, so that none comes in
    // between with the default action.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    boost::system::error_code ignored;
    signals.clear(ignored);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    return code;
}
