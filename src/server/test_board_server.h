// For tests only: a response writer that records a reply in memory, a
// project fixture (a git repository with a backlog and a Project), the board
// server listening on an ephemeral 127.0.0.1 port, and a raw socket client
// that reads event streams frame by frame.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/deadline.h"
#include "base/fd.h"
#include "base/files.h"
#include "core/project.h"
#include "core/test_doubles.h"
#include "server/http_server.h"
#include "server/server.h"
#include "support/test_support.h"

namespace orvane::server::testing {

using orvane::testing::TempDir;

class Recorder final : public ResponseWriter {
 public:
  Headers headers;
  int status = 0;
  std::string body;
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  bool write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return true;
  }
  bool flush() override { return true; }
  [[nodiscard]] bool canFlush() const override { return false; }
  StreamWait waitStream(int, std::chrono::milliseconds) override { return StreamWait::ClientGone; }
};

inline Request makeRequest(std::string method, std::string target, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  r.rawPath = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  percentDecode(r.rawPath, r.path);
  r.body = std::move(body);
  r.headers.set("Host", "127.0.0.1:7079");
  r.localPort = 7079;
  return r;
}

// One request through the server's whole handler chain: status and body.
inline std::pair<int, std::string> call(Server& s, const std::string& method,
                                        const std::string& target, std::string body = {}) {
  Recorder w;
  Request r = makeRequest(method, target, std::move(body));
  s.handler()(w, r);
  return {w.status, w.body};
}

// What a request through the whole handler chain gave.
struct Routed {
  int status;
  std::string body;
  std::string contentType;
};

inline Routed route(Server& s, const std::string& method, const std::string& target,
                    const std::string& body = {}, const std::string& origin = {}) {
  auto handler = s.handler();
  Recorder w;
  Request r = makeRequest(method, target, body);
  if (!origin.empty()) r.headers.set("Origin", origin);
  handler(w, r);
  return {w.status, w.body, w.headers.get("Content-Type")};
}

inline std::unique_ptr<Server> newServer(const FileTree* board = nullptr) {
  ServerDeps deps;
  deps.boardFS = board;
  return std::move(*Server::create(std::move(deps)));
}

// A server whose log lines the test reads (written from request threads).
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
};
inline std::unique_ptr<Server> newLoggingServer(LogLines& log) {
  ServerDeps deps;
  deps.logger = [&log](std::string_view l) {
    std::lock_guard lock(log.mu);
    log.lines.emplace_back(l);
  };
  return std::move(*Server::create(std::move(deps)));
}

// The server's handler called in memory, as the HTTP layer calls it.
struct Api {
  std::unique_ptr<Server> s;
  Handler h;
  explicit Api(ServerDeps deps = {})
      : s(std::move(*Server::create(std::move(deps)))), h(s->handler()) {}
  std::pair<int, std::string> call(const std::string& method, const std::string& target,
                                   const std::string& body = {}, bool incomplete = false) {
    Recorder w;
    Request r = makeRequest(method, target, body);
    r.bodyIncomplete = incomplete;
    h(w, r);
    return {w.status, w.body};
  }
};

inline const char* kBacklog = R"(---
runner: tmux
agents:
  - id: fake
    label: Fake
    command: echo {promptFile}
---
### Backend <!-- id:l1aaaa -->
- [ ] Fix login <!-- id:aa1111 -->
  > Users are logged out.
- [?] Add greeting <!-- id:bb2222 agent:fake branch:task/bb2222-add-greeting -->
### Empty <!-- id:l2bbbb -->
)";

// A git repository holding a backlog, with ORVANE_HOME pointed at a
// temporary home for as long as the fixture lives.
struct ProjectFixture {
  TempDir root, home;
  std::string repo;
  explicit ProjectFixture(const std::string& backlog = kBacklog, const std::string& name = "proj") {
    setenv("ORVANE_HOME", home.path().c_str(), 1);
    repo = root.path() + "/" + name;
    root.write(name + "/TODO.md", backlog);
    orvane::testing::initRepo(repo);
    // The task in review was really dispatched: it has its branch.
    orvane::testing::sh("git branch task/bb2222-add-greeting", repo);
  }
  ~ProjectFixture() { unsetenv("ORVANE_HOME"); }
  std::shared_ptr<core::Project> core() const {
    core::Deps deps{.cwd = repo, .mainRepo = repo, .workDir = repo, .projectName = "proj"};
    deps.home = home.path();
    deps.ui = std::make_unique<core::fakes::RecordingUI>();
    deps.runner = std::make_unique<core::fakes::FakeRunner>();
    return std::make_shared<core::Project>(std::move(deps));
  }
  ProjectScope scope(std::string slug = "", core::OrchestratorHost orch = {}) const {
    return {.slug = std::move(slug),
            .cwd = repo,
            .mainRepo = repo,
            .core = core(),
            .orchestrator = std::move(orch)};
  }
  void writeBacklog(const std::string& text) const {
    root.write(files::baseName(repo) + "/TODO.md", text);
  }
};

// The board server behind a real HTTP server on 127.0.0.1.
struct LiveServer {
  std::unique_ptr<Server> board;
  std::unique_ptr<HttpServer> http;
  std::jthread thread;
  int port = 0;
  explicit LiveServer(ServerDeps deps = {}, HttpServerOptions options = {}) {
    board = std::move(*Server::create(std::move(deps)));
    http = std::make_unique<HttpServer>(board->handler(), options);
    auto fd = listenLoopback(0);
    port = localPort(fd->get());
    thread =
        std::jthread([this, fd = std::move(*fd)]() mutable { (void)http->serve(std::move(fd)); });
  }
  ~LiveServer() {
    board->close();
    http->shutdown(std::chrono::seconds(2));
    thread.join();
    http.reset();
  }
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  }
};

// A plain TCP client that sends raw bytes and reads with deadlines.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  [[nodiscard]] bool connected() const { return connected_; }
  bool send(std::string_view data) {
    return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(data.size());
  }
  bool get(const std::string& path, const std::string& extraHeaders = "") {
    return send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", path, extraHeaders));
  }
  // Reads until `needle` has arrived (counting from `from`) or the time is up.
  bool readUntil(std::string_view needle, std::chrono::milliseconds limit, size_t from = 0) {
    auto deadline = deadline::after(limit);
    while (received_.find(needle, from) == std::string::npos) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (deadline::pollUntil({&p, 1}, deadline) <= 0) return false;
      char buf[8192];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return received_.find(needle, from) != std::string::npos;
      }
      received_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the server closes the connection within `limit`.
  bool closedWithin(std::chrono::milliseconds limit) {
    readUntil(std::string_view("\x01\x02never"), limit);
    return closed_;
  }
  [[nodiscard]] const std::string& received() const { return received_; }
  void close() { fd_.reset(); }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

// Waits for `cond` up to `limit`, polling every 10 ms.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace orvane::server::testing
