#include "Net/McpServer.hpp"

#include "Logging/Logging.hpp"
#include "Net/HttpContext.hpp"
#include "Net/HttpServer.hpp"
#include "Protocol/AsciiText.hpp"
#include "Protocol/JsonWriter.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace Tovra::Bridge::Net {

namespace asio = boost::asio;

namespace {

// The dated revisions served, oldest first; the last is answered to a client asking for
// one we do not know.
constexpr std::array<std::string_view, 3> SupportedVersions = {"2024-11-05", "2025-03-26", "2025-06-18"};
constexpr std::string_view LatestVersion = SupportedVersions.back();
// The first revision without JSON-RPC batches.
constexpr std::string_view FirstVersionWithoutBatches = "2025-06-18";

bool isSupportedVersion(std::string_view version) {
    return std::find(SupportedVersions.begin(), SupportedVersions.end(), version) != SupportedVersions.end();
}

// The media type of a Content-Type value without its parameters, in lower case.
std::string mediaTypeOf(std::string_view value) {
    return Protocol::ToLowerAscii(Protocol::TrimSpacesAndTabs(value.substr(0, value.find(';'))));
}

// How an answer to a request may be sent, by the request's Accept header.
enum class AnswerForm { Json, EventStream, NotAcceptable };

// The quality the Accept header gives a media type "type/subtype": the most specific
// matching range decides (exact over "type/*" over "*/*"); no match gives 0.
double acceptQuality(const HttpRequest::HeaderValueList& accept, std::string_view type, std::string_view subtype) {
    int bestSpecificity = -1;
    double quality = 0.0;
    for (std::string_view line : accept) {
        while (!line.empty()) {
            const auto comma = line.find(',');
            std::string_view range = line.substr(0, comma);
            line = comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);

            std::string_view params;
            if (const auto semi = range.find(';'); semi != std::string_view::npos) {
                params = range.substr(semi + 1);
                range = range.substr(0, semi);
            }
            const std::string media = Protocol::ToLowerAscii(Protocol::TrimSpacesAndTabs(range));
            const auto slash = media.find('/');
            if (slash == std::string::npos) {
                continue;
            }
            const std::string_view rangeType = std::string_view(media).substr(0, slash);
            const std::string_view rangeSubtype = std::string_view(media).substr(slash + 1);
            int specificity = -1;
            if (rangeType == "*" && rangeSubtype == "*") {
                specificity = 0;
            } else if (rangeType == type && rangeSubtype == "*") {
                specificity = 1;
            } else if (rangeType == type && rangeSubtype == subtype) {
                specificity = 2;
            }
            if (specificity < bestSpecificity || specificity < 0) {
                continue;
            }
            double q = 1.0;
            while (!params.empty()) {
                const auto next = params.find(';');
                const std::string param = Protocol::ToLowerAscii(Protocol::TrimSpacesAndTabs(params.substr(0, next)));
                params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
                if (param.starts_with("q=")) {
                    try {
                        q = std::stod(param.substr(2));
                    } catch (const std::exception&) {
                        q = 0.0;
                    }
                }
            }
            bestSpecificity = specificity;
            quality = q;
        }
    }
    return quality;
}

// JSON when the client takes it (a missing Accept header takes anything), else one
// server-sent event, else nothing fits.
AnswerForm answerFormOf(const HttpRequest& request) {
    const auto accept = request.HeaderValues("Accept");
    if (accept.empty()) {
        return AnswerForm::Json;
    }
    if (acceptQuality(accept, "application", "json") > 0.0) {
        return AnswerForm::Json;
    }
    if (acceptQuality(accept, "text", "event-stream") > 0.0) {
        return AnswerForm::EventStream;
    }
    return AnswerForm::NotAcceptable;
}

const Protocol::RawJson NullId;

// A server error of ours: the rest of a batch whose answer grew too large.
constexpr int BatchAnswerTooLarge = -32000;

bool isRequest(const Protocol::RawJson& message) {
    return message.IsObject() && message.Find("method") && message.Find("id");
}

// Whether the body holds a message that wants an answer (so an answer form must fit).
bool holdsRequest(const Protocol::RawJson& body) {
    if (body.IsArray()) {
        return std::any_of(body.Elements().begin(), body.Elements().end(), isRequest);
    }
    return isRequest(body);
}

// The id an error about a batch entry carries: the entry's own when it has a usable one.
const Protocol::RawJson& batchAnswerId(const Protocol::RawJson& message) {
    const Protocol::RawJson* id = message.IsObject() ? message.Find("id") : nullptr;
    return id && (id->IsString() || id->IsNumber()) ? *id : NullId;
}

// Opens a JSON-RPC response object up to and including its id.
void beginResponse(Protocol::JsonWriter& writer, const Protocol::RawJson& id) {
    writer.BeginObject();
    writer.Key("jsonrpc");
    writer.String("2.0");
    writer.Key("id");
    id.Write(writer);
}

std::string errorResponse(const Protocol::RawJson& id, int code, std::string_view message) {
    Protocol::JsonWriter writer;
    beginResponse(writer, id);
    writer.Key("error");
    writer.BeginObject();
    writer.Key("code");
    writer.Int(code);
    writer.Key("message");
    writer.String(message);
    writer.EndObject();
    writer.EndObject();
    return writer.Take();
}

std::string resultResponse(const Protocol::RawJson& id, std::string_view resultJson) {
    Protocol::JsonWriter writer;
    beginResponse(writer, id);
    writer.Key("result");
    writer.Raw(resultJson);
    writer.EndObject();
    return writer.Take();
}

void writeToolResult(Protocol::JsonWriter& writer, const McpToolResult& result) {
    writer.BeginObject();
    writer.Key("content");
    writer.BeginArray();
    for (const McpContent& block : result.Content) {
        writer.BeginObject();
        writer.Key("type");
        if (block.Type == McpContent::Kind::Image) {
            writer.String("image");
            writer.Key("data");
            writer.String(block.Data);
            writer.Key("mimeType");
            writer.String(block.MimeType);
        } else {
            writer.String("text");
            writer.Key("text");
            writer.String(block.Text);
        }
        writer.EndObject();
    }
    writer.EndArray();
    // A successful result carries no flag at all; only an error result says so.
    if (result.IsError) {
        writer.Key("isError");
        writer.Bool(true);
    }
    writer.EndObject();
}

} // namespace

struct McpServer::Impl {
    struct Tool {
        McpToolDescriptor Descriptor;
        Protocol::RawJson Schema;
        McpToolHandler Handler;
    };

    std::string name;
    std::string version;
    std::vector<std::unique_ptr<Tool>> tools;
    std::vector<McpToolDescriptor> descriptors;
    std::unordered_map<std::string, const Tool*> byName;
    std::vector<McpCallFilter> filters;
    McpBatchLimits batchLimits;
    std::shared_ptr<spdlog::logger> log = Logging::Get("Tovra.Bridge.Net.McpServer");

    struct Outcome {
        // The response; nothing for a notification or a response of the client.
        std::optional<std::string> Answer;
        // The message is no valid JSON-RPC message.
        bool Invalid = false;
    };
    // One JSON-RPC message. `inBatch`: initialize may not travel in a batch.
    asio::awaitable<Outcome> HandleMessageAsync(HttpContext& http, const Protocol::RawJson& message,
                                                bool inBatch) const;
    asio::awaitable<std::string> HandleCallAsync(HttpContext& http, const Protocol::RawJson& id,
                                                 const Protocol::RawJson* params) const;
    // What every step of one call's filter chain needs, held by the call's coroutine: a step's
    // next() then carries only a pointer to it and an index, which std::function keeps without
    // the heap.
    struct Chain {
        const Impl* Server;
        McpCallContext* Call;
        const Tool* Target;
    };
    static asio::awaitable<McpToolResult> RunStepAsync(const Chain& chain, std::size_t index);
    std::string InitializeResult(const Protocol::RawJson* params) const;
    std::string ToolsListResult() const;
};

McpServer::McpServer(std::string name, std::string version) : impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
    impl_->version = std::move(version);
}

McpServer::~McpServer() = default;

void McpServer::AddTool(McpToolDescriptor descriptor, McpToolHandler handler) {
    if (descriptor.Name.empty()) {
        throw std::invalid_argument("a tool needs a name");
    }
    if (!handler) {
        throw std::invalid_argument("the tool " + descriptor.Name + " has no handler");
    }
    if (impl_->byName.contains(descriptor.Name)) {
        throw std::invalid_argument("the tool " + descriptor.Name + " is already added");
    }
    auto schema = Protocol::RawJson::Parse(descriptor.InputSchemaJson);
    if (!schema || !schema->IsObject()) {
        throw std::invalid_argument("the input schema of the tool " + descriptor.Name + " is not a JSON object");
    }
    auto tool = std::make_unique<Impl::Tool>(Impl::Tool{descriptor, std::move(*schema), std::move(handler)});
    impl_->byName.emplace(descriptor.Name, tool.get());
    impl_->tools.push_back(std::move(tool));
    impl_->descriptors.push_back(std::move(descriptor));
}

void McpServer::AddFilter(McpCallFilter filter) {
    if (!filter) {
        throw std::invalid_argument("a call filter must not be empty");
    }
    impl_->filters.push_back(std::move(filter));
}

void McpServer::SetBatchLimits(McpBatchLimits limits) { impl_->batchLimits = limits; }

const std::vector<McpToolDescriptor>& McpServer::Tools() const { return impl_->descriptors; }

void McpServer::MapTo(HttpServer& server, std::string_view path, std::vector<ListenerId> listeners) {
    server.Map(
        "POST", path, [this](HttpContext& context) { return HandleAsync(context); }, std::move(listeners));
}

asio::awaitable<void> McpServer::HandleAsync(HttpContext& context) {
    const HttpRequest& request = context.Request();
    auto answerError = [&context](int status, int code, std::string_view message) {
        context.Respond(HttpResponse::Json(status, errorResponse(NullId, code, message)));
    };

    const auto contentType = request.Header("Content-Type");
    if (!contentType || mediaTypeOf(*contentType) != "application/json") {
        answerError(415, -32000, "Unsupported Media Type: Content-Type must be application/json");
        co_return;
    }
    const std::optional<Protocol::RawJson> body = Protocol::RawJson::Parse(request.Body());
    if (!body) {
        answerError(400, McpProtocolError::ParseError, "Parse error");
        co_return;
    }

    // Clients name the revision in use on every request after initialize; without the
    // header the revision before it counts, as the transport prescribes.
    std::optional<std::string_view> headerVersion;
    if (const auto header = request.Header("MCP-Protocol-Version")) {
        headerVersion = Protocol::TrimSpacesAndTabs(*header);
    }
    const bool isInitialize = body->IsObject() && body->Find("method") && body->Find("method")->IsString() &&
                              body->Find("method")->AsString() == "initialize";
    if (headerVersion && !isInitialize && !isSupportedVersion(*headerVersion)) {
        answerError(400, McpProtocolError::InvalidRequest, "Bad Request: Unsupported protocol version");
        co_return;
    }

    // Checked before anything runs, so no tool acts for a client that cannot take the answer.
    const AnswerForm form = answerFormOf(request);
    if (form == AnswerForm::NotAcceptable && holdsRequest(*body)) {
        answerError(406, -32000, "Not Acceptable: Client must accept application/json or text/event-stream");
        co_return;
    }

    std::optional<std::string> answer;
    int status = 200;
    if (body->IsArray()) {
        // Batches were part of the protocol until 2025-06-18 removed them.
        if ((headerVersion && *headerVersion >= FirstVersionWithoutBatches) || body->Elements().empty()) {
            answerError(400, McpProtocolError::InvalidRequest, "Invalid Request");
            co_return;
        }
        if (body->Elements().size() > impl_->batchLimits.MaxEntries) {
            answerError(400, McpProtocolError::InvalidRequest,
                        "Invalid Request: a batch holds at most " + std::to_string(impl_->batchLimits.MaxEntries) +
                            " messages");
            co_return;
        }
        std::string joined;
        for (const Protocol::RawJson& message : body->Elements()) {
            // Once the answer is full, what is left is not run; only what wants an answer gets the error.
            const bool full = joined.size() >= impl_->batchLimits.MaxAnswerBytes;
            std::optional<std::string> one;
            if (!full) {
                auto pending = impl_->HandleMessageAsync(context, message, true);
                Impl::Outcome outcome = co_await std::move(pending);
                one = std::move(outcome.Answer);
            }
            if (full ? message.IsObject() && !isRequest(message) : !one) {
                continue;
            }
            if (full || joined.size() + one->size() > impl_->batchLimits.MaxAnswerBytes) {
                one = errorResponse(batchAnswerId(message), BatchAnswerTooLarge, "Batch answer too large");
            }
            joined += joined.empty() ? "[" : ",";
            joined += *one;
        }
        if (!joined.empty()) {
            answer = joined + "]";
        }
    } else {
        auto pending = impl_->HandleMessageAsync(context, *body, false);
        Impl::Outcome one = co_await std::move(pending);
        answer = std::move(one.Answer);
        // A body that is no valid JSON-RPC message is a bad HTTP request as well.
        status = one.Invalid ? 400 : 200;
    }

    if (!answer) {
        context.Respond(HttpResponse::Empty(202));
        co_return;
    }
    if (context.Cancelled()) {
        co_return;
    }
    switch (status == 200 ? form : AnswerForm::Json) {
    case AnswerForm::Json:
        context.Respond(HttpResponse::Json(status, std::move(*answer)));
        break;
    case AnswerForm::EventStream:
        context.Response() = HttpResponse::Empty(200);
        if (co_await context.StartEventStreamAsync()) {
            co_await context.SendEventAsync(*answer, "message");
        }
        break;
    case AnswerForm::NotAcceptable:
        // Only invalid messages get here (a request was refused above); their errors go as JSON.
        context.Respond(HttpResponse::Json(status, std::move(*answer)));
        break;
    }
}

asio::awaitable<McpServer::Impl::Outcome>
McpServer::Impl::HandleMessageAsync(HttpContext& http, const Protocol::RawJson& message, bool inBatch) const {
    if (!message.IsObject()) {
        co_return Outcome{errorResponse(NullId, McpProtocolError::InvalidRequest, "Invalid Request"), true};
    }
    const Protocol::RawJson* jsonrpc = message.Find("jsonrpc");
    const Protocol::RawJson* method = message.Find("method");
    const Protocol::RawJson* id = message.Find("id");
    const Protocol::RawJson* params = message.Find("params");
    const bool idValid = id && (id->IsString() || id->IsNumber());
    const Protocol::RawJson& answerId = idValid ? *id : NullId;

    if (!method) {
        // A response to a request of ours (we send none): taken and dropped.
        if (idValid && jsonrpc && jsonrpc->IsString() && jsonrpc->AsString() == "2.0" &&
            (message.Find("result") || message.Find("error"))) {
            co_return Outcome{};
        }
        co_return Outcome{errorResponse(answerId, McpProtocolError::InvalidRequest, "Invalid Request"), true};
    }
    if (!jsonrpc || !jsonrpc->IsString() || jsonrpc->AsString() != "2.0" || !method->IsString() || (id && !idValid) ||
        (params && !params->IsObject() && !params->IsArray())) {
        co_return Outcome{errorResponse(answerId, McpProtocolError::InvalidRequest, "Invalid Request"), true};
    }
    if (!id) {
        // A notification (notifications/initialized, notifications/cancelled, ...): nothing to answer.
        co_return Outcome{};
    }

    const std::string& name = method->AsString();
    if (name == "initialize") {
        if (inBatch) {
            co_return Outcome{errorResponse(answerId, McpProtocolError::InvalidRequest, "Invalid Request"), true};
        }
        co_return Outcome{resultResponse(answerId, InitializeResult(params))};
    }
    if (name == "ping") {
        co_return Outcome{resultResponse(answerId, "{}")};
    }
    if (name == "tools/list") {
        co_return Outcome{resultResponse(answerId, ToolsListResult())};
    }
    if (name == "tools/call") {
        auto pending = HandleCallAsync(http, answerId, params);
        std::string answer = co_await std::move(pending);
        co_return Outcome{std::move(answer)};
    }
    co_return Outcome{errorResponse(answerId, McpProtocolError::MethodNotFound, "Method not found")};
}

std::string McpServer::Impl::InitializeResult(const Protocol::RawJson* params) const {
    std::string_view version = LatestVersion;
    if (params && params->IsObject()) {
        if (const Protocol::RawJson* asked = params->Find("protocolVersion");
            asked && asked->IsString() && isSupportedVersion(asked->AsString())) {
            version = asked->AsString();
        }
    }
    Protocol::JsonWriter writer;
    writer.BeginObject();
    writer.Key("protocolVersion");
    writer.String(version);
    writer.Key("capabilities");
    writer.BeginObject();
    writer.Key("tools");
    writer.BeginObject();
    writer.Key("listChanged");
    writer.Bool(false);
    writer.EndObject();
    writer.EndObject();
    writer.Key("serverInfo");
    writer.BeginObject();
    writer.Key("name");
    writer.String(name);
    writer.Key("version");
    writer.String(this->version);
    writer.EndObject();
    writer.EndObject();
    return writer.Take();
}

std::string McpServer::Impl::ToolsListResult() const {
    Protocol::JsonWriter writer;
    writer.BeginObject();
    writer.Key("tools");
    writer.BeginArray();
    for (const auto& tool : tools) {
        const McpToolDescriptor& d = tool->Descriptor;
        writer.BeginObject();
        writer.Key("name");
        writer.String(d.Name);
        if (d.Title) {
            writer.Key("title");
            writer.String(*d.Title);
        }
        writer.Key("description");
        writer.String(d.Description);
        writer.Key("inputSchema");
        tool->Schema.Write(writer);
        const McpToolAnnotations& a = d.Annotations;
        if (d.Title || a.ReadOnly || a.Destructive || a.Idempotent || a.OpenWorld) {
            writer.Key("annotations");
            writer.BeginObject();
            if (d.Title) {
                writer.Key("title");
                writer.String(*d.Title);
            }
            const std::pair<std::string_view, const std::optional<bool>*> hints[] = {
                {"readOnlyHint", &a.ReadOnly},
                {"destructiveHint", &a.Destructive},
                {"idempotentHint", &a.Idempotent},
                {"openWorldHint", &a.OpenWorld},
            };
            for (const auto& [hint, value] : hints) {
                if (*value) {
                    writer.Key(hint);
                    writer.Bool(**value);
                }
            }
            writer.EndObject();
        }
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return writer.Take();
}

asio::awaitable<std::string> McpServer::Impl::HandleCallAsync(HttpContext& http, const Protocol::RawJson& id,
                                                              const Protocol::RawJson* params) const {
    const Protocol::RawJson* toolName = params && params->IsObject() ? params->Find("name") : nullptr;
    const Protocol::RawJson* arguments = params && params->IsObject() ? params->Find("arguments") : nullptr;
    if (!toolName || !toolName->IsString() || (arguments && !arguments->IsObject() && !arguments->IsNull())) {
        co_return errorResponse(id, McpProtocolError::InvalidParams, "Invalid params");
    }
    const auto found = byName.find(toolName->AsString());
    const Tool* tool = found == byName.end() ? nullptr : found->second;
    McpCallContext call{
        .ToolName = toolName->AsString(),
        .Tool = tool ? &tool->Descriptor : nullptr,
        .InputSchema = tool ? &tool->Schema : nullptr,
        .Arguments = arguments && arguments->IsObject() ? arguments : nullptr,
        .Http = http,
    };

    std::optional<std::string> failure;
    bool internal = false;
    try {
        const Chain chain{this, &call, tool};
        auto pending = RunStepAsync(chain, 0);
        const McpToolResult result = co_await std::move(pending);
        Protocol::JsonWriter writer;
        writeToolResult(writer, result);
        co_return resultResponse(id, writer.Text());
    } catch (const McpProtocolError& e) {
        failure = errorResponse(id, e.Code, e.what());
    } catch (const std::exception&) {
        // A call ended because its request was cancelled has nobody left to answer: the
        // cancellation goes on to the HTTP frame. Any other failure is the server's.
        if (http.Cancelled()) {
            throw;
        }
        internal = true;
    }
    if (internal) {
        // An unexpected failure of a tool is still the tool's result: an error result with a
        // generic text (the exception's own text may hold what the agent sent).
        McpToolResult generic;
        generic.Content.push_back(McpContent::MakeText("Internal error"));
        generic.IsError = true;
        Protocol::JsonWriter writer;
        writeToolResult(writer, generic);
        failure = resultResponse(id, writer.Text());
        // Neither the arguments nor the exception's text are logged: either may hold what the
        // agent sent.
        log->warn("tool {Tool} failed with an internal error",
                  fmt::arg("Tool", tool ? tool->Descriptor.Name : std::string("<unknown>")));
    }
    co_return std::move(*failure);
}

// Not a coroutine: each step hands back the next one's awaitable, so the chain of filters costs no
// coroutine frame of its own. An unknown tool throws when the innermost filter calls next().
asio::awaitable<McpToolResult> McpServer::Impl::RunStepAsync(const Chain& chain, std::size_t index) {
    auto& call = *chain.Call;
    if (index == chain.Server->filters.size()) {
        if (!chain.Target) {
            throw McpProtocolError(McpProtocolError::InvalidParams, "Unknown tool: " + call.ToolName);
        }
        return chain.Target->Handler(call);
    }
    McpNext next = [&chain, index] { return RunStepAsync(chain, index + 1); };
    return chain.Server->filters[index](call, std::move(next));
}

} // namespace Tovra::Bridge::Net
