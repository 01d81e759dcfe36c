// Follow-ups reach an agent only while it runs, and only as text: the pane
// of an agent that has ended is a shell, where a follow-up would run as a
// command line, and control bytes act on a terminal whatever runs in it.
#include "core/follow_up.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/agent_liveness.h"
#include "core/errors.h"
#include "core/test_doubles.h"
#include "core/test_project.h"
#include "support/test_support.h"

namespace orvane::core {
namespace {

constexpr const char* kRefused =
    "the agent of task a1b2c3 is no longer running (its pane is a shell); dispatch again or "
    "discard";

// A launcher that runs until it is killed, started as dispatch's would be:
// bash with the task's run-agent.sh.
class Launcher {
 public:
  explicit Launcher(const std::string& script) {
    testing::sh("printf 'sleep 60\\n:\\n' > '" + script + "'");
    pid_ = proc::spawn({"bash", script}, {}).value_or(-1);
  }
  ~Launcher() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class FollowUp : public TestProject {
 protected:
  void SetUp() override {
    TestProject::SetUp();
    auto p = std::make_unique<fakes::FakePane>();
    pane = p.get();
    Deps d = deps();
    d.runner = std::move(p);
    project = std::make_unique<Project>(std::move(d));
    ASSERT_TRUE(writeTaskMeta(home.path(), record));
  }
  std::string file(const std::string& name) const {
    return home.path() + "/.orvane/tasks/a1b2c3/" + name;
  }
  Result<> followUp(const std::string& message) {
    return core::FollowUp(*project).run({.taskID = "a1b2c3",
                                         .message = message,
                                         .orchestratorRunnerKind = "tmux",
                                         .orchestratorHandle = "chat:%0"});
  }
  // Refused: the error, the log line, and nothing typed, written or changed.
  void expectRefused(const Result<>& r, const Error& identity, const std::string& text,
                     const std::string& reason) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::is(r.error(), identity));
    EXPECT_EQ(r.error().message(), text);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(),
              "level=warn component=message event=refused task=a1b2c3 reason=" + quote(reason));
    EXPECT_TRUE(pane->typed.empty());
    EXPECT_FALSE(files::exists(file("followup-1.md")));
    EXPECT_EQ(readTaskMeta(home.path(), "a1b2c3").value(), record);
  }

  TrackedTask record{.taskID = "a1b2c3", .agentHandle = "orvane-a1b2c3:%1", .runnerKind = "tmux"};
  fakes::FakePane* pane = nullptr;
  std::unique_ptr<Project> project;
};

TEST_F(FollowUp, ControlBytesAreRefusedWhereverTheyStand) {
  struct Case {
    std::string message, refused;
  };
  const Case cases[] = {
      {"stop\x03 and run", R"(control character "\x03" at byte 4)"},
      {"done\x1b[201~touch x", R"(control character "\x1b" at byte 4)"},
      {"two\nlines\x04", R"(control character "\x04" at byte 9)"},
      {"csi \xc2\x9b"
       "2J",
       R"(control character "\u009b" at byte 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.message));
    expectRefused(followUp(c.message), ErrUntypableText,
                  "follow-up: the message holds " + c.refused +
                      ", which a terminal would act on rather than show; nothing was sent",
                  c.refused);
  }
  // Tabs and line breaks are text; a long message goes through a slot.
  ASSERT_TRUE(followUp("one\ttab\nand a second line"));
  EXPECT_EQ(pane->typed, std::vector<std::string>{
                             "Read ~/.orvane/tasks/a1b2c3/followup-1.md and apply it. Commit, then "
                             "set the task to doing, then review, in the main TODO.md."});
}

TEST_F(FollowUp, OnlyARunningAgentIsTypedInto) {
  Launcher launcher(file("run-agent.sh"));
  ASSERT_GT(launcher.pid(), 0);
  // A process that has come and gone.
  auto done = proc::run({"sh", "-c", "echo $$"});
  ASSERT_TRUE(done);
  const std::string gonePid = std::string(trimSpace(done->out));

  struct Case {
    std::string name;
    std::function<void()> setUp;
    bool sent;
  };
  auto pidFile = [&](const std::string& pid) {
    return [&, pid] { home.write(".orvane/tasks/a1b2c3/agent.pid", pid + "\n"); };
  };
  const Case cases[] = {
      {"the launcher runs", pidFile(std::to_string(launcher.pid())), true},
      {"the agent's exit status is written",
       [&] {
         pidFile(std::to_string(launcher.pid()))();
         home.write(".orvane/tasks/a1b2c3/agent.exit", "0\n");
       },
       false},
      {"the launcher is gone (^C ends it without a status)", pidFile(gonePid), false},
      {"the pid now names another program", pidFile(std::to_string(::getpid())), false},
      // Records of older versions have no pid: the pane tells, if it can.
      {"no pid, the pane's shell at its prompt", [&] { pane->atPrompt = true; }, false},
      {"no pid, a command in the pane's foreground", [&] { pane->atPrompt = false; }, true},
      {"no pid, the runner cannot tell", [] {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(agentPidFile(home.path(), "a1b2c3").c_str());
    ::unlink(agentExitFile(home.path(), "a1b2c3").c_str());
    pane->atPrompt.reset();
    pane->typed.clear();
    ASSERT_TRUE(writeTaskMeta(home.path(), record));
    c.setUp();
    auto r = followUp("hi $(touch x)");
    if (c.sent) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(pane->typed.size(), 1u);
    } else {
      expectRefused(r, ErrAgentNotRunning, kRefused, "agent no longer running");
    }
  }

  // The same launcher once it has ended.
  pidFile(std::to_string(launcher.pid()))();
  launcher.stop();
  pane->typed.clear();
  ASSERT_TRUE(writeTaskMeta(home.path(), record));
  expectRefused(followUp("hi"), ErrAgentNotRunning, kRefused, "agent no longer running");
}

}  // namespace
}  // namespace orvane::core
