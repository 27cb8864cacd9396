/*
 * Wraps each tool call to record its outcome and duration, then passes on the tool's own result or
 * exception unchanged. Ids are reduced to loggable text first, the recorder is asked for the site
 * before the tool runs, and after the tool ends the outcome goes to the recorder and then to one
 * info log line. The small helpers turn caller-supplied values into fixed markers unless they
 * match a known shape: "-" stands for absent, and "<invalid>" or "<name>" for text that does not
 * match. The recorder is optional, and its exceptions are swallowed.
 */
#include "Mcp/ToolCallLog.hpp"

#include <chrono>
#include <exception>
#include <iterator>
#include <string_view>

#include <boost/system/system_error.hpp>
#include <fmt/compile.h>
#include <spdlog/logger.h>

#include "Async/Cancelled.hpp"
#include "Storage/IdentifierPatterns.hpp"
#include "Logging/Logging.hpp"
#include "Mcp/McpBearerStep.hpp"
#include "Net/HttpContext.hpp"
#include "Tovra/Bridge/Protocol/Enums.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

// Whole milliseconds, truncated; a steady clock's span in nanoseconds always fits in milliseconds.
std::int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The recorder source and logger are taken by value, so the coroutine holds its own copies across
// the await. The call is a reference and must outlive it.
boost::asio::awaitable<Net::McpToolResult> logAroundAsync(ToolCallLog::RecorderSource recorders,
                                                          std::shared_ptr<spdlog::logger> log,
                                                          Net::McpCallContext& call, Net::McpNext next) {
    // Taken before the site lookup, so the reported time includes that lookup as well as the tool.
    const auto start = std::chrono::steady_clock::now();
    const std::string tool = call.Tool != nullptr ? call.Tool->Name : std::string("<unknown>");
    const auto browserId =
        ToolCallLog::Id(call.Arguments, "browserId", Storage::IdentifierPatterns::BrowserIdShape.Test);
    const auto pageId = ToolCallLog::Id(call.Arguments, "pageId", Storage::IdentifierPatterns::PageIdShape.Test);
    std::shared_ptr<IToolCallRecorder> recorder;
    std::optional<std::string> site;
    if (recorders) {
        try {
            recorder = recorders();
            if (recorder) {
                // Asked before `next`, so the site is the one from before the tool acts. Only
                // well-formed ids are passed; absent and malformed ones both arrive as nothing.
                site = recorder->SiteBefore(tool, call.Arguments, ToolCallLog::Valid(browserId),
                                            ToolCallLog::Valid(pageId));
            }
        } catch (...) {
            // The call log never fails a call.
            recorder.reset();
        }
    }

    // Stays in force for exceptions that the handlers below do not classify.
    std::string outcome = "error";
    std::optional<Net::McpToolResult> result;
    std::exception_ptr failure;
    try {
        result = co_await next();
        outcome = ToolCallLog::Outcome(*result);
    } catch (const Net::McpProtocolError& error) {
        outcome = error.Code == Net::McpProtocolError::InvalidParams ? "INVALID_PARAMS" : "MCP_ERROR";
        // Kept rather than rethrown here, so that success and failure share the recording and
        // logging below.
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
        // Both conditions are needed: a cancellation raised while the HTTP request itself is not
        // cancelled stays "error".
        if (Async::IsCancelled(failure) && call.Http.Cancelled()) {
            outcome = "CANCELLED";
        }
    }

    const auto* user = call.Http.Item<Mcp::McpCaller>();
    const auto client =
        ToolCallLog::Client(user != nullptr ? std::optional<std::string_view>(user->Name) : std::nullopt);
    // Read before recording, so the recorder's own time is not counted.
    const auto ms = elapsedMs(start);
    if (recorder) {
        try {
            // Unlike SiteBefore, Record also receives "<invalid>", so it can tell a malformed id
            // from an absent one.
            recorder->Record(tool, client, user, ToolCallLog::Given(browserId), ToolCallLog::Given(pageId), site,
                             outcome, ms);
        } catch (...) {
            // A recorder that breaks its promise still does not fail the call.
        }
    }
    if (log && log->should_log(spdlog::level::info)) {
        // The one line written on every call: its format is compiled with the program, which spares
        // parsing a template and looking up six placeholder names each time.
        fmt::memory_buffer line;
        fmt::format_to(std::back_inserter(line), FMT_COMPILE("tool {} by {} browser {} page {}: {} in {} ms"), tool,
                       client, browserId, pageId, outcome, ms);
        log->log(spdlog::level::info, std::string_view(line.data(), line.size()));
    }
    // Rethrown only after the record and log line are done. Past this point `result` is set,
    // because a failed `next` would have filled `failure`.
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

} // namespace

Net::McpCallFilter ToolCallLog::Filter(RecorderSource recorders, std::shared_ptr<spdlog::logger> log) {
    if (!log) {
        // The default logger is looked up once, when the filter is made, and not on each call.
        log = Logging::Get(Category);
    }
    return [recorders = std::move(recorders), log = std::move(log)](Net::McpCallContext& call, Net::McpNext next) {
        return logAroundAsync(recorders, log, call, std::move(next));
    };
}

// Gives "ok", or the error code a failed tool reports as JSON in its first content item. Each step
// that does not hold (no content, not text, not a JSON object, no string "code") falls back to
// "error".
std::string ToolCallLog::Outcome(const Net::McpToolResult& result) {
    if (!result.IsError) {
        return "ok";
    }
    if (result.Content.empty() || result.Content.front().Type != Net::McpContent::Kind::Text) {
        return "error";
    }
    const auto parsed = Protocol::RawJson::Parse(result.Content.front().Text);
    if (!parsed || !parsed->IsObject()) {
        return "error";
    }
    const auto* code = parsed->Find("code");
    if (code == nullptr || !code->IsString()) {
        return "error";
    }
    // Only codes the protocol's converter knows are passed on, so free text in "code" does not
    // become an outcome.
    if (!Protocol::ErrorCodeConverter::FromWire(code->AsString())) {
        return "error";
    }
    return code->AsString();
}

std::string ToolCallLog::Id(const Protocol::RawJson* arguments, std::string_view name,
                            bool (*matches)(std::string_view)) {
    const Protocol::RawJson* value = arguments != nullptr ? arguments->Find(name) : nullptr;
    if (value == nullptr) {
        return "-";
    }
    if (value->IsString() && matches(value->AsString())) {
        return value->AsString();
    }
    // The rejected value itself is not returned, which keeps arbitrary caller text out of the log
    // line. A value that is not a string, such as the number 5, ends here too.
    return "<invalid>";
}

// Returns the string as sent, with no shape check, unlike Id; absent and non-string values both
// give nothing.
std::optional<std::string> ToolCallLog::StringArgument(const Protocol::RawJson* arguments, std::string_view name) {
    const Protocol::RawJson* value = arguments != nullptr ? arguments->Find(name) : nullptr;
    if (value == nullptr || !value->IsString()) {
        return std::nullopt;
    }
    return value->AsString();
}

std::string ToolCallLog::Client(const std::optional<std::string_view>& name) {
    if (!name) {
        return "-";
    }
    return Storage::IdentifierPatterns::NamePattern.IsMatch(*name) ? std::string(*name) : std::string("<name>");
}

// The result is a view of the caller's string, which must outlive it; the same holds for Valid.
std::optional<std::string_view> ToolCallLog::Given(std::string_view value) {
    return value == "-" ? std::nullopt : std::optional<std::string_view>(value);
}

std::optional<std::string_view> ToolCallLog::Valid(std::string_view value) {
    return value == "-" || value == "<invalid>" ? std::nullopt : std::optional<std::string_view>(value);
}

} // namespace Tovra::Bridge::Mcp
