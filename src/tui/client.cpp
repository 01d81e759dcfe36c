/*
 * Connects the board to the daemon over HTTP. Raw event-stream bytes go through EventStreamReader,
 * which assembles lines across chunks and events across lines. parseFrame then turns each event
 * into a Frame, and Client::stream pushes those frames onto the board's channel. The board actions
 * build a DaemonClient per call over stoppableTransport, which ties each request to a stop token,
 * and answerOf turns the HTTP answer into success or an error message.
 */
#include "tui/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "net/event_stream_client.h"
#include "net/http_client.h"

namespace orvane::tui {
namespace {

// Timeout for each dispatch, approve or discard request.
constexpr std::chrono::seconds kPostLimit{10};
// 1 << 20 = 1,048,576 bytes. This is a cap on how much of an action answer is kept.
constexpr size_t kMaxAnswer = 1u << 20;

}  // namespace

// An action-error that fails to decode becomes an empty Frame rather than being dropped. An
// unnamed event decodes as a snapshot, and any other name gives nullopt.
std::optional<Frame> parseFrame(std::string_view eventName, std::string_view data) {
  if (eventName == net::kActionErrorEvent) {
    auto e = net::decodeActionError(data);
    if (!e) return Frame{};
    return Frame{.actionError = std::make_shared<const ActionError>(std::move(*e))};
  }
  if (eventName.empty()) {
    auto s = net::decodeSnapshot(data);
    if (!s) return Frame{};
    return Frame{.snapshot = std::make_shared<const Snapshot>(std::move(*s))};
  }
  return std::nullopt;
}

Result<> EventStreamReader::feed(std::string_view bytes, const OnEvent& onEvent) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // The bound is checked only when a tail without a newline is buffered. For example, with 60
      // MiB already buffered, a further 5 MiB tail fails because 65 > 64.
      if (partial_.size() + bytes.size() > kMaxLine) {
        return fail(fmt::format("sse: line longer than {} bytes", kMaxLine));
      }
      partial_.append(bytes);
      return {};
    }
    std::string_view piece = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    bool go;
    // If the line lies entirely within this chunk, it is handled in place without copying.
    if (partial_.empty()) {
      go = line(piece, onEvent);
    } else {
      partial_.append(piece);
      // Moving out of partial_ and then clearing it leaves the buffer empty for the next line,
      // because a moved-from string's contents are unspecified.
      std::string whole = std::move(partial_);
      partial_.clear();
      go = line(whole, onEvent);
    }
    // Any bytes left in this chunk after a stop are dropped.
    if (!go) return fail(net::ErrStopped);
  }
  return {};
}

bool EventStreamReader::line(std::string_view text, const OnEvent& onEvent) {
  // "\n" is already cut off by feed, so this mainly removes the CR of a CRLF line ending.
  text = trimRight(text, "\r\n");
  // A blank line delivers an event only if some data was collected, but it resets the name either
  // way. So "event: x\n\ndata: 3\n\n" yields one unnamed event "3".
  if (text.empty()) {
    bool go = true;
    if (!data_.empty()) go = onEvent(event_, data_);
    event_.clear();
    data_.clear();
    return go;
  }
  if (text.front() == ':') return true;
  if (text.starts_with("event:")) {
    // The name is trimmed on both sides: "event:  x  " becomes "x".
    event_ = std::string(trimSpace(text.substr(6)));
  } else if (text.starts_with("data:")) {
    std::string_view value = text.substr(5);
    // Only one leading space is dropped, so "data:  a" keeps " a". Lines such as "id:" or "retry:"
    // fall through and are ignored.
    if (value.starts_with(' ')) value.remove_prefix(1);
    // Successive data lines are joined with "\n": "data:one" then "data: two" gives "one\ntwo".
    if (!data_.empty()) data_ += '\n';
    data_.append(value);
  }
  return true;
}

net::Transport stoppableTransport(std::stop_token stop) {
  return [stop](const std::string& method, const std::string& url, const std::string& body,
                std::chrono::milliseconds timeout) -> Result<net::HttpResponse> {
    // Each call has its own canceller. A std::stop_callback made on an already-stopped token runs
    // at once, so such a request is cancelled immediately.
    net::Canceller canceller;
    std::stop_callback onStop(stop, [&canceller] { canceller.cancel(); });
    net::StreamingRequest request{.method = method, .url = url, .timeout = timeout};
    if (!body.empty()) {
      request.body = body;
      request.headers.emplace_back("Content-Type", "application/json");
    }
    net::HttpResponse response;
    auto result = net::runStreamingRequest(request, canceller,
                                           {.onStatus =
                                                [&](int s) {
                                                  response.status = s;
                                                  // Every status is accepted, so error bodies are read
                                                  // too and answerOf can take the "error" text from
                                                  // them.
                                                  return true;
                                                },
                                            .onData =
                                                [&](std::string_view data) {
                                                  // Answers are small; a runaway one is cut, not
                                                  // buffered.
                                                  if (response.body.size() < kMaxAnswer)
                                                    response.body.append(data);
                                                  return true;
                                                }});
    // Transport errors are returned with their message unchanged.
    if (!result) return fail(result.error());
    return response;
  };
}

Client::Client(std::string baseURL) : baseURL_(std::move(baseURL)) {}

net::DaemonClient Client::daemon(std::stop_token stop) const {
  // A fresh DaemonClient is built on each call, bound to that call's stop token.
  return net::DaemonClient(baseURL_, stoppableTransport(std::move(stop)), kPostLimit);
}

Error Client::stream(std::stop_token stop, FrameChannel& frames) const {
  net::Canceller canceller;
  std::stop_callback onStop(stop, [&canceller] { canceller.cancel(); });
  EventStreamReader reader;
  int status = 0;
  std::optional<Error> readError;
  auto onEvent = [&](std::string_view event, std::string_view data) {
    auto frame = parseFrame(event, data);
    // Events that are not for the board keep the stream going. When send returns false, the reader
    // stops and the request ends.
    if (!frame) return true;
    return frames.send(std::move(*frame), stop);
  };
  auto result = net::runStreamingRequest(
      {.url = daemon(stop).eventsUrl(), .headers = {{"Accept", "text/event-stream"}}}, canceller,
      {.onStatus =
           [&](int s) {
             status = s;
             // Any status other than 200 ends the request before the body is read.
             return s == 200;
           },
       .onData =
           [&](std::string_view data) {
             auto r = reader.feed(data, onEvent);
             // ErrStopped is a stop this code asked for itself, so it is not kept as the reason. A
             // false return aborts the request either way.
             if (!r && !errors::is(r.error(), net::ErrStopped)) readError = r.error();
             return r.has_value();
           }});
  // The order of checks matters. A stop reports cancellation even if the request failed because of
  // it; then a bad status, then a reader error such as an over-long line, then a transport error.
  // A body that simply ended gives "EOF".
  if (stop.stop_requested()) return net::ErrCanceled;
  if (status != 0 && status != 200) return Error(fmt::format("sse: status {}", status));
  if (readError) return *readError;
  if (!result) return result.error();
  return Error("EOF");
}

namespace {

// A 2xx status is success; otherwise the answer's "error" text, or the status.
Result<> answerOf(const Result<net::HttpResponse>& response) {
  if (!response) return fail(response.error());
  const int status = response->status;
  if (status >= 200 && status <= 299) return {};
  const std::string& answer = response->body;
  try {
    auto j = nlohmann::json::parse(answer);
    if (j.is_object()) {
      auto it = j.find("error");
      // Only a JSON object whose "error" is a non-empty string supplies the message. For example,
      // {"error":""} with status 400 gives "HTTP 400".
      if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return fail(it->get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception&) {
    // Not JSON: the status says it.
  }
  return fail(fmt::format("HTTP {}", status));
}

}  // namespace

Result<> Client::dispatch(std::stop_token stop, const std::string& taskID,
                          const std::string& agentID) const {
  // All three actions map their answers through answerOf the same way and differ only in the
  // DaemonClient call.
  return answerOf(daemon(std::move(stop)).dispatch(taskID, agentID));
}

Result<> Client::approve(std::stop_token stop, const std::string& taskID) const {
  return answerOf(daemon(std::move(stop)).approve(taskID));
}

Result<> Client::discard(std::stop_token stop, const std::string& taskID) const {
  return answerOf(daemon(std::move(stop)).discard(taskID));
}

}  // namespace orvane::tui
