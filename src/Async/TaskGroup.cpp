#include "Async/TaskGroup.hpp"

#include "Async/AsyncSignal.hpp"
#include "Async/Cancelled.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include <list>
#include <utility>

namespace Tovra::Bridge::Async {

namespace asio = boost::asio;

namespace {

// One running task: where it runs and the signal bound to its slot. The signal is shared with a
// cancellation on its way to the task's executor, so that it outlives the task's end there.
struct Entry {
    asio::any_io_executor Executor;
    std::shared_ptr<asio::cancellation_signal> Signal = std::make_shared<asio::cancellation_signal>();
};

} // namespace

// Touched on the group's executor only.
struct TaskGroup::State {
    Report OnFailure;
    std::list<Entry> Running;
    bool Stopping = false;
    AsyncSignal Drained; // fired once stopping with no task left

    void Ended(std::list<Entry>::iterator entry, std::string_view name, const std::exception_ptr& failure) {
        Running.erase(entry);
        if (failure && !IsCancelled(failure) && OnFailure) OnFailure(name, failure);
        if (Stopping && Running.empty()) Drained.Fire();
    }
};

TaskGroup::TaskGroup(asio::any_io_executor executor, Report report)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
    state_->OnFailure = std::move(report);
}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::Spawn(std::string name, asio::awaitable<void> task) {
    return Spawn(executor_, std::move(name), std::move(task));
}

bool TaskGroup::Spawn(const asio::any_io_executor& executor, std::string name, asio::awaitable<void> task) {
    if (state_->Stopping) return false;
    const auto entry = state_->Running.insert(state_->Running.end(), Entry{executor});
    auto slot = entry->Signal->slot();
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(
                       slot, asio::bind_executor(executor_, [state = state_, entry, name = std::move(name)](
                                                                std::exception_ptr failure) {
                           state->Ended(entry, name, failure);
                       })));
    return true;
}

asio::awaitable<void> TaskGroup::StopAsync() {
    const auto state = state_;
    if (!state->Stopping) {
        state->Stopping = true;
        if (state->Running.empty()) state->Drained.Fire();
        for (const auto& entry : state->Running) {
            // Emitted where the task runs, as any Asio cancellation.
            asio::dispatch(entry.Executor,
                           [signal = entry.Signal] { signal->emit(asio::cancellation_type::terminal); });
        }
    }
    co_await state->Drained.WaitAsync();
}

std::size_t TaskGroup::Count() const noexcept { return state_->Running.size(); }

bool TaskGroup::Stopping() const noexcept { return state_->Stopping; }

} // namespace Tovra::Bridge::Async
