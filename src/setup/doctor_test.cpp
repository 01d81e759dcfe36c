#include "setup/doctor.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>

#include "base/fd.h"
#include "setup/test_streams.h"
#include "support/test_http_server.h"
#include "support/test_support.h"

namespace orvane::setup {
namespace {

using orvane::testing::closedPort;

using testing::MemOut;
using testing::RecordedRequest;
using testing::TempDir;
using testing::TestHttpServer;

// A daemon stand-in answering fixed replies by request target.
class FakeDaemon {
 public:
  // The handler looks up replies_ by exact request target, and any target without an entry gets a
  // 404 with body "{}". It can read replies_ safely only because replies_ is declared, and so
  // constructed, before server_.
  explicit FakeDaemon(std::map<std::string, std::string> replies)
      : replies_(std::move(replies)), server_([this](const RecordedRequest& r) {
          auto it = replies_.find(r.target);
          return it != replies_.end() ? it->second : TestHttpServer::reply(404, "{}");
        }) {}
  // The tests hand this port to DoctorEnv.port, so doctor's daemon requests reach this server.
  [[nodiscard]] int port() const { return server_.port(); }
  // The requests recorded so far, in arrival order; tests use them to check how many calls doctor
  // made and to which targets.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  // Must stay declared above server_: members are initialised in declaration order, and the
  // server's handler reads this map.
  std::map<std::string, std::string> replies_;
  TestHttpServer server_;
};

// A 200 reply carrying the given JSON, used for the orchestrator target.
std::string orchestrator(const std::string& json) { return TestHttpServer::reply(200, json); }

class Doctor : public ::testing::Test {
 protected:
  // Saves any existing ORVANE_HOME so the destructor can put it back before the variable is
  // redirected.
  Doctor() {
    // The backlog parse takes its lock under ORVANE_HOME.
    const char* old = std::getenv("ORVANE_HOME");
    if (old != nullptr) oldHome_ = old;
    ::setenv("ORVANE_HOME", home.path().c_str(), 1);
    home.write(".orvane/config.yaml",
               "version: 0.9.12\nrunner: tmux\nagents:\n  - id: claude\n    label: Claude\n"
               "    command: claude\n  - id: pi\n    label: Pi\n    command: pi\n");
    // A skill under .claude/skills is enough for the healthy run to report the skills as installed
    // in claude-code.
    home.write(".claude/skills/orvane-review/SKILL.md", "x");
    // One heading and two tasks, one of them checked; the healthy report says "2 tasks", so the
    // heading is not counted and a done task still is.
    repo.write("TODO.md",
               "---\nrunner: tmux\nagents:\n  - id: claude\n    command: claude\n---\n"
               "### Work <!-- id:aaaaaa -->\n- [ ] One <!-- id:bbbbbb -->\n"
               "- [x] Two <!-- id:cccccc -->\n");
  }

  std::string run(int port) {
    MemOut out;
    DoctorEnv env{.out = out.file(),
                  .lookPath = [this](const std::string& n) -> std::optional<std::string> {
                    if (std::find(path.begin(), path.end(), n) == path.end()) return std::nullopt;
                    return "/usr/bin/" + n;
                  },
                  .home = [this] { return homeResult; },
                  .mainRepo = [this] { return repoResult; },
                  .slug = [this] { return slugResult; },
                  .port = [port] { return port; },
                  .euid = [] { return uid_t{1000}; },
                  .timeout = std::chrono::milliseconds(2000)};
    runDoctor(env);
    return out.text();
  }

  // Puts ORVANE_HOME back, or unsets it when it was not set before, so one test's home does not
  // leak into the next.
  ~Doctor() override {
    if (oldHome_) {
      ::setenv("ORVANE_HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("ORVANE_HOME");
    }
  }

  std::optional<std::string> oldHome_;
  TempDir home, repo;
  // The names lookPath treats as installed; emptying the list makes every multiplexer and agent
  // command missing.
  std::vector<std::string> path{"tmux", "zellij", "claude", "pi"};
  // These read home and repo, which are declared above them and so already exist. Tests replace
  // them with fail(...) to make the matching lookup fail.
  Result<std::string> homeResult = home.path();
  Result<std::string> repoResult = repo.path();
  Result<std::string> slugResult = std::string("app");
};

// Every check passes: a 302 from the root still counts as running. The orchestrator line joins
// kind and handle with ":", and two queue entries give "2 pending". The daemon sees exactly three
// requests, with the actions request last.
TEST_F(Doctor, HealthySetupPassesEveryCheck) {
  FakeDaemon daemon(
      {{"/", TestHttpServer::reply(302, "")},
       {"/api/app/orchestrator", orchestrator(R"({"kind":"tmux","handle":"main:1.0","alive":true,)"
                                              R"("canDispatch":true})")},
       {"/api/app/actions", TestHttpServer::reply(200, R"([{"id":"1"},{"id":"2"}])")}});
  EXPECT_EQ(run(daemon.port()),
            "orvane 0.9.12\n\n"
            "✓ orvane 0.9.12\n"
            "✓ multiplexer: tmux (on PATH)\n"
            "✓ config: runner=tmux, agents=[claude, pi]\n"
            "✓ TODO.md: runner=tmux, 1 agents, 2 tasks\n"
            "✓ agent claude: claude (on PATH)\n"
            "✓ agent pi: pi (on PATH)\n"
            "✓ daemon: running on :" +
                std::to_string(daemon.port()) +
                "\n"
                "✓ orchestrator: tmux:main:1.0 (alive, canDispatch=true)\n"
                "✓ actions queue: 2 pending\n"
                "✓ skills: installed in [claude-code]\n"
                "\nAll checks passed. orvane is healthy.\n");
  auto seen = daemon.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[2].target, "/api/app/actions");
}

TEST_F(Doctor, DaemonDownSkipsItsChecksAndEverythingElseStillReports) {
  path = {};
  homeResult = fail("$HOME is not defined");
  // A port with no listener, so the daemon check fails.
  const int port = closedPort();
  EXPECT_EQ(run(port),
            "orvane 0.9.12\n\n"
            "✓ orvane 0.9.12\n"
            "✗ multiplexer: none found on PATH\n"
            "✗ config: $HOME is not defined\n"
            "✓ TODO.md: runner=tmux, 1 agents, 2 tasks\n"
            "✗ agent claude: \"claude\" not found on PATH\n"
            "✗ daemon: not running on :" +
                std::to_string(port) +
                "\n"
                "\n4 check(s) failed:\n"
                "  ✗ multiplexer\n"
                "    → install cmux, tmux, or zellij\n"
                "  ✗ config\n"
                "    → could not resolve home dir\n"
                "  ✗ agent claude: \"claude\" not found on PATH\n"
                "    → install claude or change the command of agent claude in TODO.md or "
                "~/.orvane/config.yaml\n"
                "  ✗ daemon — not running on :" +
                std::to_string(port) +
                "\n"
                "    → run `orvane start` from a chat session\n"
                "\nRun `orvane logs` for daemon diagnostics.\n");
}

// Only the orchestrator reply changes between cases. The actions reply is "not json" and still
// shows as "0 pending" and passing. An empty hint means the run must end with all checks passed.
TEST_F(Doctor, OrchestratorStates) {
  struct Case {
    const char* name;
    std::string reply;
    std::string line;
    std::string hint;  // empty: the check passes
  };
  // A 404 means the project is not registered. An empty kind drops the "kind:" prefix. alive=false
  // fails, even with canDispatch absent. Unparsable JSON reports the parser's message, and a
  // non-boolean "alive" reports a type error.
  const Case cases[] = {
      {"unregistered project", TestHttpServer::reply(404, R"({"ok":false})"),
       "✗ orchestrator: project \"app\" not registered\n", "run `/orvane-start` in a chat session"},
      {"empty kind shows the handle alone",
       orchestrator(R"({"kind":"","handle":"main:1.0","alive":true,"canDispatch":false})"),
       "✓ orchestrator: main:1.0 (alive, canDispatch=false)\n", ""},
      {"router gone", orchestrator(R"({"kind":"tmux","handle":"w","alive":false})"),
       "✗ orchestrator: tmux:w (not alive — router may have died)\n",
       "router not polling — run `/orvane-start` again"},
      {"garbage", orchestrator("<html>"),
       "✗ orchestrator: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'\n",
       "unexpected daemon response"},
      {"wrong type", orchestrator(R"({"alive":"yes"})"),
       "✗ orchestrator: \"alive\" is not a boolean\n", "unexpected daemon response"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon({{"/", TestHttpServer::reply(200, "")},
                       {"/api/app/orchestrator", c.reply},
                       {"/api/app/actions", TestHttpServer::reply(200, "not json")}});
    std::string out = run(daemon.port());
    // Searching for the orchestrator line directly followed by the actions line checks both their
    // order and that the queue check still runs after an orchestrator failure.
    EXPECT_NE(out.find(c.line + "✓ actions queue: 0 pending\n"), std::string::npos)
        << c.name << "\n"
        << out;
    if (c.hint.empty()) {
      EXPECT_NE(out.find("All checks passed."), std::string::npos) << c.name;
    } else {
      EXPECT_NE(out.find("  ✗ orchestrator\n    → " + c.hint + "\n"), std::string::npos)
          << c.name << "\n"
          << out;
    }
  }
}

TEST_F(Doctor, OutsideAGitRepository) {
  repoResult = fail("git rev-parse --git-common-dir: exit status 128: fatal: not a git repository");
  slugResult = fail("git rev-parse --show-toplevel: exit status 128: fatal: not a git repository");
  FakeDaemon daemon({{"/", TestHttpServer::reply(200, "")}});
  std::string out = run(daemon.port());
  EXPECT_NE(out.find("✗ TODO.md: git rev-parse --git-common-dir: exit status 128: fatal: not a "
                     "git repository\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("✗ orchestrator: git rev-parse --show-toplevel: exit status 128: fatal: not "
                     "a git repository\n✓ skills:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  ✗ TODO.md\n    → not in a git repo\n"
                     "  ✗ orchestrator\n    → could not compute project slug\n"),
            std::string::npos)
      << out;
  // Only the root request reaches the daemon: without a slug no project request is sent.
  EXPECT_EQ(daemon.requests().size(), 1u);
}

// The runner value is case-sensitive, so "Tmux" is rejected.
TEST_F(Doctor, BacklogProblems) {
  repo.write("TODO.md", "---\nrunner: Tmux\n---\n");
  std::string out = run(closedPort());
  EXPECT_NE(out.find("✗ TODO.md: runner: Tmux is not supported"), std::string::npos) << out;
  EXPECT_NE(out.find("  ✗ TODO.md\n    → fix frontmatter or task syntax\n"), std::string::npos);

  TempDir empty;
  repoResult = empty.path();
  out = run(closedPort());
  EXPECT_NE(out.find("✗ TODO.md: read " + empty.path() + "/TODO.md: "), std::string::npos) << out;
}

// With no configuration file the config check fails with the `orvane init` hint. No runtime
// directories exist, so the skills check passes with its "no runtimes detected" note.
TEST_F(Doctor, ConfigurationMissing) {
  TempDir bare;
  homeResult = bare.path();
  std::string out = run(closedPort());
  EXPECT_NE(out.find("✗ config: read " + bare.path() +
                     "/.orvane/config.yaml: no such file or directory\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  ✗ config\n    → run `orvane init`\n"), std::string::npos);
  EXPECT_NE(out.find("✓ skills: no runtimes detected (run `orvane init` after installing an "
                     "agent)\n"),
            std::string::npos);
}

// .agents/skills serves both pi and codex, but pi also needs its prompt template when .pi/agent
// exists. A runtime whose directory exists without the skill is listed as missing and passes,
// provided some runtime has the skill. The check fails only when none has it.
TEST_F(Doctor, SkillsLine) {
  struct Case {
    std::vector<std::string> dirs;  // created; "+" marks one holding a skill
    std::string line;
    bool fails;
  };
  const Case cases[] = {
      {{"+.agents/skills"}, "✓ skills: installed in [pi, codex]\n", false},
      {{".claude/skills"}, "✗ skills: not installed in [claude-code]\n", true},
      {{"+.claude/skills", ".config/opencode/skills"},
       "✓ skills: installed in [claude-code] (missing: [opencode] — run `orvane init`)\n",
       false},
      {{".claude/skills", ".agents/skills"},
       "✗ skills: not installed in [claude-code, pi, codex]\n",
       true},
      // Pi runs a typed /name only from its prompt templates.
      {{"+.agents/skills", ".pi/agent"},
       "✓ skills: installed in [codex] (missing: [pi] — run `orvane init`)\n",
       false},
      {{"+.agents/skills", "+.pi/agent/prompts"}, "✓ skills: installed in [pi, codex]\n", false},
      {{".codex"}, "✗ skills: not installed in [codex]\n", true},
  };
  for (const auto& c : cases) {
    TempDir h;
    h.write(".orvane/config.yaml", "runner: tmux\n");
    // `dir` is a copy, so erasing the "+" leaves the case table unchanged.
    for (auto dir : c.dirs) {
      bool skill = dir.starts_with('+');
      if (skill) dir.erase(0, 1);
      // A "+" directory gets orvane-start/SKILL.md; the others get an unrelated file, so the
      // directory exists without a skill.
      h.write(dir + (skill ? "/orvane-start/SKILL.md" : "/unrelated"), "x");
    }
    homeResult = h.path();
    std::string out = run(closedPort());
    EXPECT_NE(out.find(c.line), std::string::npos) << c.line << out;
    // The skills hint appears in the summary exactly when the case is expected to fail.
    EXPECT_EQ(out.find("  ✗ skills\n    → run `orvane init`\n") != std::string::npos, c.fails)
        << c.line;
  }
}

}  // namespace
}  // namespace orvane::setup
