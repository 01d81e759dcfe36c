#include "daemon/control.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace orvane::daemon {

const Error ErrDaemonRunning("daemon already running");
const Error ErrNoDaemon("no daemon listening at socket");

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kExchangeLimit{2};

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(Error::fromErrno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// A non-blocking connect to the Unix socket, given up at the deadline; the
// error is the errno of the failure.
std::expected<UniqueFd, int> dialUnix(const std::string& path, Clock::time_point deadline) {
  if (!unixAddress(path)) return std::unexpected(ENAMETOOLONG);
  sockaddr_un addr = *unixAddress(path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN) return std::unexpected(errno);
  pollfd p{fd.get(), POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, msLeft(deadline));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::unexpected(ETIMEDOUT);
  int soErr = 0;
  socklen_t len = sizeof soErr;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr != 0) return std::unexpected(soErr);
  return fd;
}

Result<UniqueFd> listenUnix(const std::string& path, int& err) {
  auto addr = unixAddress(path);
  if (!addr) {
    err = ENAMETOOLONG;
    return fail(addr.error());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    err = errno;
    return fail(Error::fromErrno(err));
  }
  // The socket is the user's own: nobody else may ask the daemon to stop.
  ::chmod(path.c_str(), 0600);
  return fd;
}

// Writes all of `data` before the deadline.
bool writeAll(int fd, std::string_view data, Clock::time_point deadline, int& err) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      err = errno;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) {
      err = ETIMEDOUT;
      return false;
    }
  }
  return true;
}

// Reads up to the first newline (or the end) before the deadline.
std::string readLine(int fd, Clock::time_point deadline, bool& failed) {
  std::string line;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      return line;
    }
    ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      failed = got < 0;
      return line;
    }
    line.append(buf, static_cast<size_t>(got));
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
}

std::string cleanJsonError(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

std::string socketPath(const std::string& dir, int port) {
  return fmt::format("{}/daemon-{}.sock", dir, port);
}

bool socketAccepts(const std::string& path, std::chrono::milliseconds limit) {
  return dialUnix(path, Clock::now() + limit).has_value();
}

Result<UniqueFd> acquireSocket(const std::string& path) {
  int err = 0;
  auto fd = listenUnix(path, err);
  if (fd) return fd;
  if (err != EADDRINUSE) return fail(fd.error().wrap("listen " + path));
  if (socketAccepts(path, std::chrono::milliseconds(200))) return fail(ErrDaemonRunning);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::fromErrno(errno).wrap("remove stale socket " + path));
  }
  auto again = listenUnix(path, err);
  if (!again) return fail(again.error().wrap("rebind " + path + " after stale removal"));
  return again;
}

ControlServer::ControlServer(UniqueFd listener, std::function<void()> shutdown, Logger logf)
    : listener_(std::move(listener)),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      shutdown_(std::move(shutdown)),
      logf_(std::move(logf)) {
  thread_ = std::thread([this] { acceptLoop(); });
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  std::call_once(stopOnce_, [&] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_.get(), &one, sizeof one);
    thread_.join();
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return active_ == 0; });
  });
}

void ControlServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    std::thread([this, c] {
      serve(UniqueFd(c));
      std::lock_guard lock(mu_);
      if (--active_ == 0) done_.notify_all();
    }).detach();
  }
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
      reply = {{"ok", false}, {"error", "invalid request: " + cleanJsonError(e.what())}};
    }
    return {encode(reply), stop};
  } catch (const std::exception&) {
    return {"{\"ok\":false,\"error\":\"invalid request\"}\n", false};
  }
}

void ControlServer::serve(UniqueFd conn) {
  auto deadline = Clock::now() + kExchangeLimit;
  bool failed = false;
  std::string line = readLine(conn.get(), deadline, failed);
  if (failed && line.empty()) return;
  auto [reply, stop] = answerControlLine(line);
  int err = 0;
  writeAll(conn.get(), reply, deadline, err);
  if (stop) {
    if (logf_) logf_("daemon control: shutdown requested");
    shutdown_();
  }
}

Result<> sendShutdown(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto conn = dialUnix(path, deadline);
  if (!conn) {
    int e = conn.error();
    if (e == ECONNREFUSED || e == ENOENT || e == ENOTSOCK) return fail(ErrNoDaemon);
    return fail(Error::fromErrno(e).wrap("dial unix " + path));
  }
  int err = 0;
  if (!writeAll(conn->get(), "{\"op\":\"shutdown\"}\n", deadline, err)) {
    return fail(Error::fromErrno(err).wrap("write shutdown"));
  }
  bool failed = false;
  std::string line = readLine(conn->get(), deadline, failed);
  if (trimSpace(line).empty()) {
    if (failed) return fail(Error("i/o timeout").wrap("read shutdown reply"));
    return {};  // the daemon closed without a word: it is stopping
  }
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(std::string(trimSpace(line)));
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(cleanJsonError(e.what())).wrap("read shutdown reply"));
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
