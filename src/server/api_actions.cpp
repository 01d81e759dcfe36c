// The write side of the API: board clicks into the action queue, the
// router's lease and acknowledgements, command confirmations, outcomes,
// list claims and clean.
#include <fmt/format.h>

#include "backlog/ids.h"
#include "base/strings.h"
#include "core/clean.h"
#include "net/wire_events.h"
#include "server/api.h"
#include "server/long_poll.h"
#include "server/request_json.h"

namespace orvane::server {
namespace {

// 1 MiB (1,048,576 bytes); a larger dispatch body is refused as unreadable.
constexpr size_t kMaxDispatchBody = 1'048'576;

// Every refusal in this file uses the same {"ok":false,"error":...} shape.
void badRequest(ResponseWriter& w, const std::string& message) {
  writeJSON(w, 400, {{"ok", false}, {"error", message}});
}

// A 202 means the action is waiting for the router, not that it has been performed.
void accepted(ResponseWriter& w) { writeJSON(w, 202, {{"ok", true}, {"queued", true}}); }

// Queues the click, or answers 429 when the project's queue is full.
void queueOrRefuse(ResponseWriter& w, ProjectState& p, QueuedAction action) {
  // enqueue returns false when the queue already holds kMaxActions actions; the rejected action is
  // dropped.
  if (!p.queue.enqueue(std::move(action))) {
    writeJSON(w, 429,
              {{"ok", false},
               {"error", fmt::format("action queue is full ({} actions waiting for the router)",
                                     ActionQueue::kMaxActions)}});
    return;
  }
  accepted(w);
}
void ok(ResponseWriter& w) { writeJSON(w, 200, {{"ok", true}}); }

// A click becomes text typed into the developer's chat: only ids the
// commands accept may be queued.
bool checkIDs(ResponseWriter& w, const std::string& taskID, const std::string* agentID) {
  // The task id is checked first. A null agentID means only the task id is checked, as approve and
  // discard do.
  if (!backlog::isValidTaskID(taskID)) {
    badRequest(
        w, fmt::format("invalid taskId {}: letters, digits and underscores only", quote(taskID)));
    return false;
  }
  if (agentID && !backlog::isValidAgentID(*agentID)) {
    badRequest(w, fmt::format("invalid agentId {}: letters, digits, underscores, dots and hyphens, "
                              "starting with a letter, digit or underscore",
                              quote(*agentID)));
    return false;
  }
  return true;
}

// approve and discard share this order: decode, require taskId, check its format, require the
// orchestrator, then queue. Bad input therefore gets a 400 before the orchestrator check is made.
void queueTaskAction(Server& s, ResponseWriter& w, Request& r, ProjectState& p, ActionKind kind) {
  auto body = decodeBody(r.body, {"taskId"});
  if (!body) return badRequest(w, body.error().message());
  std::string taskID = body->strings["taskId"];
  if (taskID.empty()) return badRequest(w, "taskId is required");
  if (!checkIDs(w, taskID, nullptr)) return;
  if (!requireOrchestrator(s, w, p)) return;
  queueOrRefuse(w, p, {.kind = kind, .taskID = taskID});
}

}  // namespace

namespace api {

void dispatch(Server& s, ResponseWriter& w, Request& r, ProjectState& p) {
  // An incomplete body and an oversized body get the same answer.
  if (r.bodyIncomplete || r.body.size() > kMaxDispatchBody) {
    return badRequest(w, "failed to read request body");
  }
  // A body of only white space is refused before JSON decoding.
  if (trimSpace(r.body).empty()) return badRequest(w, "request body is empty");
  auto body = decodeBody(r.body, {"taskId", "agentId"});
  if (!body) return badRequest(w, "invalid json: " + body.error().message());
  std::string taskID = body->strings["taskId"];
  std::string agentID = body->strings["agentId"];
  if (taskID.empty() || agentID.empty()) return badRequest(w, "taskId and agentId are required");
  if (!checkIDs(w, taskID, &agentID)) return;
  if (!requireOrchestrator(s, w, p)) return;
  queueOrRefuse(w, p, {.kind = ActionKind::Dispatch, .taskID = taskID, .agentID = agentID});
}

void approve(Server& s, ResponseWriter& w, Request& r, ProjectState& p) {
  queueTaskAction(s, w, r, p, ActionKind::Approve);
}

void discard(Server& s, ResponseWriter& w, Request& r, ProjectState& p) {
  queueTaskAction(s, w, r, p, ActionKind::Discard);
}

void clean(Server& s, ResponseWriter& w, Request&, ProjectState& p) {
  // On failure the response is 500 and no notification is sent.
  if (auto done = core::Clean(*p.scope.core).run(); !done) {
    writeJSON(w, 500, {{"ok", false}, {"error", done.error().message()}});
    return;
  }
  s.notify(p.scope.slug);
  ok(w);
}

void actions(Server& s, ResponseWriter& w, Request& r, ProjectState& p) {
  // A malformed wait parameter is refused before the router is marked as seen.
  auto wait = pollWait(r);
  if (!wait) return badRequest(w, wait.error().message());
  // Pending reviews are queued before the hold, so they are already in the queue when the lease is
  // taken.
  s.markRouterSeen(p);
  s.enqueuePendingReviews(p);
  // Nothing is leased to a poller that hung up while held: it would only
  // come back after the lease timeout.
  if (holdPoll(s, w, p, *wait) == PollHold::ClientGone) return writeJSONBytes(w, 200, "[]");
  // The lease splits actions into those delivered now and stuck ones. Each stuck action is
  // broadcast to the project's hub instead of being returned.
  auto lease = p.queue.lease(Clock::now(), s.deps().leaseTimeout);
  for (const auto& stuck : lease.stuck) {
    p.hub.broadcastFrame(std::string(net::kNotifyStuckEvent), net::encodeAction(stuck));
  }
  writeJSONBytes(w, 200, net::encodeActions(lease.deliver));
}

void ack(Server& s, ResponseWriter& w, Request& r, ProjectState& p) {
  auto body = decodeBody(r.body, {"id", "taskId", "kind"});
  if (!body) return badRequest(w, body.error().message());
  std::string id = body->strings["id"];
  if (id.empty()) return badRequest(w, "id is required");
  // Only id is required; the leased action is then held for a review ack until now plus
  // reviewAckTimeout.
  p.queue.awaitReviewAck(id, Clock::now() + s.deps().reviewAckTimeout);
  ok(w);
}

void reviewAck(Server&, ResponseWriter& w, Request& r, ProjectState& p) {
  auto body = decodeBody(r.body, {"taskId", "kind"});
  if (!body) return badRequest(w, body.error().message());
  std::string taskID = body->strings["taskId"];
  std::string kind = body->strings["kind"];
  if (taskID.empty() || kind.empty()) return badRequest(w, "taskId and kind are required");
  // A kind no action has confirms nothing, like a task with no action.
  if (auto known = net::parseActionKind(kind)) p.queue.reviewAck(taskID, *known);
  ok(w);
}

void actionResult(Server&, ResponseWriter& w, Request& r, ProjectState& p) {
  auto body = decodeBody(r.body, {"taskId", "kind", "error"}, {"ok"});
  // A body that decodeBody marks with endOfInput is refused in the same way as one that fails to
  // decode.
  if (!body || body->endOfInput) return badRequest(w, "invalid json");
  std::string taskID = body->strings["taskId"];
  std::string kind = body->strings["kind"];
  if (taskID.empty() || kind.empty()) return badRequest(w, "taskId and kind are required");
  // Only a result that is not ok is broadcast as an action-error event; a successful result is
  // just acknowledged.
  if (!body->bools["ok"]) {
    p.hub.broadcastFrame(
        std::string(net::kActionErrorEvent),
        net::encodeActionError(
            {.taskId = taskID, .kind = kind, .ok = false, .error = body->strings["error"]}));
  }
  ok(w);
}

void claimList(Server& s, ResponseWriter& w, Request& r, ProjectState& p) {
  auto body = decodeBody(r.body, {"listId"});
  if (!body) return badRequest(w, body.error().message());
  std::string listID = body->strings["listId"];
  if (listID.empty()) return badRequest(w, "listId is required");
  // A claim that fails answers 409 with the claim's own error message.
  if (auto claimed = s.claimList(p.scope.slug, listID); !claimed) {
    writeJSON(w, 409, {{"ok", false}, {"error", claimed.error().message()}});
    return;
  }
  ok(w);
}

}  // namespace api

}  // namespace orvane::server
