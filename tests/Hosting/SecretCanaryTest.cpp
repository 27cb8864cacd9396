// Secrets and what agents send pass through a running daemon, logged at its most verbose, and are
// then looked for in every log line and every file of its data folder.

#include "Logging/Logging.hpp"
#include "Mcp/TokenStore.hpp"
#include "Pairing/PairingCoordinator.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "support/CapturedLog.hpp"
#include "support/DaemonFixture.hpp"
#include "support/HttpTestClient.hpp"
#include "support/ScriptedExtension.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace Tovra::Bridge::Hosting {
namespace {

using Testing::DaemonFixture;
using Testing::HttpTestClient;
using Testing::ScriptedExtension;

// One test plants recognisable values by pairing an extension, creating a token and sending MCP
// calls, then searches for them as plain substrings. A CapturedLog shared with the daemon supplies
// the log lines, and filesBelow takes one snapshot of the data folder. The order matters: logging
// is turned up before the first value is used, and the daemon is stopped before its files are
// read. The closing table pairs the values with the files allowed to hold them.
constexpr const char* Browser = "chrome-canaryab";
constexpr const char* Page = "page_aaaaaaaaaaaaaaaa";

// Asio completes a coroutine that threw with the exception and a default-constructed result; an
// optional can be built empty whatever PairOutcome allows.
boost::asio::awaitable<std::optional<Pairing::PairOutcome>>
waitForAsync(boost::asio::awaitable<Pairing::PairOutcome> outcome) {
    co_return co_await std::move(outcome);
}

// Every file below `folder`, by its path relative to it, with its content.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The relative path is what Holders is compared with, so a file of the same name in a
        // subfolder does not count as the permitted one.
        files[std::filesystem::relative(entry.path(), folder).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

// Lower-case, high half first: the byte 0xAF becomes "af".
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

TEST(SecretCanary, NoSecretNorArgumentReachesALogLineOrAFileNotMeantForIt) {
    auto log = std::make_shared<Testing::CapturedLog>();
    auto options = DaemonFixture::MakeOptions();
    options.LogProvider = log;
    DaemonFixture daemon(options);
    // Every category at its most verbose, our web frame's included.
    Logging::LoggingOptions verbose;
    verbose.Filter = Logging::LogFilterOptions{Logging::LogLevel::Trace, {}};
    verbose.Provider = Logging::LogProvider{"Provider", log};
    Logging::Configure(verbose);

    // A pair code, and the pairing secret the pairing hands out.
    const std::string code = "QWERTYUIOPASDFGHJKLZXCVBNM";
    auto outcome = daemon.Server().Services().Coordinator->SubmitAsync(code, std::nullopt);
    // The future leaves this thread free to play the extension's side with the same code. Calling
    // get() before Pair would block here with no extension yet connected to finish the pairing.
    auto paired = boost::asio::co_spawn(daemon.Loop(), waitForAsync(std::move(outcome)), boost::asio::use_future);
    ScriptedExtension pairing(daemon.WsPort());
    const auto done = pairing.Pair(code, Browser);
    ASSERT_TRUE(paired.get());
    const auto secret = Protocol::AuthCrypto::TryDecodeBase64Url(done.PairingSecret, 32);
    ASSERT_TRUE(secret);
    ScriptedExtension browser(daemon.WsPort());
    // Stays in scope to the end of the test, so the tool calls below name a browser and a page
    // that the daemon has been told of.
    browser.Handshake(ScriptedExtension::Credentials{Browser, *secret}, 19, {ScriptedExtension::MakePage(Page)});

    // A bearer token, used in the header and in the query, and a wrong one that looks like one.
    auto created = daemon.Server().Services().Tokens->Create("agent-1", false, std::chrono::system_clock::now());
    ASSERT_EQ(created.Outcome, Mcp::TokenStore::CreateOutcome::Created);
    const std::string token = created.Token;
    // Read as unpadded base64url, 43 characters carry 258 bits, two more than 32 bytes need; the
    // final A stands for zero, so those spare bits are zero as well.
    const std::string wrongToken = std::string(42, 'C') + "A";
    const std::string argument = "CANARYARGUMENTVALUE";
    const std::string ids = std::string(R"("browserId":")") + Browser + R"(","pageId":")" + Page + "\"";
    // The canary is the value of mode, then of maxElements, and in the last row both name and
    // value, so a message quoting an argument's name is covered too.
    const std::string calls[] = {
        "{" + ids + R"(,"mode":")" + argument + "\"}",
        "{" + ids + R"(,"maxElements":")" + argument + "\"}",
        "{" + ids + R"(,")" + argument + R"(":")" + argument + "\"}",
    };
    for (const auto& arguments : calls) {
        for (const std::string& target : {std::string("/mcp"), "/mcp?token=" + token}) {
            HttpTestClient client(daemon.HttpPort());
            std::vector<std::string> headers = {"Content-Type: application/json", "Accept: application/json"};
            const std::string authorization = "Authorization: Bearer " + token;
            // For the query target X-Other takes the place of the Authorization header, leaving
            // the token in the URL as the sole credential. Three argument sets by two targets make
            // six requests.
            const auto response =
                client.Exchange("POST", target, daemon.HttpHost(),
                                {headers[0], headers[1], target == "/mcp" ? authorization : "X-Other: 1"},
                                R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"page_snapshot",)"
                                R"("arguments":)" +
                                    arguments + "}}");
            EXPECT_EQ(response.result_int(), 200) << response.body();
        }
    }
    for (const std::string& target : {std::string("/mcp?token=") + wrongToken, std::string("/mcp")}) {
        HttpTestClient client(daemon.HttpPort());
        const auto response =
            client.Exchange("POST", target, daemon.HttpHost(), {"Authorization: Bearer " + wrongToken}, "{}");
        EXPECT_EQ(response.result_int(), 401);
    }

    daemon.Stop();
    Logging::Configure({});
    const auto files = filesBelow(daemon.DataDir());
    ASSERT_TRUE(files.contains("admin.token"));
    std::string adminToken = files.at("admin.token");
    while (!adminToken.empty() && (adminToken.back() == '\n' || adminToken.back() == '\r')) adminToken.pop_back();
    // An empty value would be found at position 0 of every string, so a real length is required
    // before the search.
    ASSERT_GE(adminToken.size(), 16u);

    struct Canary {
        std::string Name;
        std::string Value;
        std::set<std::string> Holders; // the files meant to hold it
    };
    // The hex row allows no file: pairings.json may hold the secret as the text handed out in
    // pairing, not in this second spelling.
    const Canary canaries[] = {
        {"bearer token", token, {}},
        {"wrong bearer token", wrongToken, {}},
        {"pairing secret", done.PairingSecret, {"pairings.json"}},
        {"pairing secret in hex", hex(*secret), {}},
        {"pair code", code, {}},
        {"tool argument", argument, {}},
        {"admin token", adminToken, {"admin.token"}},
    };
    const auto lines = log->All();
    // With nothing captured, the search of the log would pass without checking anything.
    ASSERT_FALSE(lines.empty());
    for (const auto& canary : canaries) {
        for (const auto& line : lines) {
            EXPECT_EQ(line.find(canary.Value), std::string::npos) << canary.Name << " logged: " << line;
        }
        for (const auto& [name, content] : files) {
            if (canary.Holders.contains(name)) continue;
            EXPECT_EQ(content.find(canary.Value), std::string::npos) << canary.Name << " found in " << name;
        }
    }
}

} // namespace
} // namespace Tovra::Bridge::Hosting
