#include "Cli/TovraCli.hpp"

#include "Hosting/BridgeServer.hpp"
#include "Config/BridgeVersion.hpp"
#include "Storage/InvalidDataError.hpp"
#include "Net/RequestGuards.hpp"
#include "Net/HttpServer.hpp"
#include "Native/NativeHost.hpp"
#include "Native/NativeHostEntry.hpp"
#include "Install/InstallVerbs.hpp"
#include "Platform/ErrorKind.hpp"
#include "Protocol/RelayAddress.hpp"

#include "Protocol/AsciiText.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

namespace Tovra::Bridge::Cli {

namespace {

void writeLine(std::ostream& out, std::string_view line) {
    out << line << '\n';
    out.flush();
}

// Decimal digits only, 1 to 65535 ("080" is port 80).
std::optional<std::int32_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

} // namespace

const std::string& TovraCli::UsageText() {
    static const std::string text =
        "Usage:\n"
        "  tovra-browser start                         run the bridge daemon in the foreground\n"
        "  tovra-browser start --hosted --public-port <port> --public-host <host> --hosted-relay-url <wss://host>\n"
        "        [--hosted-dial-url <ws://127.0.0.1:port>] [--alias-host <old host>]\n"
        "                                      URL-only mode: the hosted bridge beside a relay\n"
        "  tovra-browser stop                          stop the running daemon\n"
        "  tovra-browser status                        daemon version and ports\n"
        "  tovra-browser browsers                      connected browsers\n"
        "  tovra-browser pair <code>                   pair the browser showing <code> on its Tovra settings page\n"
        "  tovra-browser unpair <browserId>            forget a browser's pairing\n"
        "  tovra-browser connect <connection code>     pair a browser through a cloud relay (code from its Tovra settings page)\n"
        "  tovra-browser relay list                    relays this daemon dials and their browsers\n"
        "  tovra-browser relay remove <relayId>        stop using a relay and forget its browser's pairing\n"
        "  tovra-browser token create <name> [--rotate]\n"
        "  tovra-browser token list\n"
        "  tovra-browser token revoke <name>\n"
        "  tovra-browser mcp-config --client claude-code [--rotate]\n"
        "  tovra-browser upload-dir                    the folder agents may upload files from (unset = upload off)\n"
        "  tovra-browser upload-dir set <path>         let agents upload files from this folder (and below it)\n"
        "  tovra-browser upload-dir clear              turn file upload off\n"
        "  tovra-browser actions [--date <yyyy-mm-dd>] [--agent <name>] [--last <n>]\n"
        "                                              what agents did on this PC (last 50 by default; kept 30 days)\n"
        "  tovra-browser actions export <file> [--from <yyyy-mm-dd>] [--to <yyyy-mm-dd>]\n"
        "                                              a signed copy of the log (every line, then a seal)\n"
        "  tovra-browser actions verify <file>         check a signed copy offline\n"
        "  tovra-browser actions key                   this PC's signing key fingerprint\n"
        "  tovra-browser recordings                    the recordings saved on this PC (newest first)\n"
        "  tovra-browser recordings show <id>          its steps\n"
        "  tovra-browser recordings delete <id>        delete it\n"
        "  tovra-browser doctor                        check ports, daemon and browsers\n"
        "  tovra-browser version                       the version of this tovra-browser\n"
        "  tovra-browser install [--autostart|--no-autostart]\n"
        "                                              install for Chrome/Chromium/Edge (zero-touch setup); --autostart also\n"
        "                                              starts the daemon (no window) when you sign in to Windows,\n"
        "                                              --no-autostart stops that\n"
        "  tovra-browser uninstall                     remove what install added";
    return text;
}

int TovraCli::Help(const Config::CliEnvironment& env) {
    writeLine(*env.Out, UsageText());
    return 0;
}

int TovraCli::BadUsage(const Config::CliEnvironment& env) {
    writeLine(*env.Err, UsageText());
    return 1;
}

int TovraCli::Version(const Config::CliEnvironment& env) {
    const auto& version = Config::BridgeVersion::Current();
    std::string line = "tovra-browser " + version.Version;
    if (version.Build) line += " (" + version.Build->substr(0, 7) + ")";
    writeLine(*env.Out, line);
    return 0;
}

std::string TovraCli::PublicPortLine(std::int32_t port, std::string_view host) {
    return "Hosted mode: public MCP on 127.0.0.1:" + std::to_string(port) + " for Host " + std::string(host) +
           " (Bearer or ?token=).";
}

bool TovraCli::TryParseStart(const Args& args, Config::BridgeOptions& options) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (!seen.insert(word).second) return false;
        if (word == "--hosted") {
            options.Hosted = true;
            continue;
        }
        if (i + 1 >= args.size()) return false;
        const std::string& value = args[++i];
        if (word == "--public-port") {
            const auto port = parsePort(value);
            if (!port) return false;
            options.PublicPort = *port;
        } else if (word == "--public-host") {
            if (!Net::RequestGuards::IsPublicHost(value)) return false;
            options.PublicHost = value;
        } else if (word == "--hosted-relay-url" || word == "--hosted-dial-url") {
            auto normal = Protocol::RelayAddress::NormalizeUrl(value);
            if (!normal) return false;
            (word == "--hosted-relay-url" ? options.HostedRelayUrl : options.HostedDialUrl) = std::move(*normal);
        } else if (word == "--alias-host") {
            if (!Net::RequestGuards::IsPublicHost(value)) return false;
            options.AliasHost = value;
        } else {
            return false;
        }
    }
    const int hostedParts = int(options.Hosted) + int(options.PublicPort.has_value()) +
                            int(options.PublicHost.has_value()) + int(options.HostedRelayUrl.has_value());
    if (hostedParts != 0 && hostedParts != 4) return false;
    if (options.HostedDialUrl && !options.Hosted) return false;
    if (options.AliasHost &&
        (!options.Hosted || Protocol::EqualsIgnoreAsciiCase(*options.AliasHost, *options.PublicHost)))
        return false;
    return true;
}

boost::asio::awaitable<int> TovraCli::StartAsync(const Config::CliEnvironment& env, Args args, Cancel cancel) {
    using namespace boost::asio::experimental::awaitable_operators;
    Config::BridgeOptions options;
    options.DataDir = env.DataDir;
    options.HttpPort = env.HttpPort;
    options.WsPort = env.WsPort;
    if (env.PageOwnerIdle) options.PageOwnerIdle = *env.PageOwnerIdle;
    if (!TryParseStart(args, options)) co_return BadUsage(env);

    std::unique_ptr<Hosting::BridgeServer> server;
    std::string failure;
    try {
        server = co_await Hosting::BridgeServer::StartAsync(options, co_await boost::asio::this_coro::executor);
    } catch (const Net::AddressInUseError&) {
        failure = "error: port " + std::to_string(env.WsPort) + " or " + std::to_string(env.HttpPort) +
                  " is already in use (another tovra-browser daemon?). Run `tovra-browser doctor`.";
    } catch (const std::system_error& e) {
        failure = std::string("error: the daemon could not start: ") + e.what();
    } catch (const std::invalid_argument& e) {
        failure = std::string("error: the daemon could not start: ") + e.what();
    } catch (const Storage::InvalidDataError& e) {
        failure = std::string("error: the daemon could not start: ") + e.what();
    } catch (const std::runtime_error& e) {
        // Such as a data folder that other users could change.
        failure = std::string("error: the daemon could not start: ") + e.what();
    }
    if (!server) {
        writeLine(*env.Err, failure);
        co_return 1;
    }

    writeLine(*env.Out, "Tovra bridge running: extensions ws://127.0.0.1:" + std::to_string(env.WsPort) +
                            "/, MCP http://127.0.0.1:" + std::to_string(env.HttpPort) +
                            "/mcp. Ctrl+C or `tovra-browser stop` to stop.");
    if (options.PublicPort) writeLine(*env.Out, PublicPortLine(*options.PublicPort, *options.PublicHost));

    std::exception_ptr waitFailure;
    try {
        if (cancel)
            co_await (server->CompletionAsync() || cancel->WaitAsync());
        else
            co_await server->CompletionAsync();
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted) waitFailure = std::current_exception();
    } catch (...) {
        waitFailure = std::current_exception();
    }
    co_await server->DisposeAsync();
    if (waitFailure) std::rethrow_exception(waitFailure);
    co_return 0;
}

boost::asio::awaitable<int> TovraCli::RunAsync(Args args, Config::CliEnvironment env, Cancel cancel) {
    // A Chromium-family browser on Linux starts its native messaging host with the calling
    // extension's origin as the first argument.
    if (Native::NativeHost::IsHostInvocation(args))
        co_return co_await Native::NativeHostEntry::RunAsync(std::move(args));
    if (!args.empty() && args[0] == "start") {
        co_return co_await StartAsync(env, Args(args.begin() + 1, args.end()), std::move(cancel));
    }
    if (!args.empty() && args[0] == "install" && args.size() <= 2) {
        std::optional<bool> autostart;
        if (args.size() == 2 && args[1] != "--autostart" && args[1] != "--no-autostart") co_return BadUsage(env);
        if (args.size() == 2) autostart = args[1] == "--autostart";
        auto daemon = std::make_shared<Install::AdminDaemonStop>(env, cancel);
        co_return co_await Install::InstallVerbs::InstallAsync(env, autostart, std::move(daemon));
    }
    if (args.size() == 1 && args[0] == "uninstall") {
        auto daemon = std::make_shared<Install::AdminDaemonStop>(env, cancel);
        co_return co_await Install::InstallVerbs::UninstallAsync(env, std::move(daemon));
    }
    if (args.size() == 1 && (args[0] == "help" || args[0] == "-h" || args[0] == "--help")) co_return Help(env);
    if (args.size() == 1 && (args[0] == "version" || args[0] == "--version")) co_return Version(env);
    co_return BadUsage(env);
}

} // namespace Tovra::Bridge::Cli
