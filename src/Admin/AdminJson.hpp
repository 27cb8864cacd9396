#pragma once

#include <string>
#include <string_view>

#include "Admin/AdminAnswers.hpp"
#include "Mcp/McpAnswers.hpp"
#include "Net/HttpResponse.hpp"
#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Admin {

// The JSON of the admin answers: the protocol writer's compact form and escaping (non-ASCII text
// literal, quote, backslash, controls and the protocol's special code points escaped). Members come
// in declaration order and are always written: an absent value is null, never left out.
class AdminJson {
public:
    static constexpr std::string_view ContentType = "application/json; charset=utf-8";

    static std::string Write(const StatusAnswer& value);
    static std::string Write(const StoppingAnswer& value);
    static std::string Write(const PairedAnswer& value);
    static std::string Write(const RelayPairedAnswer& value);
    static std::string Write(const RelayTargetsAnswer& value);
    static std::string Write(const RemovedAnswer& value);
    static std::string Write(const NativePairAnswer& value);
    static std::string Write(const UnpairedAnswer& value);
    static std::string Write(const TokenCreatedAnswer& value);
    static std::string Write(const TokensAnswer& value);
    static std::string Write(const RevokedAnswer& value);
    static std::string Write(const UploadDirAnswer& value);
    static std::string Write(const HostedAddedAnswer& value);
    static std::string Write(const RotatedAnswer& value);
    // The browser list in the form the MCP tool answers with.
    static std::string Write(const Mcp::BrowserListAnswer& value);
    // The protocol's error record: code, message, recoverable (absent members left out).
    static std::string Write(const Protocol::TovraError& value);

    // The value as an answer with that status and the admin content type.
    template <class T>
    static Net::HttpResponse Json(const T& value, int status = 200) {
        return Net::HttpResponse::Json(status, Write(value), std::string(ContentType));
    }
};

} // namespace Tovra::Bridge::Admin
