// init, doctor, uninstall, bug and subscribe through the built binary, with a
// home of their own, a PATH holding only what each test provides, a real
// pseudo-terminal (util-linux `script`) where a question is asked, a fake
// `gh`, and a subscription service on 127.0.0.1.
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/test_http_server.h"
#include "test_e2e.h"

namespace orvane::testing {
namespace {

// The fixture gives each test an empty home and a bin directory that forms the whole PATH, so only
// the executable stubs written by tool() are found, plus /usr/bin and /bin once systemPath is set
// for tests that need git. run feeds /dev/null as standard input, so no prompt is shown;
// runAtTerminal wraps the binary in util-linux script so it sees a pseudo-terminal and answers
// from the typed input. The init tests rely on config files planted in home to decide which
// runtimes are detected. The bug test uses a fake gh that records its arguments, and the subscribe
// test uses a local HTTP server whose reply the test swaps between calls.
class Setup : public ::testing::Test {
 protected:
  Setup() { sh("mkdir -p " + bin.path()); }

  // orvane with PATH limited to `bin` (plus /usr/bin and /bin when the test
  // needs git): standard input is /dev/null.
  CliRun run(const std::vector<std::string>& args, std::vector<std::string> env = {},
             const std::string& cwd = "") {
    // systemPath is read on every call, so setting it mid-test affects only later runs.
    env.push_back("PATH=" + bin.path() + (systemPath ? ":/usr/bin:/bin" : ""));
    // An empty cwd means the run starts in home.
    return runOrvane(args, cwd.empty() ? home.path() : cwd, home.path(), env);
  }

  // orvane inside a pseudo-terminal, typing `input`. Output lines end in CR LF.
  CliRun runAtTerminal(const std::string& args, const std::string& input) {
    // Dropping the caller's HOME, ORVANE_HOME and TMUX keeps the real home and any surrounding
    // tmux session out of reach.
    auto env = proc::environWithout({"HOME", "ORVANE_HOME", "TMUX"});
    env.push_back("HOME=" + home.path());
    env.push_back("ORVANE_HOME=" + home.path());
    env.push_back("PATH=" + bin.path());
    // script -q suppresses its banners, -e returns the child's exit status, -c takes the command
    // line, and /dev/null discards the transcript; args is split by the shell, so arguments
    // containing spaces would need quoting.
    auto r = proc::run(
        {"script", "-qec", std::string(ORVANE_BIN) + " " + args, "/dev/null"},
        {.cwd = home.path(), .env = env, .timeout = std::chrono::seconds(60), .input = input});
    if (!r) return {"", r.error().message(), -1};
    return {r->out, r->err, r->exitCode};
  }

  // An executable script in `bin`.
  void tool(const std::string& name, const std::string& body) {
    // Every stub is a /bin/sh script; chmod is needed because writing the file does not make it
    // executable.
    std::string path = bin.write(name, "#!/bin/sh\n" + body);
    sh("chmod +x '" + path + "'");
  }

  TempDir home, bin;
  bool systemPath = false;
};

TEST_F(Setup, InitThenDoctorThenUninstallOnAFreshMachine) {
  // These two config files are what makes init detect both runtimes; settings.json must also
  // survive uninstall.
  home.write(".claude/settings.json", "{}");
  home.write(".config/opencode/opencode.json", "{}");
  // A cmux stub on PATH is enough for cmux to become the default runner.
  tool("cmux", "exit 0\n");
  auto init = run({"init"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.err, "");
  EXPECT_NE(init.out.find("installed: " + home.path() + "/.claude/skills/orvane-start/SKILL.md\n"),
            std::string::npos);
  EXPECT_NE(
      init.out.find("installed: " + home.path() + "/.config/opencode/commands/orvane-review.md\n"),
      std::string::npos);
  // The config path is the last line of init's output.
  EXPECT_TRUE(init.out.ends_with("config:    " + home.path() + "/.orvane/config.yaml\n"));
  // The version in the config must match this build, and skills_installed lists the runtimes init
  // wrote skills for.
  EXPECT_EQ(
      home.read(".orvane/config.yaml"),
      "version: 0.9.12\nrunner: cmux\nagents:\n  - id: claude\n    label: Claude\n"
      "    command: claude --dangerously-skip-permissions {promptFile}\n"
      "  - id: opencode\n    label: Open Code\n    command: "
      "OPENCODE_PERMISSION='{\"external_directory\":\"allow\"}' opencode --prompt {promptFile}\n"
      "skills_installed:\n  - claude\n  - opencode\n");

  // initRepo and doctor need git from the system directories.
  systemPath = true;
  TempDir project;
  initRepo(project.path());
  // The project asks for tmux while the config says cmux, so doctor must report the two
  // separately.
  project.write("TODO.md", "---\nrunner: tmux\n---\n### Work\n- [ ] One\n");
  auto doctor = run({"doctor"}, {}, project.path());
  EXPECT_EQ(doctor.status, 0);
  EXPECT_EQ(doctor.err, "");
  EXPECT_TRUE(
      doctor.out.starts_with("orvane 0.9.12\n\n✓ orvane 0.9.12\n"
                             "✓ multiplexer: cmux (on PATH)\n"
                             "✓ config: runner=cmux, agents=[claude, opencode]\n"
                             "✓ TODO.md: runner=tmux, 0 agents, 1 tasks\n"))
      << doctor.out;
  // Whether a daemon of this build runs on this machine is not the test's to
  // decide; without one the line and its hint say so.
  if (doctor.out.find("✗ daemon: not running on :") != std::string::npos) {
    // Without a daemon, no line may mention an orchestrator and the hint must point to starting
    // one.
    EXPECT_EQ(doctor.out.find("orchestrator"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("\n    → run `orvane start` from a chat session\n"),
              std::string::npos);
  }
  EXPECT_NE(doctor.out.find("✓ skills: installed in [claude-code, opencode]\n"), std::string::npos)
      << doctor.out;

  // Standard input is /dev/null: no terminal, so no question.
  auto uninstall = run({"uninstall"});
  ASSERT_EQ(uninstall.status, 0) << uninstall.err;
  // The removal plan lists the skill directories before anything is removed.
  EXPECT_TRUE(uninstall.out.starts_with("Will remove:\n   " + home.path() +
                                        "/.claude/skills/orvane-approve\n"))
      << uninstall.out;
  EXPECT_EQ(uninstall.out.find("Proceed?"), std::string::npos);
  EXPECT_NE(uninstall.out.find("removed: " + home.path() +
                               "/.config/opencode/commands/orvane-version.md\n"),
            std::string::npos);
  // Uninstall removes only the skills; runtime settings and the tool's own config stay.
  EXPECT_FALSE(files::exists(home.file(".claude/skills/orvane-start")));
  EXPECT_TRUE(files::exists(home.file(".claude/settings.json")));
  EXPECT_TRUE(files::exists(home.file(".orvane/config.yaml")));
  // A second uninstall finds nothing and still succeeds.
  EXPECT_EQ(run({"uninstall"}).out,
            "Nothing to remove — no orvane skills installed in the detected runtimes.\n");
}

TEST_F(Setup, InitAndUninstallAskAtATerminal) {
  tool("cmux", "exit 0\n");
  // The config below lists claude and codex as agents with skills only for codex; the unknown
  // "nope" leaves no trace.
  auto init = runAtTerminal("init", "Zellij\nclaude, nope, codex\ncodex\n");
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_NE(init.out.find("Runner backend (cmux/tmux/zellij) [cmux]: "), std::string::npos)
      << init.out;
  // "Zellij" is no runner name: the default stays.
  EXPECT_EQ(home.read(".orvane/config.yaml"),
            "version: 0.9.12\nrunner: cmux\nagents:\n  - id: claude\n    label: Claude\n"
            "    command: claude --dangerously-skip-permissions {promptFile}\n"
            "  - id: codex\n    label: Codex\n    command: codex --no-daemon --sandbox "
            "danger-full-access --ask-for-approval never {promptFile}\n"
            "skills_installed:\n  - codex\n");
  // Codex skills are installed under .agents/skills.
  EXPECT_TRUE(files::exists(home.file(".agents/skills/orvane-review/SKILL.md")));

  auto no = runAtTerminal("uninstall", "n\n");
  EXPECT_EQ(no.status, 0);
  EXPECT_NE(no.out.find("Proceed? [y/N] "), std::string::npos) << no.out;
  // Output through the pseudo-terminal ends lines in CR LF.
  EXPECT_NE(no.out.find("aborted.\r\n"), std::string::npos) << no.out;
  EXPECT_TRUE(files::exists(home.file(".agents/skills/orvane-review")));

  // An answer with surrounding spaces and a capital letter still counts as yes, unlike the runner
  // name above.
  auto yes = runAtTerminal("uninstall", " Yes \n");
  EXPECT_EQ(yes.status, 0);
  EXPECT_NE(yes.out.find("removed: " + home.path() + "/.agents/skills/orvane-review\r\n"),
            std::string::npos)
      << yes.out;
  EXPECT_FALSE(files::exists(home.file(".agents/skills/orvane-review")));
}

TEST_F(Setup, InitFailuresSaveNothing) {
  // An empty home has no runtime config, so init finds nothing to set up.
  auto none = run({"init"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "no supported runtimes detected (Claude Code, Open Code, Pi, Codex)\n");
  // A plain file where a directory is expected makes writing the codex skills fail even with
  // --force.
  home.write(".agents/skills", "not a directory");
  auto blocked = run({"init", "--force"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err, "codex: stat " + home.path() +
                             "/.agents/skills/orvane-approve/SKILL.md: not a directory\n");
  // After either failure no config file exists.
  EXPECT_FALSE(files::exists(home.file(".orvane/config.yaml")));
}

TEST_F(Setup, BugThroughGh) {
  const std::string calls = home.file("gh-calls");
  // The stub writes each argument on its own line to calls, then prints a banner, a blank line and
  // a URL; only the URL reaches the tool's output.
  tool("gh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + calls +
                 "'\necho 'Creating issue in orvane-dev/orvane'\necho\n"
                 "echo 'https://github.com/orvane-dev/orvane/issues/9'\n");
  // Words that spell command names stay words of the description.
  auto ok = run({"bug", "lint", "is", "slow"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "https://github.com/orvane-dev/orvane/issues/9\n");
  std::string args = slurp(calls);
  EXPECT_TRUE(
      args.starts_with("issue\ncreate\n--repo\norvane-dev/orvane\n--title\nlint is slow\n"
                       "--body\n## Description\nlint is slow\n\n## Environment\n"))
      << args;
  // A fresh home has no debug log, and the issue body says so instead of including one.
  EXPECT_NE(args.find("(no debug log found at ~/.orvane/debug.log)"), std::string::npos);

  // A failing gh has its exit status and standard error passed through in the message.
  tool("gh", "echo 'HTTP 401: Bad credentials' >&2\nexit 1\n");
  auto failed = run({"bug", "x"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "gh issue create failed (exit 1): HTTP 401: Bad credentials\n");

  // A description of only whitespace counts as empty and yields the usage line.
  auto usage = run({"bug", " "});
  EXPECT_EQ(usage.err, "usage: orvane bug \"<description>\"\n");

  // With gh gone from the only PATH entry, the tool reports it as not installed.
  sh("rm '" + bin.file("gh") + "'");
  auto missing = run({"bug", "x"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "gh: github CLI not found on PATH; install it from https://cli.github.com and run "
            "`gh auth login`\n");
}

TEST_F(Setup, SubscribeAgainstTheService) {
  // The handler captures reply by reference, so assigning a new reply changes what later requests
  // receive without restarting the server.
  std::string reply = TestHttpServer::reply(200, R"({"ok":true})");
  TestHttpServer service([&](const RecordedRequest&) { return reply; });
  // ORVANE_API_BASE_URL points the client at the local service.
  const std::vector<std::string> env{"ORVANE_API_BASE_URL=" + service.url("/")};

  auto ok = run({"subscribe", "Ada <ada@example.com>"}, env);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "check your inbox to confirm.\n");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/v1/subscribe");
  // The address is sent exactly as typed, display name included, and tagged with source cli.
  EXPECT_EQ(service.requests()[0].body, R"({"email":"Ada <ada@example.com>","source":"cli"})");

  reply = TestHttpServer::reply(409, R"({"error":"already subscribed"})");
  auto conflict = run({"subscribe", "ada@example.com"}, env);
  EXPECT_EQ(conflict.status, 1);
  // The message takes the error field from the JSON body and appends the status code.
  EXPECT_EQ(conflict.err, "subscription failed: already subscribed (HTTP 409)\n");

  reply = TestHttpServer::reply(500, "");
  auto broken = run({"subscribe", "ada@example.com"}, env);
  // With an empty body, the status text stands in for the error field.
  EXPECT_EQ(broken.err, "subscription failed: Internal Server Error (HTTP 500)\n");

  auto invalid = run({"subscribe", "ada at example"}, env);
  EXPECT_EQ(invalid.status, 1);
  // An invalid address is rejected before any request, so the server still counts 3.
  EXPECT_EQ(invalid.err, "\"ada at example\" is not a valid email address\n");
  EXPECT_EQ(service.requests().size(), 3u);
}

}  // namespace
}  // namespace orvane::testing
