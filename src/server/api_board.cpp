// The read side of the API: the snapshot, the event stream and the
// orchestrator's state.
#include <fmt/format.h>

#include "base/deadline.h"
#include "net/wire_orchestrator.h"
#include "server/api.h"

namespace orvane::server::api {

void tasks(Server& s, ResponseWriter& w, Request&, ProjectState& p) {
  // The encoded snapshot is kept with the parsed backlog it was made from,
  // so an unchanged board goes out as it is, without encoding or a copy.
  auto json = s.buildTasksJSON(p);
  if (!json) {
    writeJSON(w, 500, {{"error", json.error().message()}});
    return;
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.writeShared(std::move(*json));
}

void events(Server& s, ResponseWriter& w, Request&, ProjectState& p) {
  if (!w.canFlush()) return writeTextError(w, 500, "streaming unsupported");
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Connection", "keep-alive");
  w.writeHeader(200);
  if (!w.flush()) return;

  auto sub = p.hub.subscribe();
  struct Leave {
    SseHub& hub;
    std::shared_ptr<SseSubscriber> sub;
    ~Leave() { hub.unsubscribe(sub); }
  } leave{p.hub, sub};

  if (auto json = s.buildTasksJSON(p)) {
    if (!writeSSEFrame(w, "", **json)) return;
  }
  const auto interval = s.deps().heartbeatInterval;
  auto nextBeat = Clock::now() + interval;
  for (;;) {
    auto taken = sub->take();
    for (const auto& frame : taken.frames) {
      if (!writeSSEFrame(w, frame.event, *frame.data)) return;
    }
    if (taken.closed) return;
    auto left = deadline::left(nextBeat);
    if (left.count() <= 0) {
      if (!w.write(": ping\n\n") || !w.flush()) return;
      nextBeat += interval;
      if (nextBeat < Clock::now()) nextBeat = Clock::now() + interval;
      continue;
    }
    if (w.waitStream(sub->wakeFd(), left) == StreamWait::ClientGone) return;
  }
}

void orchestrator(Server& s, ResponseWriter& w, Request&, ProjectState& p) {
  auto host = p.orchestrator();
  bool alive = s.routerAlive(p);
  // How the router types into the chat; absent for chats that take slash
  // commands, as older clients expect.
  writeJSONBytes(w, 200,
                 net::encodeOrchestrator({.kind = host.kind,
                                          .handle = host.handle,
                                          .chatEnv = host.empty() ? "" : host.chat,
                                          .alive = alive,
                                          .canDispatch = alive && !host.empty()}));
}

}  // namespace orvane::server::api
