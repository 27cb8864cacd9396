/*
 * Parses a `tovra-browser` command line, runs the matching verb as a coroutine and yields its exit
 * code. RunAsync is the entry point: it first takes out native host launches, `start`, help and
 * version, then walks verbTable until match accepts a row, and prints the full usage when none
 * does. StartAsync keeps the daemon in this process until it completes or is cancelled, while
 * verbs such as `stop` and `status` go through AdminAsync to an admin path. Row handlers take the
 * environment and arguments by value, because a suspended coroutine needs them to outlive the call
 * that created it.
 */
#include "Cli/TovraCli.hpp"

#include "ActionLog/ActionText.hpp"
#include "Cli/ActionsCli.hpp"
#include "Cli/CliDaemonStop.hpp"
#include "Cli/CliText.hpp"
#include "Cli/RecordingsCli.hpp"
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

void writeLine(std::ostream& out, std::string_view line) { CliText::WriteLine(out, line); }

// Decimal digits only, 1 to 65535 ("080" is port 80).
std::optional<std::int32_t> parsePort(std::string_view text) {
    // Ten digits at most keep the sum at or below 9,999,999,999, far inside 64 bits, so the loop
    // cannot overflow and the range test afterwards sees the true value. "65536" passes the loop
    // and fails the range test; an empty text would otherwise count as 0.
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
    // UsageLines addresses this text by line number, counting from 1 and counting wrapped
    // continuation lines too. Inserting or removing a line shifts the numbers its callers pass.
    // There is no newline after the last line.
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
        "                                              starts the daemon (no window) when you log in to your desktop,\n"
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
    // The build is cut to its first 7 characters; substr returns a shorter one whole. Without a
    // build, the parentheses are left out.
    if (version.Build) line += " (" + version.Build->substr(0, 7) + ")";
    writeLine(*env.Out, line);
    return 0;
}

std::string TovraCli::PublicPortLine(std::int32_t port, std::string_view host) {
    return "Hosted mode: public MCP on 127.0.0.1:" + std::to_string(port) + " for Host " + std::string(host) +
           " (Bearer or ?token=).";
}

// Reads option words and their values from left to right into options, then checks the
// combination. False can come after some fields were already written, so a caller must drop
// options in that case, as StartAsync does by returning at once.
bool TovraCli::TryParseStart(const Args& args, Config::BridgeOptions& options) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // Just option words land in this set, since values are skipped by the ++i below. A
        // repeated option is refused instead of letting the last one win, and this covers
        // `--hosted` as well.
        if (!seen.insert(word).second) return false;
        if (word == "--hosted") {
            options.Hosted = true;
            continue;
        }
        // From here on each option needs a value, so a trailing `--public-port` is refused before
        // args[++i] could read past the end.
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
            // Both address options are stored in the normalized form, not as typed. The
            // conditional below yields a reference to the chosen field, so one assignment serves
            // both.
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
    // Hosted mode is all or nothing: the flag, public port, public host and relay address count
    // one each, and just 0 or 4 is accepted. `--hosted --public-port 8080` gives 2 and is refused.
    // The dial address and alias host are optional extras and are not counted.
    const int hostedParts = int(options.Hosted) + int(options.PublicPort.has_value()) +
                            int(options.PublicHost.has_value()) + int(options.HostedRelayUrl.has_value());
    if (hostedParts != 0 && hostedParts != 4) return false;
    if (options.HostedDialUrl && !options.Hosted) return false;
    // PublicHost can be dereferenced here because Hosted is tested first and, after the count
    // above, a hosted setup has a public host. An alias equal to the public host, ignoring ASCII
    // case, is refused.
    if (options.AliasHost &&
        (!options.Hosted || Protocol::EqualsIgnoreAsciiCase(*options.AliasHost, *options.PublicHost)))
        return false;
    return true;
}

boost::asio::awaitable<int> TovraCli::StartAsync(const Config::CliEnvironment& env, Args args, Cancel cancel) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The environment fills the data folder and ports before the arguments are parsed, as `start`
    // has no options for them. Nothing is opened until parsing has succeeded.
    Config::BridgeOptions options;
    options.DataDir = env.DataDir;
    options.HttpPort = env.HttpPort;
    options.WsPort = env.WsPort;
    if (env.PageOwnerIdle) options.PageOwnerIdle = *env.PageOwnerIdle;
    if (!TryParseStart(args, options)) co_return BadUsage(env);

    std::unique_ptr<Hosting::BridgeServer> server;
    std::string failure;
    // A failed start leaves server null and a message in failure, which is printed below with exit
    // code 1. std::invalid_argument needs its own handler because it derives from
    // std::logic_error, so the std::runtime_error handler would miss it.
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
    // Testing the port alone is enough to dereference PublicHost: TryParseStart accepts the two
    // together or not at all.
    if (options.PublicPort) writeLine(*env.Out, PublicPortLine(*options.PublicPort, *options.PublicHost));

    // The exception is kept rather than handled on the spot, because C++ does not allow co_await
    // inside a catch handler and the server still has to be disposed of with one.
    std::exception_ptr waitFailure;
    try {
        // With a cancel signal, the wait ends once one side completes successfully, and the
        // operator then cancels the other. Without one, just the server's own completion ends it.
        if (cancel)
            co_await (server->CompletionAsync() || cancel->WaitAsync());
        else
            co_await server->CompletionAsync();
    } catch (const boost::system::system_error& e) {
        // An aborted wait counts as an ordinary end and leads to exit code 0; other error codes
        // are kept as a fault.
        if (e.code() != boost::asio::error::operation_aborted) waitFailure = std::current_exception();
    } catch (...) {
        waitFailure = std::current_exception();
    }
    // Runs after a normal end, a cancel and a fault alike, and before the fault is reported, so
    // the exit code is not returned while the server is still up.
    co_await server->DisposeAsync();
    if (waitFailure) {
        // The daemon ended with a fault rather than by a stop request or Ctrl+C: that is no success.
        std::string message = "unknown failure";
        // Rethrowing is the way to get at the text inside an exception_ptr. Something not derived
        // from std::exception keeps the default message.
        try {
            std::rethrow_exception(waitFailure);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {}
        writeLine(*env.Err, "error: the daemon stopped with a fault: " + message);
        co_return 1;
    }
    co_return 0;
}

namespace {

using Cancel = TovraCli::Cancel;
using Body = TovraCli::Body;
using Handler = boost::asio::awaitable<int> (*)(Config::CliEnvironment env, TovraCli::Args values, Cancel cancel);

// One form of the argument list: literal words, "*" for any one argument (handed to the handler
// in order) and, last, "..." for whatever follows (handed over as well).
struct VerbRow {
    // The views point at string literals in verbTable, which last for the whole program; a view of
    // a temporary string would dangle.
    std::vector<std::string_view> Pattern;
    // A plain function pointer, so the table's lambdas cannot capture anything. What they need
    // must arrive as parameters, which a coroutine copies into its own frame.
    Handler Run;
};

// Compares the pattern with the arguments position by position and returns what the wildcards
// took, or nothing on a mismatch. For `token create ci --rotate`, the row with "*" and "--rotate"
// yields {"ci"}. An empty list is still a match, as for `stop`, so callers must test the optional
// and not its size.
std::optional<TovraCli::Args> match(const VerbRow& row, const TovraCli::Args& args) {
    TovraCli::Args values;
    for (std::size_t i = 0; i < row.Pattern.size(); ++i) {
        const auto word = row.Pattern[i];
        if (word == "...") {
            // This runs before the length check so that the tail may be empty. For plain
            // `recordings`, i is 1 and equals args.size(), the range is empty, and
            // RecordingsCli::Run gets no arguments and lists.
            values.insert(values.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            return values;
        }
        if (i >= args.size()) return std::nullopt;
        if (word == "*")
            values.push_back(args[i]);
        else if (args[i] != word)
            return std::nullopt;
    }
    // Leftover arguments are a mismatch, which keeps `upload-dir` from swallowing `upload-dir
    // clear`.
    if (args.size() != row.Pattern.size()) return std::nullopt;
    return values;
}

// A name as one path segment: every byte outside the URI's unreserved characters as %XX.
std::string escapeDataString(std::string_view text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string escaped;
    // The byte must be unsigned: a negative char would index Hex out of bounds and is not a valid
    // argument for isalnum. A slash, 0x2F, splits into 2 and 15 and becomes "%2F", so it cannot
    // start a new path segment; a UTF-8 letter becomes one escape per byte.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += Hex[c >> 4];
            escaped += Hex[c & 15];
        }
    }
    return escaped;
}

Body objectWith(std::string name, std::string value) {
    std::vector<Protocol::RawJson::Member> members;
    // The value goes through ActionText::Sanitized before it becomes a JSON string, so the daemon
    // may receive a different text from the one typed.
    members.push_back({std::move(name), Protocol::RawJson::MakeString(ActionLog::ActionText::Sanitized(value))});
    return Protocol::RawJson::MakeObject(std::move(members));
}

// A verb that is one admin call printing a fixed line.
boost::asio::awaitable<int> fixedLineAsync(Config::CliEnvironment env, std::string method, std::string path, Body body,
                                           std::string line, Cancel cancel) {
    // The formatter ignores the answer's body and returns the line prepared by the caller; it
    // holds its own copy of that line.
    auto call = TovraCli::AdminAsync(
        env, std::move(method), std::move(path), std::move(body), [line](const Body&) { return line; },
        std::move(cancel));
    co_return co_await std::move(call);
}

// A verb that is one GET printing its answer through a formatter.
boost::asio::awaitable<int> showAsync(Config::CliEnvironment env, std::string path, TovraCli::Formatter format,
                                      Cancel cancel) {
    auto call = TovraCli::AdminAsync(env, "GET", std::move(path), std::nullopt, std::move(format), std::move(cancel));
    co_return co_await std::move(call);
}

// Install, with start at sign-in turned on, off, or left as it is (none).
boost::asio::awaitable<int> installAsync(Config::CliEnvironment env, std::optional<bool> autostart, Cancel cancel) {
    // InstallAsync is given no cancel signal itself; the signal travels inside this helper, which
    // is therefore built with it.
    auto daemon = std::make_shared<CliDaemonStop>(env, cancel);
    auto installer = Install::InstallVerbs::Installer(env);
    co_return co_await Install::InstallVerbs::InstallAsync(env, autostart, std::move(installer), std::move(daemon));
}

const std::vector<VerbRow>& verbTable() {
    using Args = TovraCli::Args;
    using Env = Config::CliEnvironment;
    // Built once, on first use. RunAsync takes the first row that matches; at present no two rows
    // accept the same arguments, so their order is free. A new row with a wildcard could overlap a
    // literal one, and then the literal row has to stand first.
    static const std::vector<VerbRow> table = {
        {{"stop"},
         [](Env env, Args, Cancel cancel) {
             return fixedLineAsync(std::move(env), "POST", "/admin/stop", std::nullopt, "Daemon stopping.",
                                   std::move(cancel));
         }},
        {{"status"},
         [](Env env, Args, Cancel cancel) {
             return showAsync(std::move(env), "/admin/status", &TovraCli::StatusText, std::move(cancel));
         }},
        {{"browsers"},
         [](Env env, Args, Cancel cancel) {
             return showAsync(std::move(env), "/admin/browsers", &TovraCli::BrowsersText, std::move(cancel));
         }},
        {{"doctor"},
         [](Env env, Args, Cancel cancel) -> boost::asio::awaitable<int> {
             co_return co_await TovraCli::DoctorAsync(env, std::move(cancel));
         }},
        {{"upload-dir"},
         [](Env env, Args, Cancel cancel) {
             return showAsync(std::move(env), "/admin/upload-dir", &TovraCli::UploadDirText, std::move(cancel));
         }},
        {{"upload-dir", "clear"},
         [](Env env, Args, Cancel cancel) {
             return fixedLineAsync(std::move(env), "DELETE", "/admin/upload-dir", std::nullopt,
                                   "Upload folder cleared; file upload is off.", std::move(cancel));
         }},
        {{"upload-dir", "set", "*"},
         [](Env env, Args values, Cancel cancel) -> boost::asio::awaitable<int> {
             co_return co_await TovraCli::UploadDirSetAsync(env, values[0], std::move(cancel));
         }},
        {{"pair", "*"},
         [](Env env, Args values, Cancel cancel) -> boost::asio::awaitable<int> {
             co_return co_await TovraCli::PairAsync(env, values[0], std::move(cancel));
         }},
        {{"unpair", "*"},
         [](Env env, Args values, Cancel cancel) {
             // The typed id is used in two forms: through ActionsCli::Safe for the line on the
             // terminal, and through objectWith for the request body. The line is only a prepared
             // text at this point; the request has not been sent.
             const auto line = "Unpaired " + ActionsCli::Safe(values[0]) + ". The extension must pair again.";
             return fixedLineAsync(std::move(env), "POST", "/admin/unpair", objectWith("browserId", values[0]), line,
                                   std::move(cancel));
         }},
        {{"connect", "*"},
         [](Env env, Args values, Cancel cancel) -> boost::asio::awaitable<int> {
             co_return co_await TovraCli::ConnectAsync(env, values[0], std::move(cancel));
         }},
        {{"relay", "list"},
         [](Env env, Args, Cancel cancel) {
             return showAsync(std::move(env), "/admin/relay/targets", &TovraCli::RelayTargetsText, std::move(cancel));
         }},
        {{"relay", "remove", "*"},
         [](Env env, Args values, Cancel cancel) -> boost::asio::awaitable<int> {
             co_return co_await TovraCli::RelayRemoveAsync(env, values[0], std::move(cancel));
         }},
        {{"token", "list"},
         [](Env env, Args, Cancel cancel) {
             return showAsync(std::move(env), "/admin/tokens", &TovraCli::TokensText, std::move(cancel));
         }},
        {{"token", "create", "*"},
         [](Env env, Args values, Cancel cancel) -> boost::asio::awaitable<int> {
             co_return co_await TovraCli::TokenCreateAsync(env, values[0], false, std::move(cancel));
         }},
        {{"token", "create", "*", "--rotate"},
         [](Env env, Args values, Cancel cancel) -> boost::asio::awaitable<int> {
             co_return co_await TovraCli::TokenCreateAsync(env, values[0], true, std::move(cancel));
         }},
        {{"token", "revoke", "*"},
         [](Env env, Args values, Cancel cancel) {
             // Here the name becomes part of the request path, so it is percent-escaped there,
             // while the printed line takes it through ActionsCli::Safe. Swapping the two would
             // change which token the path names.
             const auto line = "Revoked token '" + ActionsCli::Safe(values[0]) + "'.";
             return fixedLineAsync(std::move(env), "DELETE", "/admin/tokens/" + escapeDataString(values[0]),
                                   std::nullopt, line, std::move(cancel));
         }},
        {{"mcp-config", "--client", "*"},
         [](Env env, Args values, Cancel cancel) -> boost::asio::awaitable<int> {
             // Words are matched by position, so `--rotate` is accepted just after the client, in
             // the next row. With `--rotate` ahead of `--client`, no row matches and the usage is
             // printed.
             co_return co_await TovraCli::McpConfigAsync(env, values[0], false, std::move(cancel));
         }},
        {{"mcp-config", "--client", "*", "--rotate"},
         [](Env env, Args values, Cancel cancel) -> boost::asio::awaitable<int> {
             co_return co_await TovraCli::McpConfigAsync(env, values[0], true, std::move(cancel));
         }},
        {{"recordings", "..."},
         [](Env env, Args values, Cancel cancel) -> boost::asio::awaitable<int> {
             // RecordingsCli::Run is an ordinary blocking function, so it is handed to
             // OffLoopAsync instead of being called in the coroutine. The lambda refers to env and
             // values, which live in this coroutine's frame; the frame stays in place while run is
             // awaited. The stop token is ignored here, whereas the `actions` row passes it on.
             auto run = OffLoopAsync([&env, &values](std::stop_token) { return RecordingsCli::Run(env, values); },
                                     std::move(cancel));
             co_return co_await std::move(run);
         }},
        {{"install"},
         [](Env env, Args, Cancel cancel) { return installAsync(std::move(env), std::nullopt, std::move(cancel)); }},
        {{"install", "--autostart"},
         [](Env env, Args, Cancel cancel) { return installAsync(std::move(env), true, std::move(cancel)); }},
        {{"install", "--no-autostart"},
         [](Env env, Args, Cancel cancel) { return installAsync(std::move(env), false, std::move(cancel)); }},
        {{"uninstall"},
         [](Env env, Args, Cancel cancel) -> boost::asio::awaitable<int> {
             auto daemon = std::make_shared<CliDaemonStop>(env, cancel);
             auto installer = Install::InstallVerbs::Installer(env);
             co_return co_await Install::InstallVerbs::UninstallAsync(env, std::move(installer), std::move(daemon));
         }},
        {{"actions", "..."},
         [](Env env, Args values, Cancel cancel) -> boost::asio::awaitable<int> {
             auto run =
                 OffLoopAsync([&env, &values](std::stop_token token) { return ActionsCli::Run(env, values, token); },
                              std::move(cancel));
             co_return co_await std::move(run);
         }},
    };
    return table;
}

} // namespace

// Cuts lines first to last, both included and counted from 1, out of UsageText and joins them
// without a final newline. UsageLines(27, 29) steps over 26 lines, keeps three and stops. A range
// past the end, or with first above last, gives an empty text.
std::string TovraCli::UsageLines(std::size_t first, std::size_t last) {
    std::vector<std::string> lines;
    std::size_t number = 1;
    std::size_t from = 0;
    const auto& text = UsageText();
    for (;;) {
        const auto end = text.find('\n', from);
        // On the last line end is npos, so the length is a huge number, which substr cuts down to
        // the rest of the text.
        if (number >= first && number <= last) lines.push_back(text.substr(from, end - from));
        if (end == std::string::npos || number >= last) break;
        from = end + 1;
        ++number;
    }
    std::string joined;
    for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
    return joined;
}

// Tries the ways to read the arguments in a fixed order: native host launch, `start`, help and
// version, then the table. Each returns at once when it applies, so what is left at the bottom is
// a command line that nothing recognised.
boost::asio::awaitable<int> TovraCli::RunAsync(Args args, Config::CliEnvironment env, Cancel cancel) {
    // The code below dereferences both streams without testing them, so a missing one is refused
    // before anything runs.
    if (!env.Out || !env.Err) throw std::invalid_argument("env");
    // A Chromium-family browser on Linux starts its native messaging host with the calling
    // extension's origin as the first argument.
    if (Native::NativeHost::IsHostInvocation(args))
        co_return co_await Native::NativeHostEntry::RunAsync(std::move(args));
    try {
        // `start` is not in the table because its options may come in any order, which match
        // cannot express. TryParseStart gets the words after it.
        if (!args.empty() && args[0] == "start") {
            co_return co_await StartAsync(env, Args(args.begin() + 1, args.end()), cancel);
        }
        if (args.size() == 1 && (args[0] == "help" || args[0] == "-h" || args[0] == "--help")) co_return Help(env);
        if (args.size() == 1 && (args[0] == "version" || args[0] == "--version")) co_return Version(env);
        for (const auto& row : verbTable()) {
            // match copies what it needs out of args, so the values can be moved into the handler
            // while args stays intact for the next row.
            auto values = match(row, args);
            if (!values) continue;
            auto run = row.Run(env, std::move(*values), cancel);
            co_return co_await std::move(run);
        }
    } catch (const boost::system::system_error& e) {
        // Ctrl+C: the verb ends where it stood, with nothing more printed.
        if (e.code() != boost::asio::error::operation_aborted || !cancel || !cancel->IsFired()) throw;
        // Reached when the operation was aborted and this call's own cancel signal has fired; an
        // abort without that signal is rethrown. The result is 1 because the verb did not finish,
        // unlike a cancelled wait in StartAsync, which is a normal stop and gives 0.
        co_return 1;
    }
    // An empty command line also ends here: no row has an empty pattern, so the usage goes to
    // env.Err with exit code 1, whereas Help writes the same text to env.Out and returns 0.
    co_return BadUsage(env);
}

} // namespace Tovra::Bridge::Cli
