/*
 * Builds the typed calls a program makes to one project's API at the daemon. Each call forms its
 * endpoint URL from the stored project root, encodes any JSON body, and passes the exchange to the
 * injected Transport. GET calls share one template that keeps the status and body and decodes only
 * a 200. POST calls return the raw HttpResponse for the caller to judge. loopbackTransport adapts
 * the HTTP client of http_client.cpp to the Transport shape, and projectSlugAt asks the daemon's
 * project listing which slug holds a repository.
 */
#include "net/daemon_client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace orvane::net {
namespace {

// Request bodies; invalid UTF-8 in an argument becomes U+FFFD instead of an
// exception.
std::string jsonText(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Transport loopbackTransport(int cancelFd) {
  // cancelFd is captured by value, so every request made through the returned function watches the
  // same descriptor.
  return [cancelFd](const std::string& method, const std::string& url, const std::string& body,
                    std::chrono::milliseconds timeout) -> Result<HttpResponse> {
    // An empty body sends no Content-Type header; the test checks that the GET requests carry
    // none.
    auto request = newHttpRequest(method, url, body, body.empty() ? "" : "application/json");
    if (!request) return fail(request.error());
    // Only GET requests are handed the cancel descriptor; requests with other methods are never
    // given it here.
    if (method == "GET") request->cancelFd = cancelFd;
    return sendHttpRequest(*request, timeout);
  };
}

DaemonClient::DaemonClient(std::string projectUrl, Transport http, std::chrono::milliseconds limit)
    : url_(std::move(projectUrl)), http_(std::move(http)), limit_(limit) {}

std::string DaemonClient::projectUrl(int port, std::string_view slug) {
  return fmt::format("http://127.0.0.1:{}/api/{}", port, escapePathSegment(slug));
}

// Separates transport failure from an HTTP answer: a failed exchange is the outer error, while any
// status yields a Reply. value starts as the error "status N" and is replaced by decode's result
// only for a 200. So a 404 gives Reply{404, body, error "status 404"}, as the test checks.
template <class T>
Result<Reply<T>> DaemonClient::get(const std::string& url, std::chrono::milliseconds limit,
                                   Result<T> (*decode)(std::string_view)) const {
  auto response = http_("GET", url, "", limit);
  if (!response) return fail(response.error());
  Reply<T> reply{.status = response->status,
                 .body = std::move(response->body),
                 .value = fail(fmt::format("status {}", response->status))};
  if (reply.status == 200) reply.value = decode(reply.body);
  return reply;
}

// Uses the client's own limit: kDefaultLimit (2000 ms) unless the constructor was given another.
Result<Reply<OrchestratorState>> DaemonClient::orchestrator() const { return orchestrator(limit_); }

Result<Reply<OrchestratorState>> DaemonClient::orchestrator(std::chrono::milliseconds limit) const {
  return get(url_ + "/orchestrator", limit, decodeOrchestrator);
}

Result<Reply<std::vector<QueuedAction>>> DaemonClient::actions(
    std::chrono::seconds wait, std::chrono::milliseconds limit) const {
  // A wait of zero or less omits the query. actions(0s, …) asks /actions, and actions(25s, …) asks
  // /actions?wait=25.
  std::string url =
      wait.count() > 0 ? fmt::format("{}/actions?wait={}", url_, wait.count()) : url_ + "/actions";
  return get(url, limit, decodeActions);
}

Result<HttpResponse> DaemonClient::ack(const std::string& id, ActionKind kind,
                                       const std::string& taskID,
                                       std::chrono::milliseconds limit) const {
  // ordered_json keeps insertion order, so the body is id, kind, taskId in that order, matching
  // the byte-exact expectation in the test.
  nlohmann::ordered_json body = {
      {"id", id}, {"kind", std::string(actionKindName(kind))}, {"taskId", taskID}};
  return http_("POST", url_ + "/ack", jsonText(body), limit);
}

Result<HttpResponse> DaemonClient::reviewAck(ActionKind kind, const std::string& taskID) const {
  // Unlike ack, this call takes no per-call limit and always uses limit_.
  return http_("POST", url_ + "/review-ack",
               jsonText({{"kind", std::string(actionKindName(kind))}, {"taskId", taskID}}), limit_);
}

Result<HttpResponse> DaemonClient::claimList(const std::string& listID) const {
  return http_("POST", url_ + "/claim-list", jsonText({{"listId", listID}}), limit_);
}

Result<HttpResponse> DaemonClient::dispatch(const std::string& taskID,
                                            const std::string& agentID) const {
  // agentId is written before taskId, the reverse of the parameter order.
  return http_("POST", url_ + "/dispatch", jsonText({{"agentId", agentID}, {"taskId", taskID}}),
               limit_);
}

Result<HttpResponse> DaemonClient::approve(const std::string& taskID) const {
  return http_("POST", url_ + "/approve", jsonText({{"taskId", taskID}}), limit_);
}

Result<HttpResponse> DaemonClient::discard(const std::string& taskID) const {
  return http_("POST", url_ + "/discard", jsonText({{"taskId", taskID}}), limit_);
}

// There are three outcomes. A transport failure or any status other than 200 or 404 is an error. A
// 404 is an empty optional. A 200 whose body decodes gives the slug.
Result<std::optional<std::string>> projectSlugAt(int port, const std::string& mainRepo,
                                                 const std::string& name, const Transport& http,
                                                 std::chrono::milliseconds limit) {
  auto response = http("GET",
                       fmt::format("http://127.0.0.1:{}/api/projects?mainRepo={}&name={}", port,
                                   escapePathSegment(mainRepo), escapePathSegment(name)),
                       "", limit);
  if (!response) return fail(response.error());
  if (response->status == 404) return std::optional<std::string>();
  if (response->status != 200) {
    // Only the first 200 bytes of the body go into the message, so a large error page cannot flood
    // it.
    return fail(fmt::format("GET /api/projects: {} {}", response->status,
                            std::string_view(response->body).substr(0, 200)));
  }
  auto slug = decodeProjectSlug(response->body);
  if (!slug) return fail(slug.error().wrap("GET /api/projects"));
  return std::optional<std::string>(std::move(*slug));
}

}  // namespace orvane::net
