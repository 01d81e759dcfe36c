/*
 * Wraps the daemon's request handler in three layers: a local guard that refuses, with a logged
 * 403, requests whose Host is not a loopback name or whose origin or browser headers show another
 * site or a web page; a CORS layer that echoes only the daemon's own loopback origin and answers
 * preflights with 204; and a request log that times /api calls and records their status and task.
 * The path helpers split "/api/<slug>/<endpoint>" against a fixed endpoint list and recognise
 * "/<slug>" board pages; the guard and the log both rely on them. Each wrapper takes the next
 * Handler and returns a new one, so the order in which they are composed decides which runs first.
 */
#include "server/middleware.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/strings.h"
#include "server/refusal_log.h"

namespace orvane::server {
namespace {

// The only endpoint names matchAPIPath accepts after the slug; any other name, or a deeper path,
// does not match.
constexpr std::string_view kEndpoints[] = {
    "tasks",   "events",        "dispatch",     "approve",    "discard", "clean",
    "actions", "action-result", "orchestrator", "claim-list", "ack",     "review-ack"};

// False for an empty string, so a lone ":" after a host is not taken as a port.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Logs only /api/ paths, and skips event streams, with or without a trailing slash, since they
// last as long as the client stays.
bool shouldLogRequest(std::string_view path) {
  if (path.starts_with("/assets/") || path.starts_with("/images/")) return false;
  if (!path.starts_with("/api/")) return false;
  return !endsWith(path, "/events") && !endsWith(path, "/events/");
}

// Successful answers on these paths are not logged (see applyRequestLog).
bool isPollEndpoint(std::string_view path) {
  return endsWith(path, "/actions") || endsWith(path, "/orchestrator");
}

// Forwards everything and remembers the first status sent.
class StatusRecorder final : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& inner) : inner_(inner) {}
  Headers& header() override { return inner_.header(); }
  // Only the first status is kept; later calls are still forwarded.
  void writeHeader(int status) override {
    if (!wrote_) {
      wrote_ = true;
      status_ = status;
    }
    inner_.writeHeader(status);
  }
  // A body write before any writeHeader fixes the status at the default 200, so a later
  // writeHeader is not recorded.
  bool write(std::string_view data) override {
    wrote_ = true;
    return inner_.write(data);
  }
  bool writeShared(std::shared_ptr<const std::string> data) override {
    wrote_ = true;
    return inner_.writeShared(std::move(data));
  }
  // flush, canFlush and waitStream pass straight through, so streams and long polls behave the
  // same behind the recorder.
  bool flush() override { return inner_.flush(); }
  [[nodiscard]] bool canFlush() const override { return inner_.canFlush(); }
  StreamWait waitStream(int fd, std::chrono::milliseconds timeout) override {
    return inner_.waitStream(fd, timeout);
  }
  [[nodiscard]] int status() const { return status_; }

 private:
  ResponseWriter& inner_;
  bool wrote_ = false;
  // Stays 200 when the handler writes nothing at all.
  int status_ = 200;
};

}  // namespace

bool isSlugChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// "/api/my-proj/tasks/" gives key "my-proj" and endpoint "tasks"; "/api/p/tasks/x" fails because
// "tasks/x" is not in the list, and so does an empty or non-slug key. key and endpoint are set
// only on success.
bool matchAPIPath(std::string_view path, std::string& key, std::string& endpoint) {
  if (!path.starts_with("/api/")) return false;
  path.remove_prefix(5);
  if (path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  auto k = path.substr(0, slash);
  auto e = path.substr(slash + 1);
  for (char c : k) {
    if (!isSlugChar(c)) return false;
  }
  for (auto known : kEndpoints) {
    if (e == known) {
      key = std::string(k);
      endpoint = std::string(e);
      return true;
    }
  }
  return false;
}

// "/p/" gives "p"; "/" fails as empty and "/a/b" fails because "/" is not a slug character.
bool matchBoardPath(std::string_view path, std::string& key) {
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return false;
  for (char c : path) {
    if (!isSlugChar(c)) return false;
  }
  key = std::string(path);
  return true;
}

// Falls back to an empty slug and the rest of the path: "/api/register" gives {"", "register"}.
std::pair<std::string, std::string> apiSlugAndEndpoint(std::string_view path) {
  std::string key, endpoint;
  if (matchAPIPath(path, key, endpoint)) return {key, endpoint};
  if (path.starts_with("/api/")) path.remove_prefix(5);
  if (path.ends_with('/')) path.remove_suffix(1);
  return {"", std::string(path)};
}

namespace {

// The port of a loopback authority ("127.0.0.1", "localhost" or "[::1]",
// optionally ":" and digits): "" without one; nothing for another host.
std::optional<std::string_view> loopbackPort(std::string_view authority) {
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!authority.starts_with(name)) continue;
    std::string_view rest = authority.substr(name.size());
    if (rest.empty()) return rest;
    if (rest.size() > 1 && rest.front() == ':' && allDigits(rest.substr(1))) return rest.substr(1);
  }
  return std::nullopt;
}

// Compares decimal text, so "07079" does not match 7079; a port of 0 or less never matches.
bool isPort(std::string_view digits, int port) {
  return port > 0 && digits.size() <= 5 && std::to_string(port) == digits;
}

}  // namespace

// Lower-cased first, so "LOCALHOST:7079" passes; an empty Host matches no loopback name and is
// refused.
bool hostAllowed(std::string_view host, int port) {
  const std::string lower = toLowerAscii(host);
  auto asked = loopbackPort(lower);
  // Without a port only a program writes it: a browser names every port
  // but 80, and the daemon never listens there.
  return asked && (asked->empty() || isPort(*asked, port));
}

bool isOwnOrigin(std::string_view origin, int port) {
  if (!origin.starts_with("http://")) return false;
  const std::string lower = toLowerAscii(origin.substr(7));
  auto asked = loopbackPort(lower);
  // An origin without a port is one on port 80: another site.
  return asked && isPort(*asked, port);
}

namespace {

// Another site: an Origin that is not ours, or Sec-Fetch-Site saying cross-site or same-site. A
// page on another loopback port is same-site, not same-origin, so it is caught too.
bool fromAnotherSite(const Request& r) {
  if (r.headers.has("Origin") && !isOwnOrigin(r.headers.get("Origin"), r.localPort)) return true;
  std::string site = toLowerAscii(r.headers.get("Sec-Fetch-Site"));
  return site == "cross-site" || site == "same-site";
}

// Any page, our own board included.
bool fromBrowser(const Request& r) {
  return r.headers.has("Origin") || r.headers.has("Sec-Fetch-Site") ||
         r.headers.has("Sec-Fetch-Mode") || r.headers.has("Sec-Fetch-Dest");
}

// What only orvane's own programs may ask, never a web page, whatever its
// origin: leasing and acknowledging queued clicks (the router), and
// rewiring projects (start, dispatch), which could point the router at any
// pane. The refusal's reason, or none for other paths.
std::optional<std::string_view> programOnly(std::string_view path) {
  // Register and unregister are matched as exact paths, since they carry no slug for matchAPIPath.
  if (path == "/api/register") return "registering a project is for orvane's commands only";
  if (path == "/api/unregister") return "unregistering a project is for orvane's commands only";
  std::string key, endpoint;
  if (!matchAPIPath(path, key, endpoint)) return std::nullopt;
  if (endpoint == "actions" || endpoint == "ack") return "the action queue is for the router only";
  if (endpoint == "claim-list") return "claiming a list is for orvane's commands only";
  return std::nullopt;
}

}  // namespace

// One RefusalLog is shared by every request through this guard, so refusals are counted across
// connections. The frame headers are set before any check, so refusals carry them as well.
Handler applyLocalGuard(Logger logger, Handler next) {
  auto refusals = std::make_shared<RefusalLog>();
  return [logger = std::move(logger), refusals, next = std::move(next)](ResponseWriter& w,
                                                                        Request& r) {
    // No page of another site may show ours in a frame and turn the
    // developer's clicks into its own.
    w.header().set("X-Frame-Options", "DENY");
    w.header().set("Content-Security-Policy", "frame-ancestors 'none'");
    // Passes the reason and origin together as the refusal's key, logs the request's method, path,
    // Host and Origin, and answers 403 with the reason.
    auto refuse = [&](std::string_view why) {
      const std::string origin = r.headers.get("Origin");
      refusals->write(logger, fmt::format("{} {}", why, origin),
                      "method={} path={} host={} origin={} status=403 reason={}", r.method, r.path,
                      quote(r.headers.get("Host")), quote(origin), why);
      writeTextError(w, 403, fmt::format("403 forbidden: {}", why));
    };
    // The Host check comes first and covers every method and path, preflights included.
    if (!hostAllowed(r.headers.get("Host"), r.localPort)) {
      return refuse("unexpected Host header");
    }
    // A preflight learns nothing: it gets no CORS headers unless the origin is ours.
    if (r.method != "OPTIONS" && (r.path.starts_with("/api/") || r.method == "POST") &&
        fromAnotherSite(r)) {
      return refuse("cross-origin request refused");
    }
    // A program-only path is refused when any browser header is present, even when the origin is
    // ours.
    if (auto why = programOnly(r.path); why && fromBrowser(r)) return refuse(*why);
    next(w, r);
  };
}

// Adds CORS headers only for our own origin. Every OPTIONS request is answered 204 here and never
// reaches next, whatever its origin.
Handler applyCORS(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string origin = r.headers.get("Origin");
    if (!origin.empty() && isOwnOrigin(origin, r.localPort)) {
      w.header().set("Access-Control-Allow-Origin", origin);
      w.header().set("Vary", "Origin");
      w.header().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      w.header().set("Access-Control-Allow-Headers", "Content-Type");
    }
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    next(w, r);
  };
}

// No answer for anything but a non-empty POST with a JSON body (a missing Content-Type counts as
// JSON) of at most 4096 bytes that parses to an object. An empty string means the object has no
// string taskId. "application/json; charset=utf-8" is cut at ";" and trimmed to its media type.
std::optional<std::string> sniffTaskID(const Request& r) {
  if (r.method != "POST" || r.body.empty()) return std::nullopt;
  std::string type = r.headers.get("Content-Type");
  if (!type.empty()) {
    auto media = trimSpace(std::string_view(type).substr(0, type.find(';')));
    if (toLowerAscii(media) != "application/json") return std::nullopt;
  }
  if (r.body.size() > 4096) return std::nullopt;
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("taskId");
  if (it == doc.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

Handler applyRequestLog(Logger logger, Handler next) {
  return [logger = std::move(logger), next = std::move(next)](ResponseWriter& w, Request& r) {
    // Paths that are not logged skip the sniffing, timing and recorder altogether.
    if (!shouldLogRequest(r.path)) return next(w, r);
    auto sniffed = sniffTaskID(r);
    // Timing starts before the handler runs, so the logged ms covers the whole handler, a held
    // long poll included.
    auto start = std::chrono::steady_clock::now();
    StatusRecorder rec(w);
    next(rec, r);
    auto [slug, endpoint] = apiSlugAndEndpoint(r.path);
    std::string task;
    // A sniffed value, even an empty one, wins; otherwise the taskId query parameter is used, then
    // id.
    if (sniffed) {
      task = *sniffed;
    } else if (task = r.queryValue("taskId"); task.empty()) {
      task = r.queryValue("id");
    }
    // Successful polls are dropped, so a router's repeated polls do not fill the log; failed ones
    // are still logged.
    if (isPollEndpoint(r.path) && rec.status() == 200) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    dbg::info(logger, "server", "request",
              "method={} path={} slug={} endpoint={} task={} status={} ms={}", r.method, r.path,
              slug, endpoint, task, rec.status(), ms);
  };
}

}  // namespace orvane::server
