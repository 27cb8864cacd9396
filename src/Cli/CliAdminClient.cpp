// The admin client of the command line and the formatters of its answers.
#include "Cli/TovraCli.hpp"

#include "Cli/ActionsCli.hpp"
#include "Cli/CliText.hpp"
#include "Native/LinuxListenerOwner.hpp"
#include "Native/LocalNativeDaemon.hpp"
#include "Platform/ErrorKind.hpp"
#include "Protocol/AsciiText.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Storage/AdminToken.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace Tovra::Bridge::Cli {

namespace {

using Body = TovraCli::Body;

std::string portText(const Config::CliEnvironment& env) { return std::to_string(env.HttpPort); }

// The member `name` of an object when it is an array; otherwise empty.
const std::vector<Protocol::RawJson>& arrayOf(const Body& node, std::string_view name) {
    // The function returns a reference, so the empty case needs a vector that outlives the call.
    // In the other case the elements belong to `node`, which must stay alive while they are used.
    static const std::vector<Protocol::RawJson> none;
    if (!node || !node->IsObject()) return none;
    const auto* value = node->Find(name);
    return value && value->IsArray() ? value->Elements() : none;
}

// Str of a list entry, with control characters shown as "?" (the texts come from browsers).
std::string cell(const Protocol::RawJson& entry, std::string_view name) {
    return ActionsCli::Safe(TovraCli::Str(entry, name));
}

// Tells whether the caller deals with this status itself, so SendAsync prints no error line for
// it. A given list replaces the default instead of adding to it: with {404}, a 408 is reported
// again.
bool handles(const TovraCli::Handled& handled, unsigned status) {
    if (!handled) return status == 408;
    return std::ranges::find(*handled, status) != handled->end();
}

// Exit codes for answers that arrived. SendAsync adds 2 when no daemon is running, and uses 4 for
// its own timeout as well, so both kinds of timeout look the same to a script.
int codeOf(unsigned status) {
    if (status >= 200 && status <= 299) return 0;
    if (status == 404) return 3;
    if (status == 408) return 4;
    return 1;
}

// What the admin token file gave: its text, nothing when it is missing, or why it gave none.
struct TokenFile {
    // Each kind leads to its own message in SendAsync, and only Text leads to a request.
    enum class Kind { Text, Missing, Unreadable, Unsendable };
    Kind State = Kind::Missing;
    std::string Text;
    std::error_code Error;
    TokenFile() = default;
    TokenFile(const TokenFile&) = delete;
    TokenFile& operator=(const TokenFile&) = delete;
    // The token is overwritten when the object goes away, on each way out of the caller. Copying
    // is deleted so that no second copy arises that would need the same care.
    ~TokenFile() { Protocol::Wipe(Text); }
};

// The admin token as the file holds it: the whole text (a leading byte-order mark dropped)
// trimmed of white space. It is sent as it is even when it is no well-formed token: a daemon
// whose token differs answers 401, and that answer is what tells the user. Only text that cannot
// travel in a header (a line break or another control character, or more than a token file may
// hold) is not sent. Opened without waiting on a FIFO and never read from anything but a
// regular file.
void readTokenFile(const std::filesystem::path& path, TokenFile& file) {
    using Kind = TokenFile::Kind;
    // Takes the error number as an argument because errno may change before it is stored.
    const auto fail = [&](int errnum) {
        file.State = Kind::Unreadable;
        file.Error = std::error_code(errnum, std::generic_category());
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A missing folder on the way means the same as a missing file: no token has been made
        // yet, which the caller reports as a daemon that is not running.
        if (errno == ENOENT || errno == ENOTDIR)
            file.State = Kind::Missing;
        else
            fail(errno);
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        fail(errno);
    } else if (!S_ISREG(info.st_mode)) {
        // A directory gets the error code that names it; other kinds, such as a FIFO, have no code
        // of their own and get EINVAL.
        fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    } else {
        // One byte larger than the limit, so a full buffer proves the file is too large without
        // reading the rest. It has its full size from the start, so it never reallocates and
        // leaves no stray copy of the token behind.
        std::string content(Storage::AdminToken::MaxFileSize + 1, '\0');
        Protocol::WipeOnExit wipeContent(content);
        std::size_t used = 0;
        int errnum = 0;
        // A read may return less than asked, so it goes on until the buffer is full, the file ends
        // or an error occurs.
        while (used < content.size()) {
            const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) errnum = errno;
            if (n <= 0) break;
            used += static_cast<std::size_t>(n);
        }
        std::string_view text(content.data(), used);
        // The mark goes first because it is not ASCII white space and would keep blanks behind it
        // from being trimmed.
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        // Trimming comes before the search for control characters, so the usual line break at the
        // end does no harm: "abc" plus a newline is sent as "abc", while a newline between two
        // letters makes the text unsendable.
        text = Protocol::TrimAsciiWhiteSpace(text);
        // A read error is judged before the content, since the text may then be cut short. The
        // size test uses the bytes read, not the trimmed length, so blanks count towards the
        // limit.
        if (errnum != 0) {
            fail(errnum);
        } else if (used > Storage::AdminToken::MaxFileSize ||
                   std::ranges::any_of(text, [](char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7f; })) {
            file.State = Kind::Unsendable;
        } else {
            // An empty or blank file also ends here, with an empty text; the request is still made
            // and the daemon's answer decides.
            file.State = Kind::Text;
            file.Text = std::string(text);
        }
    }
    ::close(fd);
}

// Used when the exchange failed for a reason other than a refused connection. The request may have
// been carried out by then, so the text asks for a look at the state before a retry.
const std::string Broke = "error: the connection to the daemon broke; the outcome is unknown (check with "
                          "`tovra-browser status`, `token list` or `browsers` before retrying).";

} // namespace

// Sends one request and maps each way it can end to an exit code. Results without a status mean
// that no answer came, and their error line is already printed. `env` is held by reference across
// the wait, so it must outlive the coroutine; the other arguments are taken by value and live in
// its frame.
boost::asio::awaitable<TovraCli::AdminResult> TovraCli::SendAsync(const Config::CliEnvironment& env, std::string method,
                                                                  std::string path, Body body, Duration timeout,
                                                                  Cancel cancel, Handled handled) {
    TokenFile tokenFile;
    readTokenFile(env.DataDir / "admin.token", tokenFile);
    // Settled before any connection is made, so a token problem is reported even when the daemon
    // is down.
    switch (tokenFile.State) {
    case TokenFile::Kind::Unreadable:
        CliText::WriteLine(*env.Err, "error: the admin token file could not be read (" +
                                         std::string(Platform::errorKindName(tokenFile.Error)) + ").");
        co_return AdminResult{std::nullopt, 1, std::nullopt};
    case TokenFile::Kind::Unsendable:
        CliText::WriteLine(*env.Err, "error: the admin token file holds a line break or another control character, "
                                     "or is too large; it was not sent. Delete it and start the daemon again.");
        co_return AdminResult{std::nullopt, 1, std::nullopt};
    case TokenFile::Kind::Missing:
        CliText::WriteLine(*env.Err, "error: the daemon is not running (no admin token yet). Start it with "
                                     "`tovra-browser start`.");
        co_return AdminResult{std::nullopt, 2, std::nullopt};
    case TokenFile::Kind::Text:
        break;
    }
    std::string token = std::move(tokenFile.Text);
    // Lives in the coroutine's frame, so the token is wiped after the exchange on a normal return
    // as well as on an exception.
    Protocol::WipeOnExit wipeToken(token);

    // The listener check runs on the connection before the token is written to it.
    Native::LocalNativeDaemon daemon(env, std::make_shared<Native::LinuxListenerOwner>(), timeout);
    std::optional<std::string> content;
    // Without a body `content` stays empty, which is different from sending an empty JSON text.
    if (body) content = JsonBody(*body);
    std::expected<Native::LocalNativeDaemon::Response, Native::LocalNativeDaemon::ConnectFailure> sent;
    try {
        auto exchange =
            daemon.SendAsync(std::move(method), path.empty() ? "/" : std::move(path), token, std::move(content));
        sent = co_await UnlessCancelledAsync(std::move(exchange), cancel);
    } catch (const boost::system::system_error& e) {
        // A timeout and a cancellation by the user both arrive as operation_aborted. Only the
        // cancel signal tells them apart: if it has fired, the error goes on to the caller,
        // otherwise it was the timeout. `cancel` may be null, which means that nobody can cancel.
        if (e.code() != boost::asio::error::operation_aborted || (cancel && cancel->IsFired())) throw;
        CliText::WriteLine(*env.Err, "error: the daemon did not answer in time; the outcome is unknown.");
        co_return AdminResult{std::nullopt, 4, std::nullopt};
    }
    if (!sent) {
        // Tested first, because reading the error code below is only valid when the failure is not
        // this kind.
        if (std::holds_alternative<Native::LocalNativeDaemon::UntrustedListener>(sent.error())) {
            CliText::WriteLine(*env.Err, "error: port " + portText(env) +
                                             " is held by a process of another user (or of another user "
                                             "namespace); the admin token was not sent to it.");
            co_return AdminResult{std::nullopt, 1, std::nullopt};
        }
        // A refused connection proves that nothing was listening and nothing was sent, so it gets
        // code 2 and a clear hint. After any other error the outcome stays open.
        if (std::get<boost::system::error_code>(sent.error()) == boost::asio::error::connection_refused) {
            CliText::WriteLine(*env.Err, "error: the daemon is not running (nothing answered on 127.0.0.1:" +
                                             portText(env) + "). Start it with `tovra-browser start`.");
            co_return AdminResult{std::nullopt, 2, std::nullopt};
        }
        CliText::WriteLine(*env.Err, Broke);
        co_return AdminResult{std::nullopt, 1, std::nullopt};
    }

    // The body is parsed for failures too, since it carries the daemon's error text.
    AdminResult result{Protocol::RawJson::Parse(sent->Body), codeOf(sent->Status), sent->Status};
    // A handled status only silences the message; the code is still nonzero, so the caller sees
    // the failure. For a 404 with message "no such token" and code "not_found", unhandled, the
    // line is "error: no such token (not_found)" and the exit code is 3.
    if (result.Code != 0 && !handles(handled, sent->Status)) {
        const std::string detail =
            sent->Status == 401 ? "the daemon rejected the admin token (is it running with a different data dir?)"
                                : ActionsCli::Safe(Str(result.Body, "message")) + " (" +
                                      ActionsCli::Safe(Str(result.Body, "code")) + ")";
        CliText::WriteLine(*env.Err, "error: " + detail);
    }
    co_return result;
}

// The common path for commands that print one answer. `format` runs only on success, so formatters
// need not deal with error bodies; on failure the code is passed on without further output.
boost::asio::awaitable<int> TovraCli::AdminAsync(const Config::CliEnvironment& env, std::string method,
                                                 std::string path, Body body, Formatter format, Cancel cancel) {
    auto call =
        SendAsync(env, std::move(method), std::move(path), std::move(body), env.RequestTimeout, std::move(cancel));
    const auto result = co_await std::move(call);
    if (result.Code == 0) CliText::WriteLine(*env.Out, format(result.Body));
    co_return result.Code;
}

std::string TovraCli::JsonBody(const Protocol::RawJson& node) { return node.ToJson(); }

// Gives an empty string for a missing body, a missing member and a member of another type, so
// callers need no checks. The text is returned raw: pass it through Safe before printing.
std::string TovraCli::Str(const Body& node, std::string_view name) {
    if (!node || !node->IsObject()) return {};
    const auto* value = node->Find(name);
    return value && value->IsString() ? value->AsString() : std::string();
}

// For members whose type may vary. A number is shown by its lexeme, without a conversion that
// could change its form; null, arrays and objects give an empty string.
std::string TovraCli::ValueText(const Body& node, std::string_view name) {
    if (!node || !node->IsObject()) return {};
    const auto* value = node->Find(name);
    if (!value) return {};
    switch (value->GetKind()) {
    case Protocol::RawJson::Kind::Number:
        return value->Lexeme();
    case Protocol::RawJson::Kind::String:
        return ActionsCli::Safe(value->AsString());
    case Protocol::RawJson::Kind::Bool:
        return value->AsBool() ? "true" : "false";
    default:
        return {};
    }
}

// A member that is missing leaves a gap in the sentence rather than failing the command.
std::string TovraCli::StatusText(const Body& body) {
    return "Daemon running: protocol v" + ValueText(body, "protocolVersion") + ", extensions port " +
           ValueText(body, "wsPort") + ", MCP/admin port " + ValueText(body, "httpPort") + ".";
}

std::string TovraCli::BrowsersText(const Body& body) {
    const auto& browsers = arrayOf(body, "browsers");
    // A body without the array looks the same as an empty list, since arrayOf gives an empty
    // vector for both.
    if (browsers.empty()) return "No browsers connected.";
    std::vector<std::string> lines;
    for (const auto& b : browsers)
        lines.push_back(CliText::PadRight(cell(b, "browserId"), 24) + " " + CliText::PadRight(cell(b, "name"), 10) +
                        " " + CliText::PadRight(cell(b, "profileName"), 16) + " v" + cell(b, "extensionVersion") +
                        "  since " + cell(b, "connectedAt"));
    return CliText::JoinLines(lines);
}

std::string TovraCli::TokensText(const Body& body) {
    const auto& tokens = arrayOf(body, "tokens");
    if (tokens.empty()) return "No tokens.";
    std::vector<std::string> lines;
    for (const auto& t : tokens)
        lines.push_back(CliText::PadRight(cell(t, "name"), 24) + " created " + cell(t, "createdAt"));
    return CliText::JoinLines(lines);
}

std::string TovraCli::RelayTargetsText(const Body& body) {
    const auto& targets = arrayOf(body, "targets");
    if (targets.empty())
        return "No relay targets. Pair a browser through a relay with `tovra-browser connect <connection code>`.";
    std::vector<std::string> lines;
    for (const auto& t : targets) {
        const auto browser = cell(t, "browserId");
        // Left raw because it is only compared with fixed words and never printed.
        const auto state = Str(t, "state");
        const auto* connected = t.IsObject() ? t.Find("connected") : nullptr;
        // The order decides: "pending" and "rejected" win over the connected flag, so a pending
        // target with "connected": true is shown as "connecting". For other states the flag must
        // be a JSON true; a missing or mistyped one reads as "not connected".
        std::string shown = state == "pending"    ? "connecting"
                            : state == "rejected" ? "rejected: run `tovra-browser connect` again"
                            : connected && connected->IsBool() && connected->AsBool() ? "connected"
                                                                                      : "not connected";
        // An empty cell means no block is in force as far as the answer says, and the remark is
        // left off.
        const auto blocked = cell(t, "blockedUntil");
        lines.push_back(cell(t, "relayId") + "  " + CliText::PadRight(cell(t, "relayUrl"), 32) + " " +
                        CliText::PadRight(browser.empty() ? "-" : browser, 24) + " " + shown +
                        (blocked.empty() ? "" : "  (relay quota used up until " + blocked + ")"));
    }
    return CliText::JoinLines(lines);
}

std::string TovraCli::UploadDirText(const Body& body) {
    const auto path = ActionsCli::Safe(Str(body, "path"));
    // An empty or missing path is the daemon's way of saying that no folder is set, so both lead
    // to the hint below.
    if (!path.empty()) return "Upload folder: " + path;
    return "No upload folder set; file upload is off. Set one with `tovra-browser upload-dir set <path>`.";
}

} // namespace Tovra::Bridge::Cli
