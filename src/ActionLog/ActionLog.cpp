#include "ActionLog/ActionLog.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include <boost/asio/system_executor.hpp>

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
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (!completed_ && queue_.size() + taken_.load() < capacity_) {
            queue_.push_back(std::move(entry));
            // An idle writer is woken, once; a resting one only when the queue fills up to wakeAt_,
            // before it could refuse entries: otherwise it finds them at its next look.
            wake = std::exchange(sleeping_, false) || (resting_ && queue_.size() == wakeAt_);
        } else {
            if (!disposed_.load()) dropped_.fetch_add(1);
            return false;
        }
    }
    if (wake) changed_.notify_one();
    return true;
}

void ActionLog::Warn(const std::exception_ptr& error) {
    Logging::Write(*logger_, Logging::LogLevel::Warning,
                   "action log: a write failed ({Error}); the line is counted as lost",
                   fmt::arg("Error", shortTypeName(error)));
}

void ActionLog::Wait(std::unique_lock<std::mutex>& lock, const SyncPolicy::Step& step) {
    const auto& clock = *core_->Clock();
    const auto ready = [&] {
        return Closing() || (!queue_.empty() && (step.WakeOnEntry || queue_.size() >= wakeAt_));
    };
    if (ready()) return;
    sleeping_ = step.WakeOnEntry;
    resting_ = !step.WakeOnEntry;
    if (!step.WakeAt) {
        changed_.wait(lock, ready);
    } else if (const auto expiry = clock.TimerExpiry(*step.WakeAt)) {
        changed_.wait_until(lock, *expiry, ready);
    } else {
        // A clock that runs its own wake-ups (a manual clock) rings at the deadline; the wake-up
        // reaches the log through a bell that the writer silences before it goes on, so one that
        // runs late finds nobody rather than a log that is gone.
        struct Bell {
            std::mutex Mutex;
            ActionLog* Log = nullptr;
        };
        const auto bell = std::make_shared<Bell>();
        bell->Log = this;
        deadlineReached_ = false;
        lock.unlock(); // a deadline already reached rings at once, on this thread
        const auto cancel = clock.ScheduleWake(boost::asio::system_executor(), *step.WakeAt, [bell] {
            std::lock_guard ringing(bell->Mutex);
            if (bell->Log == nullptr) return;
            {
                std::lock_guard lock(bell->Log->mutex_);
                bell->Log->deadlineReached_ = true;
            }
            bell->Log->changed_.notify_all();
        });
        lock.lock();
        changed_.wait(lock, [&] { return ready() || deadlineReached_; });
        lock.unlock();
        cancel();
        {
            std::lock_guard silenced(bell->Mutex);
            bell->Log = nullptr;
        }
        lock.lock();
    }
    sleeping_ = false;
    resting_ = false;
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
    // The writer takes the whole queue at each look and hands it to the system in one write, so
    // under load the event loop rarely meets it on the lock; what it took still counts against
    // the capacity until it is written. When it looks next, whether an entry may wake it
    // meanwhile and when the disk is asked to keep the lines is the policy's.
    const auto& clock = *core_->Clock();
    SyncPolicy policy;
    SyncPolicy::Step step;
    const auto follow = [&](const SyncPolicy::Step& next) {
        if (next.Sync) core_->Sync();
        step = next;
    };
    std::deque<ActionEntry> taken;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            Wait(lock, step);
            if (token.stop_requested() || (queue_.empty() && completed_)) break;
            if (queue_.empty()) {
                lock.unlock();
                follow(policy.Next(clock.Now(), SyncPolicy::Idle{}));
                continue;
            }
            taken.swap(queue_);
            taken_.store(taken.size());
        }
        const auto lines = static_cast<std::int64_t>(taken.size());
        for (; !taken.empty() && !token.stop_requested(); taken.pop_front(), taken_.fetch_sub(1)) {
            try {
                core_->Add(taken.front(), dropped_.exchange(0), token);
            } catch (...) {
                const auto error = std::current_exception();
                if (token.stop_requested()) break;
                core_->Failed();
                Warn(error);
            }
        }
        if (token.stop_requested()) break;
        core_->Flush();
        follow(policy.Next(clock.Now(), SyncPolicy::Wrote{lines}));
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
