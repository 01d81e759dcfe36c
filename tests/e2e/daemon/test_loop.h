// A whole installation in a temporary tree, for tests that run real
// daemons: a home with a machine configuration, a git project whose backlog
// uses tmux and the fake agent, a private tmux server, and a daemon port of
// its own (chosen through ORVANE_STAMP_SALT). Everything the test started is
// stopped in TearDown.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "net/http_client.h"
#include "support/test_loopback.h"
#include "test_e2e.h"
#include "test_ports.h"

namespace orvane::testing {

// Sends `request` on `fd` and reads until the server closes or `limit`.
inline std::string exchangeOn(int fd, const std::string& request,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// An event stream read over a plain socket.
class RawStream {
 public:
  RawStream(int port, const std::string& path) {
    fd_ = connectLoopback(port);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~RawStream() { ::close(fd_); }
  bool waitFor(std::string_view needle,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got_.find(needle) != std::string::npos;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

class LoopProject : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = root.path() + "/shop";
    sh("mkdir -p " + repo);
    initRepo(repo);
    root.write("shop/TODO.md", std::string("---\nrunner: tmux\nagents:\n  - id: fake\n") +
                                   "    label: Fake Agent\n    command: " + FIXTURES_DIR +
                                   "/fake-agent {promptFile}\n---\n"
                                   "### Backend <!-- id:l1st01 -->\n"
                                   "- [ ] Add greeting file <!-- id:a1b2c3 -->\n"
                                   "  > Write a greeting.\n"
                                   "- [ ] Second task <!-- id:d4e5f6 -->\n");
    sh("git add TODO.md && git commit -qm backlog", repo);
    home.write(".orvane/config.yaml", "runner: tmux\nskills_installed: []\nversion: 0.9.12\n");
    pickPort();
    env = {"ORVANE_STAMP_SALT=" + salt, "TMUX_TMPDIR=" + sockets.path()};
  }

  void TearDown() override {
    // From the home folder: a test may have deleted the repository, and a
    // stop that cannot start would leave the daemon running after the test.
    runOrvane({"stop"}, home.path(), home.path(), env, program());
    // A pid file holds "<pid> <start time> <port>": only the pid is signalled.
    sh("for f in " + home.path() +
       "/.orvane/router-*.pid; do [ -f \"$f\" ] && read -r p _ < \"$f\" && kill \"$p\" "
       "2>/dev/null; done; true");
    sh(asUser + "env TMUX_TMPDIR=" + sockets.path() + " tmux kill-server 2>/dev/null || true");
  }

  // From here on the installation belongs to, and runs as, an unprivileged
  // user when the tests run as root (as in CI): some coding agents refuse to
  // run as root, and a developer never is. The daemon serves only its own
  // user, so the test's own calls to it are made as that user too.
  void runAsNormalUser() {
    if (::geteuid() != 0) return;
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr) << "no user nobody to run as";
    userIds = fmt::format("{}:{}", pw->pw_uid, pw->pw_gid);
    userArgv = {"setpriv",
                fmt::format("--reuid={}", pw->pw_uid),
                fmt::format("--regid={}", pw->pw_gid),
                "--clear-groups",
                "env",
                "HOME=" + home.path(),
                "USER=nobody",
                "LOGNAME=nobody",
                "SHELL=/bin/bash"};
    asUser.clear();
    for (const auto& a : userArgv) asUser += "'" + a + "' ";
    orvaneBin = reachable(ORVANE_BIN);
    giveToUser();
    // The port a daemon takes depends on its user.
    pickPort();
    env[0] = "ORVANE_STAMP_SALT=" + salt;
  }
  // Hands what the test wrote so far to the user it runs as.
  void giveToUser() {
    if (userIds.empty()) return;
    sh(fmt::format("chown -R {} '{}' '{}' '{}'", userIds, root.path(), home.path(),
                   sockets.path()));
  }
  // `path` as the user can reach it: itself, or a hard-linked copy when a
  // parent folder is closed to others (a checkout under /root).
  std::string reachable(const std::string& path) {
    if (asUser.empty() || sh(asUser + "test -r '" + path + "'", "", false).status == 0) {
      return path;
    }
    // Outside the folders handed to the user: a hard link shares its owner
    // with the original, which must stay as it is.
    const std::string copy = reach.path() + "/" + files::baseName(path);
    sh("chmod 755 '" + reach.path() + "' && { cp -al '" + path + "' '" + copy +
       "' 2>/dev/null || cp -a '" + path + "' '" + copy + "'; }");
    return copy;
  }

  // A salt whose derived port is free now, so the daemon's port is ours. Not
  // the port without a salt: commands of tests that start no daemon look
  // there, and must not find this test's project.
  void pickPort() {
    const auto program = this->program();
    // The same for every test of this process and user: asked once.
    static std::map<std::vector<std::string>, int> unsalted;
    auto [known, fresh] = unsalted.try_emplace(program, 0);
    if (fresh) {
      known->second =
          std::atoi(runOrvane({"path", "port"}, repo, home.path(), {}, program).out.c_str());
    }
    auto claimed = claimDaemonPort(
        [&](const std::string& salt) {
          return std::atoi(
              runOrvane({"path", "port"}, repo, home.path(), {"ORVANE_STAMP_SALT=" + salt}, program)
                  .out.c_str());
        },
        known->second);
    ASSERT_TRUE(claimed) << "no free daemon port";
    salt = claimed->salt;
    port = claimed->port;
    portLock = std::move(claimed->lock);
  }

  // The program as the test runs it: as the unprivileged user, if any.
  std::vector<std::string> program() const {
    auto argv = userArgv;
    argv.push_back(orvaneBin);
    return argv;
  }
  CliRun orvane(const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
    auto e = env;
    e.insert(e.end(), extra.begin(), extra.end());
    return runOrvane(args, repo, home.path(), e, program());
  }

  // `orvane <args>` in the project as a child of the test, as the test's
  // own user, with the installation's home and the test's environment, its
  // output appended to `outPath`. The caller ends it.
  pid_t spawnOrvane(const std::vector<std::string>& args, const std::string& outPath) {
    auto e =
        proc::environWithout({"HOME", "ORVANE_HOME", "TMUX", "ORVANE_STAMP_SALT", "TMUX_TMPDIR"});
    e.push_back("HOME=" + home.path());
    e.push_back("ORVANE_HOME=" + home.path());
    e.insert(e.end(), env.begin(), env.end());
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<std::string> argv{ORVANE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = proc::spawn(argv, {.cwd = repo, .env = e, .stdoutFd = out, .stderrFd = out});
    ::close(out);
    EXPECT_TRUE(pid) << pid.error().message();
    return pid ? *pid : -1;
  }
  // The project's router in the foreground, as `orvane watch`.
  pid_t spawnRouter(const std::string& outPath) {
    return spawnOrvane({"watch", "--cwd", repo, "--slug", "shop", "--port", std::to_string(port)},
                       outPath);
  }

  std::string tmuxEnv() const {
    return fmt::format(
        "env -u TMUX HOME='{}' ORVANE_HOME='{}' ORVANE_STAMP_SALT='{}' TMUX_TMPDIR='{}' "
        "ORVANE_BIN='{}' ",
        home.path(), home.path(), salt, sockets.path(), orvaneBin);
  }
  orvane::testing::Run tmux(const std::string& args, bool check = true) {
    return sh(asUser + tmuxEnv() + "tmux " + args, repo, check);
  }
  // Starts the chat pane (the fake chat) in its own tmux session.
  void startChat(const std::string& extraEnv = "") {
    sh(asUser + tmuxEnv() + extraEnv + " tmux new-session -d -s chat -x 200 -y 50 -c '" + repo +
           "' '" + FIXTURES_DIR + "/fake-chat'",
       repo);
    ASSERT_TRUE(eventually([&] {
      return chatScreen().find("fake chat: ready") != std::string::npos;
    })) << chatScreen();
  }
  void typeInChat(const std::string& text) {
    tmux("send-keys -t chat -l '" + text + "'");
    tmux("send-keys -t chat Enter");
  }
  std::string chatScreen() { return tmux("capture-pane -p -t chat -S -200", false).out; }

  struct Reply {
    int status = -1;
    std::string body;
  };
  Reply http(const std::string& method, const std::string& path, const std::string& body = "") {
    if (!asUser.empty()) return httpAsUser(method, path, body);
    auto r = net::httpRequest(method, fmt::format("http://127.0.0.1:{}{}", port, path), body,
                              body.empty() ? "" : "application/json", std::chrono::seconds(5));
    if (!r) return {-1, r.error().message()};
    return {r->status, r->body};
  }
  // curl, run as the user: the body is read from a file, the status follows it.
  Reply httpAsUser(const std::string& method, const std::string& path, const std::string& body) {
    const std::string data = root.write("request.json", body);
    giveToUser();
    auto r = sh(
        fmt::format(
            "{}curl -sS -m 5 -X {} -w '\\n%{{http_code}}' {} "
            "'http://127.0.0.1:{}{}'",
            asUser, method,
            body.empty() ? "" : "-H 'Content-Type: application/json' --data-binary @'" + data + "'",
            port, path),
        "", false);
    size_t nl = r.out.rfind('\n');
    if (r.status != 0 || nl == std::string::npos) return {-1, r.err};
    return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
  }
  std::string api(const std::string& endpoint) { return "/api/shop/" + endpoint; }

  std::string backlog() { return root.read("shop/TODO.md"); }
  std::string git(const std::string& args) { return sh(asUser + "git " + args, repo).out; }
  std::string sockPath() const {
    return fmt::format("{}/.orvane/daemon-{}.sock", home.path(), port);
  }
  // The pid recorded in the router's pid file ("" when there is none).
  std::string routerPid(const std::string& slug = "shop") {
    auto text = home.read(".orvane/router-" + slug + ".pid");
    return text.substr(0, text.find(' '));
  }
  // Signals a process this test started; never a group or everyone.
  static void signalPid(const std::string& pid, int sig) {
    int n = std::atoi(pid.c_str());
    ASSERT_GT(n, 1) << "no such process: '" << pid << "'";
    ::kill(n, sig);
  }

  template <class Fn>
  bool eventually(Fn check, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  TempDir root, home, sockets, reach;
  std::string repo, salt;
  int port = 0;
  UniqueFd portLock;  // no other test takes `port` while it is held
  std::vector<std::string> env;
  // How to run as the unprivileged user (empty: as ourselves), see runAsNormalUser.
  std::vector<std::string> userArgv;
  std::string asUser, userIds;
  std::string orvaneBin = ORVANE_BIN;
};

}  // namespace orvane::testing
