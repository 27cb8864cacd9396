/*
 * Runs the io_context on one thread; the work guard, taken first, keeps run() from returning while
 * idle.
 */
#include "Async/EventLoop.hpp"

namespace Tovra::Bridge::Async {

EventLoop::EventLoop() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    context_.stop();
    thread_.join();
}

} // namespace Tovra::Bridge::Async
