#include "ActionLog/ActionLog.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

#include <spdlog/logger.h>

#include "Async/AsyncSignal.hpp"
#include "Logging/Logging.hpp"

namespace Tovra::Bridge::ActionLog {

namespace {

// The unqualified name of the error's type ("filesystem_error"), never its message: a message may
// carry a path or a value.
std::string shortTypeName(const std::exception_ptr& error) {
    const char* mangled = "unknown";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        mangled = typeid(e).name();
    } catch (...) {}
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
    std::free(demangled);
    const auto template_ = name.find('<');
    if (template_ != std::string::npos) name.resize(template_);
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

} // namespace

ActionLog::ActionLog(std::shared_ptr<ActionLogCore> core, std::size_t capacity, std::shared_ptr<spdlog::logger> logger)
    : core_(std::move(core)), capacity_(capacity), logger_(logger ? std::move(logger) : Logging::Get(Category)) {
    if (!core_) throw std::invalid_argument("core");
    if (capacity_ < 1) throw std::out_of_range("capacity");
    wakeAt_ = std::max<std::size_t>(1, capacity_ / 2);
}

ActionLog::~ActionLog() { Dispose(); }

void ActionLog::Start() {
    std::lock_guard lock(mutex_);
    if (started_ || disposed_.load()) return;
    started_ = true;
    wakeOnCancel_.emplace(cancel_.get_token(), [this] {
        { std::lock_guard wake(mutex_); }
        changed_.notify_all();
    });
    writer_ = std::thread([this] { Run(); });
}

bool ActionLog::TryEnqueue(ActionEntry entry) {
    {
        std::lock_guard lock(mutex_);
        if (!completed_ && queue_.size() + taken_.load() < capacity_) {
            queue_.push_back(std::move(entry));
            if (sleeping_ || queue_.size() == wakeAt_) changed_.notify_one();
            return true;
        }
    }
    if (!disposed_.load()) dropped_.fetch_add(1);
    return false;
}

void ActionLog::Warn(const std::exception_ptr& error) {
    Logging::Write(*logger_, Logging::LogLevel::Warning,
                   "action log: a write failed ({Error}); the line is counted as lost",
                   fmt::arg("Error", shortTypeName(error)));
}

void ActionLog::Run() {
    const auto token = cancel_.get_token();
    try {
        core_->Recover(token);
    } catch (...) {
        const auto error = std::current_exception();
        if (!token.stop_requested()) {
            core_->ResyncLater();
            Warn(error);
        }
    }
    // While calls keep coming the writer looks at the queue every PollEvery instead of being woken
    // for each entry: waking a sleeping thread cost the event loop more than the rest of the line's
    // bookkeeping. After LingerFor without a line it sleeps until the next entry wakes it.
    // Each batch the writer takes reaches the OS in one write as soon as its lines are formed (a
    // daemon crash loses at most the last poll's worth), and the disk is asked to keep them before the writer sleeps, every SyncAfter
    // under a steady load, and every SyncEvery lines: a flush per line took milliseconds here and
    // would cap the log at a few hundred lines a second. A power cut loses at most the unsynced
    // lines, which the next start repairs as a torn tail.
    using Clock = std::chrono::steady_clock;
    int unsynced = 0;
    auto syncedAt = Clock::now();
    auto lastLine = Clock::time_point{};
    const auto sync = [&] {
        core_->Sync();
        unsynced = 0;
        syncedAt = Clock::now();
    };
    // The writer takes the whole queue at each look, so the event loop rarely meets it on the lock;
    // what it took still counts against the capacity until it is written.
    std::deque<ActionEntry> taken;
    for (;;) {
        if (taken.empty()) {
            std::unique_lock lock(mutex_);
            const auto closing = [&] { return completed_ || token.stop_requested(); };
            if (queue_.empty() && !closing()) {
                if (Clock::now() - lastLine < LingerFor) {
                    changed_.wait_for(lock, PollEvery, [&] { return closing() || queue_.size() >= wakeAt_; });
                } else if (unsynced > 0) {
                    lock.unlock();
                    sync();
                    continue;
                } else {
                    sleeping_ = true;
                    changed_.wait(lock, [&] { return closing() || !queue_.empty(); });
                    sleeping_ = false;
                }
            }
            if (token.stop_requested() || (queue_.empty() && completed_)) break;
            if (queue_.empty()) {
                lock.unlock();
                if (unsynced > 0 && Clock::now() - syncedAt >= SyncAfter) sync();
                continue;
            }
            taken.swap(queue_);
            taken_.store(taken.size());
        }
        if (token.stop_requested()) break;
        ActionEntry entry = std::move(taken.front());
        taken.pop_front();
        taken_.fetch_sub(1);
        lastLine = Clock::now();
        try {
            core_->Add(entry, dropped_.exchange(0), token);
        } catch (...) {
            const auto error = std::current_exception();
            if (token.stop_requested()) break;
            core_->Failed();
            Warn(error);
        }
        if (taken.empty()) core_->Flush();
        if (++unsynced >= ActionLogCore::SyncEvery) sync();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

void ActionLog::Dispose(std::chrono::milliseconds drain) {
    if (disposed_.exchange(true)) return;
    bool started = false;
    {
        std::unique_lock lock(mutex_);
        completed_ = true;
        changed_.notify_all();
        started = started_;
        if (started) changed_.wait_for(lock, drain, [&] { return ended_; });
    }
    if (started) {
        cancel_.request_stop();
        writer_.join();
    }
    wakeOnCancel_.reset();
    core_->Dispose();
}

boost::asio::awaitable<void> ActionLog::DisposeAsync() {
    const Async::AsyncSignal done;
    std::thread disposer([this, done] {
        Dispose();
        done.Fire();
    });
    try {
        co_await done.WaitAsync();
    } catch (...) {
        // The thread must end before it is dropped, even when the wait was cut short.
        disposer.join();
        throw;
    }
    disposer.join();
}

} // namespace Tovra::Bridge::ActionLog
