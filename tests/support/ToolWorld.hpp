#pragma once

// A daemon with one agent's token and one paired browser played by the scripted extension, with
// two pages open: the setting of the tool tests that act on pages. Every command kind the tests
// name is answered with a plain ACTION_RESULT unless a test scripts another answer.

#include "Mcp/McpJson.hpp"
#include "Mcp/TokenStore.hpp"
#include "Protocol/Message.hpp"
#include "support/DaemonFixture.hpp"
#include "support/McpToolCalls.hpp"
#include "support/ScriptedExtension.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Testing {

class ToolWorld {
public:
    static constexpr std::string_view Browser = "chrome-abcdefgh";
    static constexpr std::string_view Page = "page_aaaaaaaaaaaaaaaa";
    static constexpr std::string_view OtherPage = "page_bbbbbbbbbbbbbbbb";

    // `protocol` is the version the browser speaks.
    explicit ToolWorld(std::initializer_list<std::string_view> answeredKinds,
                       Config::BridgeOptions options = DaemonFixture::MakeOptions(), std::int64_t protocol = 19)
        : daemon_(std::move(options)) {
        token_ = NewToken("alice");
        const auto credentials = ScriptedExtension::NewCredentials(std::string(Browser));
        daemon_.SeedPairing(Browser, credentials.Secret, ScriptedExtension::DefaultExtensionId);
        extension_ = std::make_unique<ScriptedExtension>(daemon_.WsPort());
        extension_->Handshake(credentials, protocol,
                              {ScriptedExtension::MakePage(std::string(Page)),
                               ScriptedExtension::MakePage(std::string(OtherPage), 1, 1)});
        for (const auto kind : answeredKinds) {
            extension_->Answer(kind, ScriptedExtension::Reply::Result([](const std::string& id) {
                                   return Protocol::ActionResult{.RequestId = id, .PageChanged = false};
                               }));
        }
    }

    // The browser and page members every page tool takes, for the start of an arguments object.
    static std::string Ids() {
        return R"("browserId":")" + std::string(Browser) + R"(","pageId":")" + std::string(Page) + "\"";
    }

    // Alice's call; CallAs takes another agent's token.
    McpCallAnswer Call(const std::string& tool, const std::string& arguments) {
        return CallAs(token_, tool, arguments);
    }
    McpCallAnswer CallAs(const std::string& token, const std::string& tool, const std::string& arguments) {
        return CallTool(daemon_.HttpPort(), token, tool, arguments);
    }

    // The token of a new agent of that name.
    std::string NewToken(const std::string& name) {
        auto created = daemon_.Server().Services().Tokens->Create(name, false, std::chrono::system_clock::now());
        if (created.Outcome != Mcp::TokenStore::CreateOutcome::Created) {
            throw std::runtime_error("no token for " + name);
        }
        return std::move(created.Token);
    }
    std::vector<Protocol::RawJson> ListedTools() { return ListTools(daemon_.HttpPort(), token_); }

    // The next command the browser received, as its kind and its JSON less "type" and "requestId".
    std::string NextCommand() {
        const auto command = extension_->NextCommand();
        return std::string(Protocol::TypeOf(command)) + " " + Mcp::McpJson::WriteReply(command);
    }

    DaemonFixture& Daemon() { return daemon_; }
    ScriptedExtension& Extension() { return *extension_; }

private:
    DaemonFixture daemon_;
    std::string token_;
    std::unique_ptr<ScriptedExtension> extension_;
};

} // namespace Tovra::Bridge::Testing
