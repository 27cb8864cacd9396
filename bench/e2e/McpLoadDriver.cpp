// End-to-end load on the MCP endpoint: a real daemon on ephemeral loopback ports, a scripted
// extension that answers CMD_GET_TEXT at once, and N agents that each own one page and call
// tools/call page_get_text over their own keep-alive HTTP/1.1 connection for D seconds.
//
// In the same run it measures the floor: a bare WebSocket round trip on 127.0.0.1 between two
// threads carrying messages of the same shape (a CMD_GET_TEXT out, a TEXT_RESULT back). What the
// daemon adds per call is the difference between the two latencies.
//
// For each client count it also reports what the daemon's own threads spent per call: CPU time,
// context switches and system calls (see ThreadUsage.hpp for where the figures come from). System
// calls are counted in a shorter second window, because counting them taxes each one. As a yardstick
// for the machine it reports what the floor's echoing side spends per round trip.
//
//   tovra-mcp-load [--clients N[,N...]] [--seconds D]

#include "Mcp/PageOwners.hpp"
#include "Mcp/TokenStore.hpp"
#include "support/DaemonFixture.hpp"
#include "support/ScriptedExtension.hpp"
#include "ThreadUsage.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <spdlog/sinks/null_sink.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <optional>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Tovra::Bridge::Testing::DaemonFixture;
using Tovra::Bridge::Testing::ScriptedExtension;

constexpr std::string_view Browser = "chrome-abcdefgh";
constexpr std::string_view PageText = "hello";

struct Options {
    std::vector<int> Clients{4};
    int Seconds = 3;
};

// The name of the daemon's threads, and of every other thread of the driver.
constexpr const char* DaemonThreadName = "daemon";
constexpr const char* DriverThreadName = "load-driver";
// The echoing side of the floor.
constexpr const char* FloorPeerThreadName = "floor-peer";

int parsePositive(std::string_view text, const char* name) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value <= 0 || value > 10000) {
        throw std::invalid_argument(std::string(name) + " needs a whole number from 1 to 10000");
    }
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--clients" && i + 1 < argc) {
            options.Clients.clear();
            std::string_view list = argv[++i];
            for (std::size_t comma; !list.empty(); list.remove_prefix(comma == list.npos ? list.size() : comma + 1)) {
                comma = list.find(',');
                options.Clients.push_back(parsePositive(list.substr(0, comma), "--clients"));
            }
            if (options.Clients.empty()) throw std::invalid_argument("--clients needs at least one number");
        } else if (arg == "--seconds" && i + 1 < argc) {
            options.Seconds = parsePositive(argv[++i], "--seconds");
        } else {
            throw std::invalid_argument("usage: tovra-mcp-load [--clients N[,N...]] [--seconds D]");
        }
    }
    return options;
}

// Letters a to p, enough for ids of the forms page_[a-z2-7]{16} and token names.
std::string lettersOf(std::size_t n, std::size_t width) {
    std::string out(width, 'a');
    for (std::size_t i = width; i-- > 0 && n > 0; n /= 16) out[i] = static_cast<char>('a' + n % 16);
    return out;
}

// Round-trip times of one measured phase.
struct Summary {
    std::size_t Calls = 0;
    double Seconds = 0;
    double P50Us = 0;
    double P99Us = 0;
};

// What the daemon's threads spent over the same phase.
struct DaemonCost {
    Summary Calls;
    Tovra::Bridge::Bench::ThreadTotals Totals;
    std::size_t Threads = 0;
    std::optional<double> SyscallsPerCall; // from a second window of its own
    std::string WhyNoSyscalls;
};

Summary summarise(std::vector<Clock::duration> samples, Clock::duration elapsed) {
    Summary summary;
    summary.Calls = samples.size();
    summary.Seconds = std::chrono::duration<double>(elapsed).count();
    if (samples.empty()) return summary;
    const auto at = [&](double q) {
        const auto index =
            std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())));
        std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
        return std::chrono::duration<double, std::micro>(samples[index]).count();
    };
    summary.P50Us = at(0.50);
    summary.P99Us = at(0.99);
    return summary;
}

void print(const char* label, const Summary& s) {
    std::printf("%-34s %9zu calls  %10.0f calls/s  p50 %8.1f us  p99 %8.1f us\n", label, s.Calls,
                s.Seconds > 0 ? static_cast<double>(s.Calls) / s.Seconds : 0.0, s.P50Us, s.P99Us);
}

// One agent: its own keep-alive connection to /mcp, calling page_get_text on its own page.
class McpClient {
public:
    McpClient(std::uint16_t port, std::string token, const std::string& pageId) : port_(port), socket_(io_) {
        request_.method(http::verb::post);
        request_.target("/mcp");
        request_.version(11);
        request_.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        request_.set(http::field::content_type, "application/json");
        request_.set(http::field::accept, "application/json");
        request_.set(http::field::authorization, "Bearer " + token);
        OPENSSL_cleanse(token.data(), token.size());
        request_.keep_alive(true);
        request_.body() =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"page_get_text","arguments":{"browserId":")" +
            std::string(Browser) + R"(","pageId":")" + pageId + R"("}}})";
        request_.prepare_payload();
        Connect();
    }
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;

    // One call; throws when the answer is not the page's text.
    void Call() {
        http::write(socket_, request_);
        http::response<http::string_body> response;
        buffer_.clear();
        http::read(socket_, buffer_, response);
        if (response.result() != http::status::ok || response.body().find(R"("isError":true)") != std::string::npos ||
            response.body().find(R"(\"text\":\"hello\")") == std::string::npos) {
            throw std::runtime_error("unexpected answer " + std::to_string(response.result_int()) + ": " +
                                     response.body());
        }
        if (!response.keep_alive()) {
            ++reconnects_;
            Connect();
        }
    }
    [[nodiscard]] std::size_t Reconnects() const { return reconnects_; }

private:
    void Connect() {
        boost::system::error_code ignored;
        socket_.close(ignored);
        socket_.connect({asio::ip::make_address("127.0.0.1"), port_});
        socket_.set_option(tcp::no_delay(true));
    }

    std::uint16_t port_;
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::size_t reconnects_ = 0;
};

// Starts `count` workers together, lets each loop `step` until the deadline, and gathers the
// round-trip times. The first failure stops everyone and is rethrown.
template <typename Step>
Summary runTimed(int count, int seconds, Step step) {
    std::vector<std::vector<Clock::duration>> samples(static_cast<std::size_t>(count));
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::mutex failureMutex;
    std::exception_ptr failure;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            auto& mine = samples[static_cast<std::size_t>(i)];
            mine.reserve(1 << 16);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            try {
                while (!stop.load(std::memory_order_relaxed)) {
                    const auto start = Clock::now();
                    step(i);
                    mine.push_back(Clock::now() - start);
                }
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (!failure) failure = std::current_exception();
                stop = true;
            }
        });
    }
    const auto begin = Clock::now();
    go.store(true, std::memory_order_release);
    const auto deadline = begin + std::chrono::seconds(seconds);
    while (!stop.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (auto& thread : threads) thread.join();
    const auto elapsed = Clock::now() - begin;
    if (failure) std::rethrow_exception(failure);
    std::vector<Clock::duration> all;
    for (auto& part : samples) all.insert(all.end(), part.begin(), part.end());
    return summarise(std::move(all), elapsed);
}

DaemonCost measureDaemon(int clientCount, int seconds) {
    using Tovra::Bridge::Bench::ThreadUsage;
    auto daemonOptions = DaemonFixture::MakeOptions();
    // The call log is formatted as usual but written nowhere: the run measures the daemon, not a disk.
    daemonOptions.LogProvider = std::make_shared<spdlog::sinks::null_sink_mt>();
    // Threads inherit their creator's name: the daemon's are started under one name, the rest under another.
    ThreadUsage::NameThisThread(DaemonThreadName);
    std::optional<DaemonFixture> started;
    try {
        started.emplace(daemonOptions);
    } catch (...) {
        ThreadUsage::NameThisThread(DriverThreadName);
        throw;
    }
    ThreadUsage::NameThisThread(DriverThreadName);
    DaemonFixture& daemon = *started;
    const auto& services = daemon.Server().Services();

    std::vector<std::string> pages;
    std::vector<Tovra::Bridge::Protocol::Page> records;
    for (int i = 0; i < clientCount; ++i) {
        pages.push_back("page_" + lettersOf(static_cast<std::size_t>(i), 16));
        records.push_back(ScriptedExtension::MakePage(pages.back(), 1, i));
    }
    const auto credentials = ScriptedExtension::NewCredentials(std::string(Browser));
    daemon.SeedPairing(Browser, credentials.Secret, ScriptedExtension::DefaultExtensionId);
    ScriptedExtension extension(daemon.WsPort());
    extension.Handshake(credentials, 19, records);
    extension.Answer("CMD_GET_TEXT", ScriptedExtension::Reply::Result([](const std::string& id) {
                         return Tovra::Bridge::Protocol::TextResult{
                             .RequestId = id, .Text = std::string(PageText), .Truncated = false};
                     }));

    // Each agent owns its page, as if it had opened it.
    std::vector<std::unique_ptr<McpClient>> clients;
    for (int i = 0; i < clientCount; ++i) {
        const auto name = "agent" + lettersOf(static_cast<std::size_t>(i), 4);
        auto created = services.Tokens->Create(name, false, std::chrono::system_clock::now());
        if (created.Outcome != Tovra::Bridge::Mcp::TokenStore::CreateOutcome::Created) {
            throw std::runtime_error("no token for " + name);
        }
        services.Owners->Claim(Browser, pages[static_cast<std::size_t>(i)],
                               Tovra::Bridge::Commands::AgentIdentity::Named(name));
        clients.push_back(std::make_unique<McpClient>(daemon.HttpPort(), std::move(created.Token),
                                                      pages[static_cast<std::size_t>(i)]));
        OPENSSL_cleanse(created.Token.data(), created.Token.size());
        clients.back()->Call(); // warm-up, and proof that the call shape is right
    }

    DaemonCost cost;
    const auto call = [&](int i) { clients[static_cast<std::size_t>(i)]->Call(); };
    {
        const ThreadUsage usage(DaemonThreadName, ThreadUsage::Syscalls::Skip);
        cost.Calls = runTimed(clientCount, seconds, call);
        cost.Totals = usage.Totals();
        cost.Threads = usage.Threads();
    }
    {
        const ThreadUsage usage(DaemonThreadName);
        const auto counted = runTimed(clientCount, std::max(1, seconds / 3), call);
        const auto totals = usage.Totals();
        if (totals.Syscalls && counted.Calls > 0) {
            cost.SyscallsPerCall = static_cast<double>(*totals.Syscalls) / static_cast<double>(counted.Calls);
        }
        cost.WhyNoSyscalls = usage.WhyNoSyscalls();
    }
    std::size_t reconnects = 0;
    for (const auto& client : clients) reconnects += client->Reconnects();
    if (reconnects > 0) std::printf("(the daemon closed keep-alive connections %zu times)\n", reconnects);
    clients.clear();
    return cost;
}

void printCost(const DaemonCost& cost) {
    const double calls = cost.Calls.Calls > 0 ? static_cast<double>(cost.Calls.Calls) : 1.0;
    std::printf("daemon per call (%zu threads):       CPU %.1f us  context switches %.2f  ", cost.Threads,
                static_cast<double>(cost.Totals.CpuNs) / 1000.0 / calls,
                static_cast<double>(cost.Totals.ContextSwitches) / calls);
    if (cost.SyscallsPerCall) {
        std::printf("syscalls %.1f\n", *cost.SyscallsPerCall);
    } else {
        std::printf("syscalls not counted: %s\n", cost.WhyNoSyscalls.c_str());
    }
}

struct Floor {
    Summary RoundTrips;
    std::uint64_t PeerCpuNs = 0; // what the echoing side spent over the measured window
};

// The floor: one WebSocket connection on 127.0.0.1, a command out and a result back per round
// trip, with the peer on its own thread. No parsing on either side.
Floor measureWebSocketFloor(int seconds) {
    using Tovra::Bridge::Bench::ThreadUsage;
    const std::string command =
        R"({"type":"CMD_GET_TEXT","requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_aaaaaaaaaaaaaaaa","maxChars":20000})";
    const std::string result =
        R"({"type":"TEXT_RESULT","requestId":"req_aaaaaaaaaaaaaaaa","text":"hello","truncated":false})";

    asio::io_context serverIo;
    tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::atomic<bool> peerNamed{false};
    std::thread peer([&] {
        ThreadUsage::NameThisThread(FloorPeerThreadName);
        peerNamed = true;
        try {
            tcp::socket socket(serverIo);
            acceptor.accept(socket);
            socket.set_option(tcp::no_delay(true));
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept();
            ws.text(true);
            beast::flat_buffer buffer;
            for (;;) {
                buffer.clear();
                ws.read(buffer);
                ws.write(asio::buffer(result));
            }
        } catch (const std::exception&) {
            // The client closed: the measurement is over.
        }
    });

    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    // However the client side ends, the peer must get past accept and read so it can be joined.
    struct PeerJoin {
        std::thread& Peer;
        websocket::stream<tcp::socket>& Ws;
        std::uint16_t Port;
        ~PeerJoin() {
            boost::system::error_code ignored;
            if (!Ws.next_layer().is_open()) {
                asio::io_context nudgeIo;
                tcp::socket nudge(nudgeIo);
                nudge.connect({asio::ip::make_address("127.0.0.1"), Port}, ignored);
            }
            Ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
            Ws.next_layer().close(ignored);
            Peer.join();
        }
    } peerJoin{peer, ws, port};
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws.text(true);
    beast::flat_buffer buffer;
    while (!peerNamed) std::this_thread::yield();
    Floor floor;
    const ThreadUsage peerUsage(FloorPeerThreadName, ThreadUsage::Syscalls::Skip);
    floor.RoundTrips = runTimed(1, seconds, [&](int) {
        ws.write(asio::buffer(command));
        buffer.clear();
        ws.read(buffer);
    });
    floor.PeerCpuNs = peerUsage.Totals().CpuNs;
    boost::system::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
    return floor;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const auto options = parseOptions(argc, argv);
        std::printf("tovra-mcp-load: %d s per phase\n", options.Seconds);
        const auto measured = measureWebSocketFloor(options.Seconds);
        const auto& floor = measured.RoundTrips;
        print("bare WebSocket round trip (floor)", floor);
        // Two such round trips (the agent's HTTP and the browser's WebSocket) are what a call cannot avoid.
        std::printf("floor per round trip, echoing side:  CPU %.1f us\n",
                    static_cast<double>(measured.PeerCpuNs) / 1000.0 /
                        static_cast<double>(std::max<std::size_t>(1, floor.Calls)));
        for (const int clients : options.Clients) {
            std::printf("\n%d client%s\n", clients, clients == 1 ? "" : "s");
            const auto daemon = measureDaemon(clients, options.Seconds);
            print("MCP page_get_text via daemon", daemon.Calls);
            printCost(daemon);
            std::printf("daemon overhead per call:           p50 %.1f us, p99 %.1f us%s\n",
                        daemon.Calls.P50Us - floor.P50Us, daemon.Calls.P99Us - floor.P99Us,
                        clients > 1 ? " (with queueing: more than one client)" : "");
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovra-mcp-load: %s\n", error.what());
        return 1;
    }
}
