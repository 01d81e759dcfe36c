// The one typed client of a project at the daemon: its calls name the
// endpoint, encode the request body and decode the reply (the wire_*.h headers), so the
// router, the commands, doctor and the open commands read every answer the
// same way. Each caller still words a refusal its own way, so a call returns
// the status with the decoded value instead of an error for it.
// Thread-safety: a DaemonClient is immutable; calls block their caller only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "net/wire_actions.h"
#include "net/wire_orchestrator.h"

namespace orvane::net {

// One HTTP exchange: method, URL, body (JSON text; empty: none) and limit.
// Transport failures are errors, every status is a response.
using Transport =
    std::function<Result<HttpResponse>(const std::string& method, const std::string& url,
                                       const std::string& body, std::chrono::milliseconds timeout)>;

// The loopback client (http_client.h) with JSON bodies. GET requests (the
// polls) end at once when `cancelFd` turns readable; -1: never. Requests that
// change something are never cancelled halfway.
Transport loopbackTransport(int cancelFd = -1);

// The daemon's answer: its status and body, and for a 200 the decoded value
// (or why the body is not one). For other statuses `value` is an error
// naming the status.
template <class T>
struct Reply {
  int status = 0;
  std::string body;
  Result<T> value;
};

class DaemonClient {
 public:
  // The request limit of calls given none.
  static constexpr std::chrono::milliseconds kDefaultLimit{2000};

  // `projectUrl`: the project's API root, projectUrl(port, slug).
  explicit DaemonClient(std::string projectUrl, Transport http = loopbackTransport(),
                        std::chrono::milliseconds limit = kDefaultLimit);

  // "http://127.0.0.1:<port>/api/<slug>", the slug escaped as one segment.
  static std::string projectUrl(int port, std::string_view slug);

  [[nodiscard]] const std::string& url() const { return url_; }

  // GET orchestrator: the chat pane the daemon knows and its router's state.
  Result<Reply<OrchestratorState>> orchestrator() const;
  Result<Reply<OrchestratorState>> orchestrator(std::chrono::milliseconds limit) const;

  // GET actions, held by the daemon up to `wait` (zero: answered at once);
  // leases what it returns, as a router does.
  Result<Reply<std::vector<QueuedAction>>> actions(std::chrono::seconds wait,
                                                   std::chrono::milliseconds limit) const;

  // POST ack {"id","kind","taskId"}: the router typed the leased action.
  Result<HttpResponse> ack(const std::string& id, ActionKind kind, const std::string& taskID,
                           std::chrono::milliseconds limit) const;
  // POST review-ack {"kind","taskId"}: the command of a delivered action ran.
  Result<HttpResponse> reviewAck(ActionKind kind, const std::string& taskID) const;
  // POST claim-list {"listId"}: the list's review notices go to this project.
  Result<HttpResponse> claimList(const std::string& listID) const;

  // POST dispatch {"agentId","taskId"}, approve and discard {"taskId"}: a
  // board click, which the daemon only queues for the chat.
  Result<HttpResponse> dispatch(const std::string& taskID, const std::string& agentID) const;
  Result<HttpResponse> approve(const std::string& taskID) const;
  Result<HttpResponse> discard(const std::string& taskID) const;

  // GET events: the project's event stream, which a board reads through
  // event_stream_client.h for as long as it runs.
  [[nodiscard]] std::string eventsUrl() const { return url_ + "/events"; }

 private:
  template <class T>
  Result<Reply<T>> get(const std::string& url, std::chrono::milliseconds limit,
                       Result<T> (*decode)(std::string_view)) const;

  std::string url_;
  Transport http_;
  std::chrono::milliseconds limit_;
};

// GET /api/projects?mainRepo=&name=: the slug under which the daemon on
// `port` holds the repository `mainRepo` (`name`, the folder's own slug, when
// it holds that); none when the daemon has no such project. A daemon that
// cannot be asked is an error.
Result<std::optional<std::string>> projectSlugAt(
    int port, const std::string& mainRepo, const std::string& name,
    const Transport& http = loopbackTransport(),
    std::chrono::milliseconds limit = DaemonClient::kDefaultLimit);

}  // namespace orvane::net
