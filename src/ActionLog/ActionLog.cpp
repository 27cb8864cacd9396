#include "ActionLog/ActionLog.hpp"

#include <cxxabi.h>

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
        if (!completed_ && queue_.size() < capacity_) {
            queue_.push_back(std::move(entry));
            changed_.notify_one();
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
    int unsynced = 0;
    for (;;) {
        ActionEntry entry;
        bool drained = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty() || completed_ || token.stop_requested(); });
            if (token.stop_requested() || queue_.empty()) break;
            entry = std::move(queue_.front());
            queue_.pop_front();
            drained = queue_.empty();
        }
        try {
            core_->Write(entry, dropped_.exchange(0), token);
        } catch (...) {
            const auto error = std::current_exception();
            if (token.stop_requested()) break;
            core_->Failed(std::nullopt);
            Warn(error);
        }
        // One flush to the disk per burst of calls: a flush per line would cap the log at a few
        // hundred lines a second and drop the rest of a busy minute.
        if (drained || ++unsynced >= ActionLogCore::SyncEvery) {
            core_->Sync();
            unsynced = 0;
        }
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
