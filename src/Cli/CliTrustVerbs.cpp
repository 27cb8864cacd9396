// The verbs that manage what the daemon trusts: pairing on this PC and through a relay, relay
// targets, MCP tokens with the ready client configuration, and the upload folder.
#include "Cli/TovraCli.hpp"

#include "ActionLog/ActionText.hpp"
#include "Cli/ActionsCli.hpp"
#include "Cli/CliText.hpp"
#include "Protocol/AsciiText.hpp"
#include "Protocol/ConnectionCode.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Protocol/RelayAddress.hpp"
#include "Protocol/SecretWipe.hpp"

#include <filesystem>

namespace Tovra::Bridge::Cli {

namespace {

using Protocol::RawJson;

// Shared by PairAsync and ConnectAsync, which print it before a request that stays open while the
// browser confirms. The five minutes are only text; the limit that applies is env.PairTimeout, so
// change both together.
const std::string Waiting =
    "Waiting for the browser (keep the code on the Tovra settings page valid; up to 5 minutes)\u2026";
// Has no full stop, since callers put it in mid-sentence and add their own; RelayPart below ends
// with one and must come last in its message.
const std::string SettingsPage =
    "the Tovra settings page (click the Tovra icon, then add ?debug=true to the page's address)";
const std::string RelayPart = "the Tovra settings page (click the Tovra icon), relay part.";

// A request body of string members. What the user typed is sent as typed; bytes that are not
// UTF-8 (which no JSON text can carry) become U+FFFD and the daemon judges the result.
RawJson objectOf(std::vector<std::pair<std::string, RawJson>> members) {
    std::vector<RawJson::Member> list;
    for (auto& [name, value] : members) list.push_back({name, std::move(value)});
    return RawJson::MakeObject(std::move(list));
}
RawJson textOf(std::string_view typed) { return RawJson::MakeString(ActionLog::ActionText::Sanitized(typed)); }

// A text member of the answer as printed: control characters as "?".
std::string shown(const TovraCli::Body& body, std::string_view name) {
    return ActionsCli::Safe(TovraCli::Str(body, name));
}

// The "code" member of an error answer.
std::string errorCode(const TovraCli::Body& body) { return TovraCli::Str(body, "code"); }

} // namespace

// Sends the code and waits, up to env.PairTimeout, for the daemon's verdict. Exit code 0 means
// paired, 4 an expired or replaced code, 1 a code the browser did not confirm; other failures keep
// the exit code that SendAsync chose.
boost::asio::awaitable<int> TovraCli::PairAsync(const Config::CliEnvironment& env, std::string code, Cancel cancel) {
    // The code is taken by value, so it lives in the coroutine's own frame, and the guard covers
    // each way out, including an exception from a cancelled wait.
    Protocol::WipeOnExit wipeCode(code);
    CliText::WriteLine(*env.Out, Waiting);
    // 408 and 409 are named as handled because the branches below have their own wording for them.
    // A status added to one place needs the other as well.
    auto call = SendAsync(env, "POST", "/admin/pair", objectOf({{"code", textOf(code)}}), env.PairTimeout,
                          std::move(cancel), Handled{{408, 409}});
    const auto result = co_await std::move(call);
    if (result.Code == 0) {
        CliText::WriteLine(*env.Out, "Paired " + shown(result.Body, "browserId") +
                                         ". Bridge fingerprint: " + shown(result.Body, "fingerprint") +
                                         " \u2014 check that it shows the same under \"Nang cao\" on " + SettingsPage +
                                         ".");
        co_return 0;
    }
    if (result.Status == 408u) {
        CliText::WriteLine(*env.Err, "The code expired or was replaced by a newer `pair` command. For a new code "
                                     "click \"Pair thu cong\" under \"Nang cao\" on " +
                                         SettingsPage + ".");
        co_return 4;
    }
    if (result.Status == 409u) {
        CliText::WriteLine(*env.Err, "The browser did not confirm this code; it was discarded. For a new code click "
                                     "\"Pair thu cong\" under \"Nang cao\" on " +
                                         SettingsPage + ".");
        co_return 1;
    }
    co_return result.Code;
}

// Pairs through a relay in the same way as PairAsync, but checks the code's form first, so a bad
// copy is reported without a request and without the waiting line. Exit code 5 stands for a bad
// code whether it was found here or by the daemon's 400.
boost::asio::awaitable<int> TovraCli::ConnectAsync(const Config::CliEnvironment& env, std::string code, Cancel cancel) {
    Protocol::WipeOnExit wipeCode(code);
    if (!Protocol::ConnectionCode::TryParse(code, true)) {
        CliText::WriteLine(*env.Err, "error: that is not a Tovra connection code. Copy it again from " + RelayPart);
        co_return 5;
    }
    CliText::WriteLine(*env.Out, Waiting);
    // The parsed form served only as a check; the daemon gets the text as typed and parses it
    // itself.
    auto call = SendAsync(env, "POST", "/admin/relay/connect", objectOf({{"code", textOf(code)}}), env.PairTimeout,
                          std::move(cancel), Handled{{400, 408, 409}});
    const auto result = co_await std::move(call);
    // Without an HTTP status, for example when no answer came, the value 0 leads to the default
    // branch and SendAsync's exit code is returned.
    switch (result.Status.value_or(0)) {
    case 200:
        CliText::WriteLine(*env.Out, "Connected " + shown(result.Body, "browserId") + " through relay " +
                                         shown(result.Body, "relayId") +
                                         ". Bridge fingerprint: " + shown(result.Body, "fingerprint") +
                                         " \u2014 check that the Tovra settings page shows the same.");
        co_return 0;
    case 400:
        CliText::WriteLine(*env.Err, "error: the daemon refused the connection code. Copy it again from " + RelayPart);
        co_return 5;
    case 408:
        CliText::WriteLine(*env.Err, "The code expired, was replaced by a newer `connect`, or its relay was removed. "
                                     "Get a new code from " +
                                         RelayPart);
        co_return 4;
    case 409:
        // 409 has two meanings, told apart by the body's "code" member: PERMISSION_DENIED is a
        // browser already paired on this computer (exit code 6), and anything else is a code that
        // was not confirmed (exit code 1).
        if (errorCode(result.Body) == "PERMISSION_DENIED") {
            CliText::WriteLine(*env.Err, "This browser is already paired with this daemon on this computer. Run "
                                         "`tovra-browser unpair <browserId>` first to pair it through the relay "
                                         "instead.");
            co_return 6;
        }
        CliText::WriteLine(*env.Err,
                           "The browser did not confirm this code; it was discarded. Get a new code from " + RelayPart);
        co_return 1;
    default:
        co_return result.Code;
    }
}

boost::asio::awaitable<int> TovraCli::RelayRemoveAsync(const Config::CliEnvironment& env, std::string relayId,
                                                       Cancel cancel) {
    // The id becomes part of the request path below, so its form is checked first; a slash or a
    // question mark in it would address something else.
    if (!Protocol::RelayAddress::IsRelayId(relayId)) {
        CliText::WriteLine(*env.Err,
                           "error: that is not a relayId (22 characters). `tovra-browser relay list` shows them.");
        co_return 1;
    }
    // The success text is built from the id given by the user, not from the answer, whose body is
    // ignored.
    auto call = AdminAsync(
        env, "DELETE", "/admin/relay/targets/" + relayId, std::nullopt,
        [relayId](const Body&) {
            return "Removed relay " + relayId + ". Its browser must `connect` again to use this daemon.";
        },
        std::move(cancel));
    co_return co_await std::move(call);
}

// Names no status as handled, so a failure, such as a name that is already taken, is left to
// SendAsync and only its exit code is passed on. McpConfigAsync makes the same request but words
// the 409 itself.
boost::asio::awaitable<int> TovraCli::TokenCreateAsync(const Config::CliEnvironment& env, std::string name, bool rotate,
                                                       Cancel cancel) {
    auto call = SendAsync(env, "POST", "/admin/tokens",
                          objectOf({{"name", textOf(name)}, {"rotate", RawJson::MakeBool(rotate)}}), env.RequestTimeout,
                          std::move(cancel));
    const auto result = co_await std::move(call);
    if (result.Code != 0) co_return result.Code;
    // The name is typed text and is filtered for the terminal; the token below is printed
    // unchanged, because it has to be copied exactly.
    CliText::WriteLine(*env.Out, "Token '" + ActionsCli::Safe(name) + "' (shown once; store it now):");
    auto token = Str(result.Body, "token");
    // Declared after the string it covers: locals are destroyed in reverse order, so the guard
    // runs while the string still exists. The other guards in this file follow the same order.
    Protocol::WipeOnExit wipeToken(token);
    CliText::WriteLine(*env.Out, token);
    co_return 0;
}

// Creates a token named after the client, then prints it in two ready forms, a shell command and a
// JSON document. All output is built before the first line is written, and nothing is printed to
// env.Out when the token request fails.
boost::asio::awaitable<int> TovraCli::McpConfigAsync(const Config::CliEnvironment& env, std::string client, bool rotate,
                                                     Cancel cancel) {
    const std::string supported = "claude-code";
    // The comparison is exact, so "Claude-Code" is refused. The accepted name is also used as the
    // token's name, which is why a second run without --rotate meets the 409 below.
    if (client != supported) {
        CliText::WriteLine(*env.Err, "error: unsupported client '" + ActionsCli::Safe(client) +
                                         "'. Supported: claude-code. Other clients: `tovra-browser token create "
                                         "<name>` and an HTTP MCP config with an Authorization header.");
        co_return 1;
    }
    auto call = SendAsync(env, "POST", "/admin/tokens",
                          objectOf({{"name", RawJson::MakeString(supported)}, {"rotate", RawJson::MakeBool(rotate)}}),
                          env.RequestTimeout, std::move(cancel), Handled{{409}});
    const auto result = co_await std::move(call);
    // Has to precede the general failure test, which would otherwise return without the advice
    // about --rotate.
    if (result.Status == 409u) {
        CliText::WriteLine(*env.Err, "A token named '" + supported +
                                         "' already exists. Replacing it stops every config that uses the old token. "
                                         "Run again with --rotate to replace it.");
        co_return 1;
    }
    if (result.Code != 0) co_return result.Code;

    auto token = Str(result.Body, "token");
    Protocol::WipeOnExit wipeToken(token);
    const std::string url = "http://127.0.0.1:" + std::to_string(env.HttpPort) + "/mcp";
    auto bearer = "Bearer " + token;
    // Each string built from the token is a further copy of it, so bearer, document and addLine
    // each get a guard of their own. A new string that holds the token needs one too.
    Protocol::WipeOnExit wipeBearer(bearer);
    Protocol::JsonWriter json(
        Protocol::JsonWriter::Style{.Indented = true, .NewLine = CliText::NewLine, .IndentSize = 2, .AsciiOnly = true});
    // The nesting is root, "mcpServers", the server's entry, "headers"; the four EndObject calls
    // close these from the inside out and must match the four BeginObject calls.
    json.BeginObject();
    json.Key("mcpServers");
    json.BeginObject();
    json.Key("tovra-browser");
    json.BeginObject();
    json.Key("type");
    json.String("http");
    json.Key("url");
    json.String(url);
    json.Key("headers");
    json.BeginObject();
    json.Key("Authorization");
    json.String(bearer);
    json.EndObject();
    json.EndObject();
    json.EndObject();
    json.EndObject();
    auto document = json.Take();
    Protocol::WipeOnExit wipeDocument(document);
    // The header is put in double quotes because it contains spaces; the shell must pass it on as
    // one argument.
    auto addLine =
        "  claude mcp add --transport http tovra-browser " + url + " --header \"Authorization: " + bearer + "\"";
    Protocol::WipeOnExit wipeAddLine(addLine);

    auto& out = *env.Out;
    CliText::WriteLine(out, "Claude Code (run once):");
    CliText::WriteLine(out, addLine);
    CliText::WriteLine(out, "");
    CliText::WriteLine(out, "Or add to .mcp.json (keep this file out of version control \u2014 it holds the token):");
    CliText::WriteLine(out, document);
    CliText::WriteLine(out, "");
    CliText::WriteLine(out, "Note: a pasted `claude mcp add` line stays in your shell history. To keep the token out "
                            "of files and");
    CliText::WriteLine(out, "history, put it in an environment variable and use \"Authorization\": \"Bearer "
                            "${TOVRA_TOKEN}\" in .mcp.json.");
    co_return 0;
}

// Turns the typed path into an absolute one before sending it, as a relative path means something
// only in the directory where the command was run.
boost::asio::awaitable<int> TovraCli::UploadDirSetAsync(const Config::CliEnvironment& env, std::string path,
                                                        Cancel cancel) {
    // The test also guarantees that path.front() below has a character to read.
    if (Protocol::TrimAsciiWhiteSpace(path).empty()) {
        CliText::WriteLine(*env.Err, "error: give the folder's path.");
        co_return 1;
    }
    // The full path, with "." and ".." resolved by the text alone: the folder need not exist yet.
    std::filesystem::path full = path.front() == '/' ? std::filesystem::path(path) : env.CurrentDirectory / path;
    // With the current directory /home/u, "../data/" becomes "/home/u/../data/", then
    // "/home/data/", and the loop drops the last slash. The size test keeps the root "/" from
    // becoming empty.
    std::string text = full.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    auto call = SendAsync(env, "PUT", "/admin/upload-dir", objectOf({{"path", textOf(text)}}), env.RequestTimeout,
                          std::move(cancel), Handled(std::in_place));
    const auto result = co_await std::move(call);
    // Shows the path from the daemon's answer and not the local text, so the user sees what the
    // daemon reports as its folder.
    if (result.Code == 0)
        CliText::WriteLine(*env.Out, "Upload folder: " + shown(result.Body, "path") +
                                         ". Agents may upload files from it (on sites you allowed).");
    co_return result.Code;
}

} // namespace Tovra::Bridge::Cli
