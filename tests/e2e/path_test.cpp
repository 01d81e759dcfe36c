// `orvane path port` and `orvane path url` through the built binary, copied
// into a directory of its own so that its source stamp is known exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "test_e2e.h"

namespace orvane::testing {
namespace {

// A listener on an ephemeral port of 127.0.0.1, standing in for a daemon.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_.get(), 8) != 0) {
      fd_.reset();
      return;
    }
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  [[nodiscard]] bool ok() const { return static_cast<bool>(fd_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

bool listening(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

class Path : public ::testing::Test {
 protected:
  Path() {
    sh("mkdir -p " + install.file("bin") + " && cp " + std::string(ORVANE_BIN) + " " + bin);
  }

  CliRun run(const std::vector<std::string>& args, const std::string& cwd,
             std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = proc::environWithout(
        {"HOME", "ORVANE_HOME", "GIT_DIR", "GIT_WORK_TREE", "ORVANE_STAMP_SALT"});
    env.push_back("HOME=" + home.path());
    env.push_back("ORVANE_HOME=" + home.path());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    auto r = proc::run(argv, {.cwd = cwd, .env = env, .timeout = std::chrono::seconds(60)});
    if (!r) return {"", r.error().message(), -1};
    return {r->out, r->err, r->exitCode};
  }

  TempDir install;  // holds bin/orvane: no git, no package.json
  std::string bin = install.file("bin/orvane");
  TempDir home;
};

TEST_F(Path, PortFollowsTheSourceStampAndSalt) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> beside;  // files next to the binary
    std::string salt;                           // empty: unset
    std::string port;
  };
  const Case cases[] = {
      {"plain install", {}, "", "7079\n"},
      {"salted", {}, "ORVANE_STAMP_SALT=a", "7074\n"},
      {"salted beyond ascii", {}, "ORVANE_STAMP_SALT=\xC3\xA9", "7066\n"},
      {"entry file time", {{"cli.js", ""}}, "", "7077\n"},
      {"dev layout", {{"cli.js", ""}, {"server-daemon.ts", ""}}, "", "7061\n"},
      {"package version", {{"../package.json", R"({"version":"9.9.9"})"}}, "", "7068\n"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, content] : c.beside) {
      std::string path = install.write("bin/" + name, content);
      timespec t[2] = {{1700000000, 123000000}, {1700000000, 123000000}};
      ::utimensat(AT_FDCWD, path.c_str(), t, 0);
    }
    std::vector<std::string> env;
    if (!c.salt.empty()) env.push_back(c.salt);
    auto r = run({"path", "port"}, home.path(), env);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.port) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    for (const auto& [name, content] : c.beside) sh("rm -f " + install.file("bin/" + name));
  }
}

TEST_F(Path, PortFallsBackToAnotherLiveDaemon) {
  const std::vector<std::string> salt{"ORVANE_STAMP_SALT=e2e"};  // derives 7067
  Listener other;
  ASSERT_TRUE(other.ok());
  home.write(".orvane/daemon-" + std::to_string(other.port()) + ".sock", "");
  home.write(".orvane/daemon-1.sock", "");  // nothing listens there
  if (listening(7067)) GTEST_SKIP() << "something already listens on port 7067";
  // This build's daemon is not running: another live one is used. (That its
  // own port wins when it answers is checked in the unit tests; binding a
  // fixed port here could disturb a real daemon.)
  EXPECT_EQ(run({"path", "port"}, home.path(), salt).out, std::to_string(other.port()) + "\n");
}

TEST_F(Path, UrlNamesThePortAndTheProjectSlug) {
  TempDir root;
  sh("mkdir -p '" + root.file("app/src") + "' '" + root.file("my app") + "'");
  initRepo(root.file("app"));
  initRepo(root.file("my app"));
  struct Case {
    std::string cwd;
    std::string out;
  };
  const Case cases[] = {
      {root.file("app"), "http://127.0.0.1:7079/app/\n"},
      {root.file("app/src"), "http://127.0.0.1:7079/app/\n"},
      // A slug must reach the daemon unchanged: unsafe characters become "-".
      {root.file("my app"), "http://127.0.0.1:7079/my-app/\n"},
  };
  for (const auto& c : cases) {
    auto r = run({"path", "url"}, c.cwd);
    EXPECT_EQ(r.status, 0) << c.cwd << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.cwd;
  }
}

TEST_F(Path, UrlFailsWithoutAProjectOrAWorkingDirectory) {
  TempDir plain;
  auto r = run({"path", "url"}, plain.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err.rfind("git rev-parse --show-toplevel: exit status 128: fatal: not a git repository", 0),
      0u)
      << r.err;

  // A working directory removed under the command's feet.
  std::string gone = plain.file("gone");
  auto s = sh("mkdir " + gone + " && cd " + gone + " && rmdir " + gone + " && HOME=" + home.path() +
                  " ORVANE_HOME=" + home.path() + " " + bin + " path url",
              "", false);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, "resolve cwd: no such file or directory\n");
}

}  // namespace
}  // namespace orvane::testing
