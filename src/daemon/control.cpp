#include "daemon/control.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/deadline.h"
#include "base/strings.h"
#include "net/json.h"

namespace orvane::daemon {

const Error ErrDaemonRunning("daemon already running");
const Error ErrNoDaemon("no daemon listening at socket");

namespace {

using deadline::Clock;
constexpr std::chrono::seconds kExchangeLimit{2};
constexpr size_t kMaxConnections = 32;

// What a read or write that ran out of time reports.
Error timedOut() { return Error("i/o timeout"); }

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(Error::fromErrno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// A non-blocking connect to the Unix socket, given up at the deadline. The
// error carries the errno of the failure (ETIMEDOUT at the deadline).
Result<UniqueFd> dialUnix(const std::string& path, Clock::time_point deadline) {
  auto addr = unixAddress(path);
  if (!addr) return fail(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(errors::lastErrno());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN) return fail(errors::lastErrno());
  pollfd p{fd.get(), POLLOUT, 0};
  if (deadline::pollUntil({&p, 1}, deadline) <= 0) return fail(Error::fromErrno(ETIMEDOUT));
  int soErr = 0;
  socklen_t len = sizeof soErr;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr != 0) return fail(Error::fromErrno(soErr));
  return fd;
}

// The error carries the errno of the failure (EADDRINUSE: the path exists).
Result<UniqueFd> listenUnix(const std::string& path) {
  auto addr = unixAddress(path);
  if (!addr) return fail(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return fail(errors::lastErrno());
  }
  // The socket is the user's own: nobody else may ask the daemon to stop.
  ::chmod(path.c_str(), 0600);
  return fd;
}

// Writes all of `data` before the deadline.
Result<> writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(errors::lastErrno());
    pollfd p{fd, POLLOUT, 0};
    if (deadline::pollUntil({&p, 1}, deadline) <= 0) return fail(Error::fromErrno(ETIMEDOUT));
  }
  return {};
}

// A line longer than this is not read on: one request is a few bytes.
constexpr size_t kMaxLine = 64u << 10;
const Error ErrLineTooLong(fmt::format("request line too long (over {} bytes)", kMaxLine));

// Reads up to the first newline, the peer's close or the deadline, and
// returns what arrived; an error only when nothing did and the peer neither
// closed nor answered in time, or when the line runs past kMaxLine.
Result<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string line;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (int n = deadline::pollUntil({&p, 1}, deadline); n <= 0) {
      if (!line.empty()) return line;
      return fail(n == 0 ? timedOut() : errors::lastErrno());
    }
    ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      if (!line.empty()) return line;
      return fail(errors::lastErrno());
    }
    if (got == 0) return line;
    line.append(buf, static_cast<size_t>(got));
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > kMaxLine) return fail(ErrLineTooLong);
  }
}

}  // namespace

std::string socketPath(const std::string& dir, int port) {
  return fmt::format("{}/daemon-{}.sock", dir, port);
}

bool socketAccepts(const std::string& path, std::chrono::milliseconds limit) {
  return dialUnix(path, deadline::after(limit)).has_value();
}

Result<UniqueFd> acquireSocket(const std::string& path) {
  auto fd = listenUnix(path);
  if (fd) return fd;
  if (errors::errnoOf(fd.error()) != EADDRINUSE) return fail(fd.error().wrap("listen " + path));
  if (socketAccepts(path, std::chrono::milliseconds(200))) return fail(ErrDaemonRunning);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(errors::lastErrno().wrap("remove stale socket " + path));
  }
  auto again = listenUnix(path);
  if (!again) return fail(again.error().wrap("rebind " + path + " after stale removal"));
  return again;
}

ControlServer::ControlServer(UniqueFd listener, std::function<void()> shutdown, Logger logf)
    : shutdown_(std::move(shutdown)),
      logf_(std::move(logf)),
      // Only the user's own processes can connect, and each exchange ends
      // within 2 s: a few at a time is plenty.
      loop_([this](UniqueFd conn, const Trigger&) { serve(std::move(conn)); },
            AcceptLoop::Options{.maxConnections = kMaxConnections}),
      thread_([this, listener = std::move(listener)]() mutable {
        if (auto served = loop_.run(std::move(listener)); !served && logf_) {
          logf_("daemon control: " + served.error().message());
        }
      }) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  std::call_once(stopOnce_, [&] {
    loop_.stop();
    thread_.join();
    // Each exchange ends within its own limit.
    loop_.waitIdle(2 * kExchangeLimit);
  });
}

ControlAnswer answerControlLine(std::string_view line) {
  // Bytes that are not UTF-8 end up in the decoder's message and in the
  // op; they are replaced, never thrown over.
  auto encode = [](const nlohmann::json& reply) {
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  };
  try {
    nlohmann::json reply;
    bool stop = false;
    try {
      auto req = nlohmann::json::parse(trimSpace(line));
      std::string op = req.is_object() && req.contains("op") && req["op"].is_string()
                           ? req["op"].get<std::string>()
                           : "";
      if (op == "shutdown") {
        reply = {{"ok", true}};
        stop = true;
      } else {
        reply = {{"ok", false}, {"error", fmt::format("unknown op {}", quote(op))}};
      }
    } catch (const nlohmann::json::exception& e) {
      reply = {{"ok", false}, {"error", "invalid request: " + net::jsonErrorText(e)}};
    }
    return {encode(reply), stop};
  } catch (const std::exception&) {
    return {"{\"ok\":false,\"error\":\"invalid request\"}\n", false};
  }
}

void ControlServer::serve(UniqueFd conn) {
  auto deadline = deadline::after(kExchangeLimit);
  auto line = readLine(conn.get(), deadline);
  if (!line && errors::is(line.error(), ErrLineTooLong)) {
    dbg::warn(logf_, "daemon", "control", "action=refuse reason={}",
              quote(ErrLineTooLong.message()));
    const std::string reply =
        nlohmann::json{{"ok", false}, {"error", ErrLineTooLong.message()}}.dump() + "\n";
    (void)writeAll(conn.get(), reply, deadline);
    return;
  }
  if (!line) return;
  auto [reply, stop] = answerControlLine(*line);
  (void)writeAll(conn.get(), reply, deadline);
  if (stop) {
    if (logf_) logf_("daemon control: shutdown requested");
    shutdown_();
  }
}

Result<> sendShutdown(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = deadline::after(timeout);
  auto conn = dialUnix(path, deadline);
  if (!conn) {
    int e = errors::errnoOf(conn.error());
    if (e == ECONNREFUSED || e == ENOENT || e == ENOTSOCK) return fail(ErrNoDaemon);
    return fail(conn.error().wrap("dial unix " + path));
  }
  if (auto sent = writeAll(conn->get(), "{\"op\":\"shutdown\"}\n", deadline); !sent) {
    return fail(sent.error().wrap("write shutdown"));
  }
  auto line = readLine(conn->get(), deadline);
  if (!line) return fail(line.error().wrap("read shutdown reply"));
  // The daemon closed without a word: it is stopping.
  if (trimSpace(*line).empty()) return {};
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(std::string(trimSpace(*line)));
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(net::jsonErrorText(e)).wrap("read shutdown reply"));
  }
  if (!reply.is_object()) return {};
  auto ok = reply.find("ok");
  if (ok != reply.end() && ok->is_boolean() && !ok->get<bool>()) {
    auto error = reply.find("error");
    std::string msg = error != reply.end() && error->is_string() ? error->get<std::string>() : "";
    if (!msg.empty()) return fail("daemon rejected shutdown: " + msg);
  }
  return {};
}

}  // namespace orvane::daemon
