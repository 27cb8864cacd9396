#pragma once

// What a group of this process's threads costs over a measured window: CPU time, context switches
// and, where the kernel lets us count them, system calls. The threads are picked by name, so the
// load driver names the daemon's threads before it starts them and everything else differently.
//
// CPU time comes from /proc/self/task/<tid>/schedstat (nanoseconds on the CPU), context switches
// from .../status, and system calls from one perf counter per thread on the raw_syscalls:sys_enter
// tracepoint, which needs tracefs mounted and the right to open the counter (root, or a low
// kernel.perf_event_paranoid). Without them the count is reported as unavailable, with the reason.
// The counter taxes every system call of the threads it watches (about 10 % of the daemon's CPU per
// call here), so a caller that wants both figures measures them in two windows.

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace Tovra::Bridge::Bench {

struct ThreadTotals {
    std::uint64_t CpuNs = 0;
    std::uint64_t ContextSwitches = 0;
    std::optional<std::uint64_t> Syscalls; // empty when they cannot be counted here
};

class ThreadUsage {
public:
    enum class Syscalls { Skip, Count };

    // Starts counting for every thread of this process whose name is `name` now.
    explicit ThreadUsage(std::string name, Syscalls syscalls = Syscalls::Count) : name_(std::move(name)) {
        const auto tracepoint = syscalls == Syscalls::Count ? syscallTracepoint() : std::nullopt;
        for (const auto tid : threadsNamed(name_)) {
            Thread thread{tid, readCpu(tid), readSwitches(tid), -1};
            if (tracepoint) thread.Counter = openCounter(tid, *tracepoint);
            if (tracepoint && thread.Counter < 0 && why_.empty()) {
                why_ = std::string("perf_event_open: ") + std::strerror(errno);
            }
            threads_.push_back(thread);
        }
        if (syscalls == Syscalls::Skip) {
            why_ = "not asked for";
        } else if (!tracepoint) {
            why_ = "no raw_syscalls tracepoint (mount tracefs on /sys/kernel/tracing)";
        }
    }
    ThreadUsage(const ThreadUsage&) = delete;
    ThreadUsage& operator=(const ThreadUsage&) = delete;
    ~ThreadUsage() {
        for (const auto& thread : threads_) {
            if (thread.Counter >= 0) ::close(thread.Counter);
        }
    }

    // What the threads used since construction (threads that ended meanwhile count for nothing).
    ThreadTotals Totals() const {
        ThreadTotals totals;
        bool counted = why_.empty() && !threads_.empty();
        std::uint64_t syscalls = 0;
        for (const auto& thread : threads_) {
            totals.CpuNs += readCpu(thread.Tid) - thread.Cpu;
            totals.ContextSwitches += readSwitches(thread.Tid) - thread.Switches;
            std::uint64_t count = 0;
            if (thread.Counter >= 0 && ::read(thread.Counter, &count, sizeof count) == sizeof count) {
                syscalls += count;
            } else {
                counted = false;
            }
        }
        if (counted) totals.Syscalls = syscalls;
        return totals;
    }
    std::size_t Threads() const { return threads_.size(); }
    // Why system calls are not counted; empty when they are.
    const std::string& WhyNoSyscalls() const { return why_; }

    // Names the calling thread (at most 15 characters); threads it starts inherit the name.
    static void NameThisThread(const std::string& name) {
        std::ofstream("/proc/self/task/" + std::to_string(::gettid()) + "/comm") << name;
    }

private:
    struct Thread {
        pid_t Tid;
        std::uint64_t Cpu;
        std::uint64_t Switches;
        int Counter;
    };

    static std::vector<pid_t> threadsNamed(const std::string& name) {
        std::vector<pid_t> out;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string value;
            std::getline(comm, value);
            if (value == name) out.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
        }
        return out;
    }

    static std::uint64_t readCpu(pid_t tid) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
        std::uint64_t ns = 0;
        in >> ns;
        return ns;
    }

    static std::uint64_t readSwitches(pid_t tid) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
        std::uint64_t total = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                std::istringstream fields(line.substr(line.find(':') + 1));
                std::uint64_t value = 0;
                fields >> value;
                total += value;
            }
        }
        return total;
    }

    static std::optional<std::uint64_t> syscallTracepoint() {
        for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
            std::ifstream in(std::string(root) + "/events/raw_syscalls/sys_enter/id");
            std::uint64_t id = 0;
            if (in >> id) return id;
        }
        return std::nullopt;
    }

    static int openCounter(pid_t tid, std::uint64_t tracepoint) {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = tracepoint;
        return static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
    }

    std::string name_;
    std::vector<Thread> threads_;
    std::string why_;
};

} // namespace Tovra::Bridge::Bench
