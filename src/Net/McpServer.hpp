#pragma once

#include "Net/HttpRouter.hpp"
#include "Protocol/RawJson.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Net {

class HttpContext;
class HttpServer;

// The behaviour hints of a tool as clients show them; unset hints are not sent.
struct McpToolAnnotations {
    std::optional<bool> ReadOnly;    // "readOnlyHint"
    std::optional<bool> Destructive; // "destructiveHint"
    std::optional<bool> Idempotent;  // "idempotentHint"
    std::optional<bool> OpenWorld;   // "openWorldHint"
};

// One tool as tools/list shows it.
struct McpToolDescriptor {
    std::string Name;
    std::string Description;
    // The tool's input JSON Schema object as compact JSON text; written verbatim.
    std::string InputSchemaJson;
    McpToolAnnotations Annotations;
    // A display title ("title" of the tool and of its annotations); unset: not sent.
    std::optional<std::string> Title;
};

// One block of a tool's answer.
struct McpContent {
    enum class Kind { Text, Image };
    Kind Type = Kind::Text;
    std::string Text;     // Text
    std::string Data;     // Image: base64
    std::string MimeType; // Image

    static McpContent MakeText(std::string text) {
        McpContent content;
        content.Type = Kind::Text;
        content.Text = std::move(text);
        return content;
    }
    static McpContent MakeImage(std::string base64Data, std::string mimeType) {
        McpContent content;
        content.Type = Kind::Image;
        content.Data = std::move(base64Data);
        content.MimeType = std::move(mimeType);
        return content;
    }
};

// The result of tools/call: {"content":[...],"isError":...}.
struct McpToolResult {
    std::vector<McpContent> Content;
    bool IsError = false;
};

// Thrown by a tool or a call filter to answer the call with a JSON-RPC error instead
// of a result: Code and the message are sent as the error's code and message.
class McpProtocolError : public std::runtime_error {
public:
    static constexpr int ParseError = -32700;
    static constexpr int InvalidRequest = -32600;
    static constexpr int MethodNotFound = -32601;
    static constexpr int InvalidParams = -32602;
    static constexpr int InternalError = -32603;

    McpProtocolError(int code, const std::string& message) : std::runtime_error(message), Code(code) {}

    int Code;
};

// What a tool and the filters see of one tools/call.
struct McpCallContext {
    // The tool name the call asked for.
    std::string ToolName;
    // The tool that name matched; nullptr for an unknown tool (the filters still run,
    // then the layer answers -32602 "Unknown tool: <name>").
    const McpToolDescriptor* Tool = nullptr;
    // The matched tool's input schema, parsed once when the tool was added; nullptr
    // for an unknown tool.
    const Protocol::RawJson* InputSchema = nullptr;
    // The call's "arguments" object; nullptr when the call has none (absent or null).
    const Protocol::RawJson* Arguments = nullptr;
    // The HTTP request carrying the call: its items hold the caller (the bearer step's
    // Hosting::McpCaller). The call runs in the request's coroutine, so it is cancelled
    // when the request is (client gone, server stopping): awaiting inside honours it.
    HttpContext& Http;
};

// What one batch may take: a real client sends a handful of messages at a time, while a body
// of many cheap requests (tools/list) would otherwise build an answer a hundred times its size.
struct McpBatchLimits {
    // More messages than this: the whole batch is refused (400, -32600).
    std::size_t MaxEntries = 128;
    // Once the answers reach this size, each further request of the batch is answered with the
    // error -32000 "Batch answer too large" instead of being run (or, for the one that crossed
    // the limit, instead of its result).
    std::size_t MaxAnswerBytes = 16 * 1024 * 1024;
};

using McpToolHandler = std::function<boost::asio::awaitable<McpToolResult>(McpCallContext&)>;
// Runs the rest of the call: the next filter, finally the tool. Calling it may already throw (an
// unknown tool), so a filter that handles the rest's failures calls it inside its try.
using McpNext = std::function<boost::asio::awaitable<McpToolResult>()>;
using McpCallFilter = std::function<boost::asio::awaitable<McpToolResult>(McpCallContext&, McpNext)>;

// The MCP server layer: JSON-RPC 2.0 over the Streamable HTTP transport, without
// sessions, one POST per message. Register tools and filters before serving; the
// server is then read-only and serves requests from any thread.
//
// - Revisions "2024-11-05", "2025-03-26" and "2025-06-18": initialize answers the
//   client's revision when it is one of them, else the latest; capabilities
//   {"tools":{"listChanged":false}}, no instructions, no Mcp-Session-Id.
// - Methods: initialize, ping, tools/list, tools/call; anything else -32601. Every
//   notification and every response a client posts: 202 without a body.
// - Batches (a JSON array) are served until "2025-06-18", which removed them: with that
//   MCP-Protocol-Version header an array is -32600. An absent header counts as an older
//   revision; an unknown one is refused with 400 (initialize excepted). A batch's size and
//   its answer's size are limited (McpBatchLimits).
// - Answers are application/json when the Accept header takes it (or is absent), else
//   one "message" server-sent event when it takes text/event-stream, else 406 before
//   anything runs. A Content-Type other than application/json is 415; a body that is no
//   JSON (-32700) or no valid JSON-RPC message (-32600) is 400.
// - tools/call runs the filters, then the tool; an unknown tool passes the filters too
//   and then answers -32602 "Unknown tool: <name>". McpProtocolError becomes the call's
//   JSON-RPC error; any other failure -32603 "Internal error" (its text is not sent).
// - The call runs in the HTTP request's coroutine: a client that goes away cancels it.
class McpServer {
public:
    // `name` and `version` are the serverInfo sent by initialize.
    McpServer(std::string name, std::string version);
    ~McpServer();
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    // Tools are listed in the order added. Throws std::invalid_argument for an empty
    // name, a name already added, an empty handler or a schema that is not a JSON object.
    void AddTool(McpToolDescriptor descriptor, McpToolHandler handler);
    // The first filter added is the outermost: it runs first and sees the final result.
    void AddFilter(McpCallFilter filter);
    // Replaces the default batch limits.
    void SetBatchLimits(McpBatchLimits limits);

    // Serves one POST of the endpoint (the route's handler).
    boost::asio::awaitable<void> HandleAsync(HttpContext& context);

    // Maps the endpoint on the server: POST to HandleAsync; any other method is answered
    // 405 with "Allow: POST" by the router. The server must outlive `server`'s serving.
    void MapTo(HttpServer& server, std::string_view path = "/mcp", std::vector<ListenerId> listeners = {});

    [[nodiscard]] const std::vector<McpToolDescriptor>& Tools() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace Tovra::Bridge::Net
