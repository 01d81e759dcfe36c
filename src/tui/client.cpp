#include "tui/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "net/event_stream_client.h"
#include "net/http_client.h"

namespace orvane::tui {
namespace {

using nlohmann::ordered_json;

constexpr std::chrono::seconds kPostLimit{10};

std::string jsonText(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::optional<Frame> parseFrame(std::string_view eventName, std::string_view data) {
  if (eventName == "action-error") {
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
      if (partial_.size() + bytes.size() > kMaxLine) {
        return fail(fmt::format("sse: line longer than {} bytes", kMaxLine));
      }
      partial_.append(bytes);
      return {};
    }
    std::string_view piece = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    bool go;
    if (partial_.empty()) {
      go = line(piece, onEvent);
    } else {
      partial_.append(piece);
      std::string whole = std::move(partial_);
      partial_.clear();
      go = line(whole, onEvent);
    }
    if (!go) return fail(net::ErrStopped);
  }
  return {};
}

bool EventStreamReader::line(std::string_view text, const OnEvent& onEvent) {
  text = trimRight(text, "\r\n");
  if (text.empty()) {
    bool go = true;
    if (!data_.empty()) go = onEvent(event_, data_);
    event_.clear();
    data_.clear();
    return go;
  }
  if (text.front() == ':') return true;
  if (text.starts_with("event:")) {
    event_ = std::string(trimSpace(text.substr(6)));
  } else if (text.starts_with("data:")) {
    std::string_view value = text.substr(5);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (!data_.empty()) data_ += '\n';
    data_.append(value);
  }
  return true;
}

Client::Client(std::string baseURL) : baseURL_(std::move(baseURL)) {}

std::string Client::baseUrlFor(int port, std::string_view slug) {
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/" + net::escapePathSegment(slug);
}

Error Client::stream(std::stop_token stop, FrameChannel& frames) const {
  net::Canceller canceller;
  std::stop_callback onStop(stop, [&canceller] { canceller.cancel(); });
  EventStreamReader reader;
  int status = 0;
  std::optional<Error> readError;
  auto onEvent = [&](std::string_view event, std::string_view data) {
    auto frame = parseFrame(event, data);
    if (!frame) return true;
    return frames.send(std::move(*frame), stop);
  };
  auto result = net::runStreamingRequest(
      {.url = baseURL_ + "/events", .headers = {{"Accept", "text/event-stream"}}}, canceller,
      {.onStatus =
           [&](int s) {
             status = s;
             return s == 200;
           },
       .onData =
           [&](std::string_view data) {
             auto r = reader.feed(data, onEvent);
             if (!r && !errors::is(r.error(), net::ErrStopped)) readError = r.error();
             return r.has_value();
           }});
  if (stop.stop_requested()) return net::ErrCanceled;
  if (status != 0 && status != 200) return Error(fmt::format("sse: status {}", status));
  if (readError) return *readError;
  if (!result) return result.error();
  return Error("EOF");
}

Result<> Client::postJSON(std::stop_token stop, std::string_view path,
                          const std::optional<std::string>& body) const {
  net::Canceller canceller;
  std::stop_callback onStop(stop, [&canceller] { canceller.cancel(); });
  net::StreamingRequest request{
      .method = "POST", .url = baseURL_ + std::string(path), .timeout = kPostLimit};
  if (body) {
    request.body = *body;
    request.headers.emplace_back("Content-Type", "application/json");
  }
  int status = 0;
  std::string answer;
  auto result = net::runStreamingRequest(request, canceller,
                                         {.onStatus =
                                              [&](int s) {
                                                status = s;
                                                return true;
                                              },
                                          .onData =
                                              [&](std::string_view data) {
                                                // Answers are small; a runaway one is cut, not
                                                // buffered.
                                                if (answer.size() < (1u << 20)) answer.append(data);
                                                return true;
                                              }});
  if (!result) return fail(result.error());
  if (status >= 200 && status <= 299) return {};
  try {
    auto j = nlohmann::json::parse(answer);
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return fail(it->get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception&) {
    // Not JSON: the status says it.
  }
  return fail(fmt::format("HTTP {}", status));
}

Result<> Client::dispatch(std::stop_token stop, const std::string& taskID,
                          const std::string& agentID) const {
  return postJSON(stop, "/dispatch", jsonText({{"agentId", agentID}, {"taskId", taskID}}));
}

Result<> Client::approve(std::stop_token stop, const std::string& taskID) const {
  return postJSON(stop, "/approve", jsonText({{"taskId", taskID}}));
}

Result<> Client::discard(std::stop_token stop, const std::string& taskID) const {
  return postJSON(stop, "/discard", jsonText({{"taskId", taskID}}));
}

}  // namespace orvane::tui
