/*
 * Serves the register, unregister and bootstrap routes on the board server and counts registered
 * projects, and that count drives an idle-shutdown timer. Routes reach the object through a shared
 * Link, so detach can cut them off while calls in progress finish. A successful register or
 * unregister calls bumpCount, which arms or cancels the timer under mu_. timerLoop runs on its own
 * thread from construction, waits out the grace period and calls shutdown_ at most once. The
 * destructor detaches, stops the timer and joins, in that order.
 */
#include "daemon/registration.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "core/orchestrator.h"
#include "net/json_out.h"
#include "server/request_json.h"

namespace orvane::daemon {
namespace {

using server::Request;
using server::ResponseWriter;

// These routes answer like an encoder writing to the stream: a newline ends
// each reply.
void reply(ResponseWriter& w, int status, const nlohmann::json& value) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(net::json::encode(value) + "\n");
}

void replyError(ResponseWriter& w, int status, const std::string& message) {
  reply(w, status, {{"error", message}});
}

// attach and detach walk this same table, so the routes added and the routes removed always match.
const std::pair<const char*, void (Registrations::*)(ResponseWriter&, Request&)> kRoutes[] = {
    {"/api/register", &Registrations::handleRegister},
    {"/api/unregister", &Registrations::handleUnregister},
    {"/api/bootstrap", &Registrations::handleBootstrap},
};

}  // namespace

// Written by hand so the keys keep this order. cwd and mainRepo are always present, even when
// empty: {cwd "/a", mainRepo "/a", slug "x"} gives {"cwd":"/a","mainRepo":"/a","slug":"x"}.
std::string toJSON(const RegisterRequest& r) {
  std::string out = "{\"cwd\":";
  net::json::appendString(out, r.cwd);
  out += ",\"mainRepo\":";
  net::json::appendString(out, r.mainRepo);
  auto optional = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    out.push_back(',');
    net::json::appendKey(out, key);
    net::json::appendString(out, value);
  };
  optional("projectName", r.projectName);
  optional("slug", r.slug);
  optional("stamp", r.stamp);
  optional("chatEnv", r.chatEnv);
  optional("orchestrator", r.orchestrator);
  out.push_back('}');
  return out;
}

Registrations::Registrations(server::Server& srv, std::string stamp, CoreBuilder build,
                             std::chrono::milliseconds grace, std::function<void()> shutdown,
                             Logger logf)
    : srv_(srv),
      stamp_(std::move(stamp)),
      build_(std::move(build)),
      grace_(grace.count() > 0 ? grace : std::chrono::seconds(30)),
      shutdown_(std::move(shutdown)),
      logf_(std::move(logf)) {
  // The thread starts in the body, not the initializer list, so every member timerLoop reads is
  // already initialised, including those declared after timer_.
  timer_ = std::jthread([this] { timerLoop(); });
}

// Detaching first keeps routes from calling bumpCount during teardown. stopTimer makes timerLoop
// return, so the join can finish.
Registrations::~Registrations() {
  detach();
  stopTimer();
  timer_.join();
}

server::Handler Registrations::route(Route method) const {
  // Captures the shared Link instead of `this`, so a handler that outlives the object finds self
  // null and answers 503. Its shared lock lets handler calls run concurrently while detach's
  // unique lock waits them out.
  return [link = link_, method](ResponseWriter& w, Request& r) {
    std::shared_lock lock(link->mu);
    if (!link->self) return replyError(w, 503, "daemon is stopping");
    (link->self->*method)(w, r);
  };
}

void Registrations::attach() {
  {
    std::unique_lock lock(link_->mu);
    // self is set before the routes are added, so the first request already finds it.
    link_->self = this;
  }
  for (const auto& [path, method] : kRoutes) srv_.handleExtra(path, route(method));
}

void Registrations::detach() {
  // Routes are removed first. The unique lock then waits for any call still holding the shared
  // lock before self is cleared.
  for (const auto& [path, method] : kRoutes) srv_.removeExtra(path);
  std::unique_lock lock(link_->mu);
  link_->self = nullptr;
}

void Registrations::handleRegister(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return replyError(w, 405, "method not allowed");
  auto body = server::decodeBody(
      r.body, {"cwd", "mainRepo", "projectName", "slug", "stamp", "chatEnv", "orchestrator"});
  if (!body) return replyError(w, 400, "invalid body: " + body.error().message());
  if (body->endOfInput) return replyError(w, 400, "invalid body: EOF");
  RegisterRequest req{.cwd = body->strings["cwd"],
                      .mainRepo = body->strings["mainRepo"],
                      .projectName = body->strings["projectName"],
                      .slug = body->strings["slug"],
                      .stamp = body->strings["stamp"],
                      .chatEnv = body->strings["chatEnv"],
                      .orchestrator = body->strings["orchestrator"]};
  if (req.cwd.empty() || req.mainRepo.empty()) {
    return replyError(w, 400, "cwd and mainRepo are required");
  }
  // An empty stamp skips the check. A stamp that differs from the daemon's gets 409, together with
  // both stamps.
  if (!req.stamp.empty() && req.stamp != stamp_) {
    return replyError(w, 409,
                      fmt::format("source-stamp mismatch: client={} daemon={} (restart orvane)",
                                  quote(req.stamp), quote(stamp_)));
  }
  if (!build_) return replyError(w, 500, "no CoreBuilder configured");
  auto host = core::parseOrchestrator(req.orchestrator);
  if (!host) return replyError(w, 400, host.error().message());
  auto scope = build_(req);
  if (!scope) return replyError(w, 400, scope.error().message());
  // chatEnv is attached to the parsed orchestrator before the scope is registered.
  host->chat = req.chatEnv;
  scope->orchestrator = *host;
  auto slug = srv_.registerProject(std::move(*scope));
  if (!slug) {
    std::string text = slug.error().message();
    int status = 400;
    // The project this repository already holds: the requested slug, or
    // the suffixed one it was given when another repository held that.
    std::string held = req.slug;
    // The error is classified by its text. "already registered" or "is reserved" gives 409 and is
    // treated as an existing registration: bootstrap is still recorded and the held slug's
    // orchestrator refreshed. Any other error stays 400.
    if (text.find("already registered") != std::string::npos ||
        text.find("is reserved") != std::string::npos) {
      status = 409;
      recordBootstrap(req.chatEnv);
      if (!req.slug.empty()) {
        // Replaces the requested slug with the one this repository actually holds. If nothing is
        // found, held stays the requested slug.
        if (auto own = srv_.slugOfRepo(req.slug, req.mainRepo)) held = *own;
      }
      if (!host->empty() && !held.empty()) {
        if (auto set = srv_.setOrchestrator(held, host->kind, host->handle, host->chat); !set) {
          text += "; orchestrator refresh failed: " + set.error().message();
        }
      }
    }
    dbg::warn(logf_, "daemon", "lifecycle", "action=register slug={} status={}", req.slug, status);
    // The slug is returned only with a 409 and a non-empty held slug, so the client can keep using
    // it.
    if (status == 409 && !held.empty()) return reply(w, status, {{"error", text}, {"slug", held}});
    return replyError(w, status, text);
  }
  // Only a new registration counts. A 409 re-registration leaves the count unchanged.
  bumpCount(+1);
  recordBootstrap(req.chatEnv);
  dbg::info(logf_, "daemon", "lifecycle", "action=register slug={} chatEnv={} orchestrator={}",
            *slug, req.chatEnv, host->str());
  reply(w, 200, {{"ok", true}, {"slug", *slug}});
}

void Registrations::handleUnregister(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return replyError(w, 405, "method not allowed");
  auto body = server::decodeBody(r.body, {"slug"});
  if (!body) return replyError(w, 400, "invalid body: " + body.error().message());
  if (body->endOfInput) return replyError(w, 400, "invalid body: EOF");
  const std::string slug = body->strings["slug"];
  if (slug.empty()) return replyError(w, 400, "slug is required");
  // Check and removal are one step: of two racing unregisters only one
  // counts, so the daemon never stops while it still holds projects.
  if (!srv_.unregisterProject(slug)) {
    return replyError(w, 404, fmt::format("project {} not found", quote(slug)));
  }
  bumpCount(-1);
  dbg::info(logf_, "daemon", "lifecycle", "action=unregister slug={}", slug);
  reply(w, 200, {{"ok", true}});
}

void Registrations::handleBootstrap(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return replyError(w, 405, "method not allowed");
  std::lock_guard lock(mu_);
  // Read under mu_ so the flag and chatEnv_ come from the same recordBootstrap.
  reply(w, 200, {{"bootstrapped", bootstrapped_}, {"chatEnv", chatEnv_}});
}

void Registrations::recordBootstrap(const std::string& chatEnv) {
  if (chatEnv.empty()) return;
  std::lock_guard lock(mu_);
  // The first non-empty chatEnv wins, and later ones are ignored.
  if (bootstrapped_) return;
  bootstrapped_ = true;
  chatEnv_ = chatEnv;
}

void Registrations::bumpCount(int delta) {
  std::lock_guard lock(mu_);
  // Clamped at zero: from 0, a -1 stays 0, so a following +1 gives 1 and the count is not left at
  // 0.
  count_ = std::max(0, count_ + delta);
  if (count_ <= 0) {
    // Arms only when not already pending, so repeated drops to zero do not push fireAt_ later, and
    // never once shutdown has begun. The new generation wakes timerLoop out of its idle wait.
    if (!timerPending_ && !shuttingDown_) {
      timerPending_ = true;
      ++timerGen_;
      fireAt_ = std::chrono::steady_clock::now() + grace_;
      timerCv_.notify_all();
    }
  } else if (timerPending_) {
    timerPending_ = false;
    ++timerGen_;
    timerCv_.notify_all();
  }
}

int Registrations::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void Registrations::stopTimer() {
  std::lock_guard lock(mu_);
  // Permanent: once timerLoop wakes it returns, even if bumpCount sets the timer pending again
  // afterwards.
  timerStopped_ = true;
  timerPending_ = false;
  timerCv_.notify_all();
}

void Registrations::timerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    timerCv_.wait(lock, [&] { return timerStopped_ || timerPending_; });
    if (timerStopped_) return;
    // Snapshot of the generation. Any arm or cancel during the wait changes it and ends the wait
    // without firing.
    const uint64_t gen = timerGen_;
    if (timerCv_.wait_until(lock, fireAt_, [&] { return timerStopped_ || timerGen_ != gen; })) {
      continue;  // stopped, or cancelled (and perhaps re-armed) meanwhile
    }
    timerPending_ = false;
    // Re-checked under the lock after the deadline passes. A project registered in the meantime,
    // or a shutdown already under way, means no second shutdown.
    if (count_ > 0 || shuttingDown_) continue;
    shuttingDown_ = true;
    // shuttingDown_ is set before unlocking, so shutdown_ runs at most once. It runs without mu_,
    // so it may call count() or stopTimer without deadlocking.
    lock.unlock();
    shutdown_();
    lock.lock();
  }
}

}  // namespace orvane::daemon
