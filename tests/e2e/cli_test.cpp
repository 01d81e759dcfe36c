// The command table through the built binary: exit statuses, the exact
// messages of the argument rules, help, version and the path commands.
#include <gtest/gtest.h>

#include "test_e2e.h"

namespace orvane::testing {
namespace {

// Each test gets a fresh home directory, which is also the binary's home, so state left by one run
// cannot leak into another test.
class Cli : public ::testing::Test {
 protected:
  CliRun run(const std::vector<std::string>& args, const std::string& cwd = "") {
    // An empty cwd falls back to the home directory, which is not a git repository.
    return runOrvane(args, cwd.empty() ? home.path() : cwd, home.path());
  }
  TempDir home;
};

TEST_F(Cli, VersionInEveryForm) {
  // All three spellings must print the same version to stdout and nothing to stderr.
  for (auto args : std::vector<std::vector<std::string>>{{"version"}, {"--version"}, {"-v"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, "0.9.12\n") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST_F(Cli, ParserErrorsAreOneLineOnStderrWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases cover argument counts, unknown subcommands and flags, a non-integer flag value, a
  // missing flag value, path usage and an unsupported completion shell.
  const Case cases[] = {
      {{"approve", "a", "b"}, "accepts at most 1 arg(s), received 2\n"},
      {{"dispatch", "a", "b", "c"}, "accepts at most 2 arg(s), received 3\n"},
      {{"follow-up"}, "requires at least 1 arg(s), only received 0\n"},
      {{"subscribe"}, "accepts 1 arg(s), received 0\n"},
      {{"clean", "x"}, "unknown command \"x\" for \"orvane clean\"\n"},
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"orvane\"\n"},
      {{"version", "--bogus"}, "unknown flag: --bogus\n"},
      {{"logs", "--lines", "many"},
       "invalid argument \"many\" for \"--lines\" flag: not an integer\n"},
      {{"dispatch", "--orchestrator"}, "flag needs an argument: --orchestrator\n"},
      {{"path"}, "usage: orvane path tasks|slug|port|url\n"},
      {{"path", "foo"}, "usage: orvane path tasks|slug|port|url\n"},
      {{"completion", "tcsh"}, "unsupported shell \"tcsh\" (use bash, zsh or fish)\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    // Errors must never leak onto stdout, so a script reading stdout sees nothing on failure.
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST_F(Cli, HelpForRootAndCommands) {
  auto bare = run({});
  EXPECT_EQ(bare.status, 0);
  // rfind with position 0 checks that the help text starts with the banner.
  EXPECT_EQ(bare.out.rfind("TODO.md CLI - Agentic task manager\n", 0), 0u);
  EXPECT_NE(bare.out.find("  follow-up "), std::string::npos);
  EXPECT_EQ(run({"--help"}).out, bare.out);
  EXPECT_EQ(run({"help"}).out, bare.out);

  auto lint = run({"lint", "--help"});
  EXPECT_EQ(lint.status, 0);
  EXPECT_EQ(lint.out.rfind("Validate the active backlog (TODO.local.md if present", 0), 0u);
  EXPECT_EQ(run({"help", "lint"}).out, lint.out);

  auto logs = run({"logs", "-h"});
  EXPECT_NE(logs.out.find("--lines int"), std::string::npos);
  EXPECT_NE(logs.out.find("number of trailing lines to show (default 50)"), std::string::npos);

  // help followed by two words resolves the nested path tasks command.
  auto path = run({"help", "path", "tasks"});
  EXPECT_NE(path.out.find("orvane path tasks [flags]"), std::string::npos);
  EXPECT_EQ(run({"help", "nope"}).status, 1);
}

TEST_F(Cli, CompletionScriptsLoadInTheirShells) {
  auto bash = run({"completion", "bash"});
  ASSERT_EQ(bash.status, 0);
  std::string script = home.write("c.bash", bash.out);
  // Complete "orvane path t" in a real bash and read back the candidates.
  auto r = sh("bash -c 'source " + script +
              "; COMP_WORDS=(orvane path t); COMP_CWORD=2; _orvane; echo \"${COMPREPLY[@]}\"'");
  EXPECT_EQ(r.out, "tasks\n");
  EXPECT_EQ(run({"completion", "zsh"}).status, 0);
  EXPECT_NE(run({"completion", "fish"}).out.find("complete -c orvane"), std::string::npos);
}

// A project whose backlog names a runner, as every engine command needs.
std::string makeProject(const TempDir& root, const std::string& name = "app") {
  std::string dir = root.path() + "/" + name;
  sh("mkdir -p " + dir);
  initRepo(dir);
  // The front matter names the tmux runner; without it, engine commands fail as shown in
  // EngineCommandsNeedAUsableBacklog.
  root.write(name + "/TODO.md", "---\nrunner: tmux\n---\n### Todo\n- [ ] First task\n");
  return dir;
}

TEST_F(Cli, LogsThroughTheEngine) {
  TempDir root;
  std::string app = makeProject(root);
  auto r = run({"logs"}, app);
  EXPECT_EQ(r.status, 0) << r.err;
  // No debug.log exists yet, so logs reports this and still exits 0.
  EXPECT_EQ(r.out, "No orvane logs found.\n");
  // Building the engine parsed the backlog, which assigned ids.
  EXPECT_NE(root.read("app/TODO.md").find("- [ ] First task <!-- id:"), std::string::npos);

  home.write(".orvane/debug.log", "one\ntwo\nthree\n");
  r = run({"logs", "--lines", "2"}, app);
  // The log is counted as four lines because the text after the final newline counts as an empty
  // line; the last two are "three" and "".
  EXPECT_EQ(r.out, "Showing last 2 of 4 lines\n\nthree\n\n");
  r = run({"logs"}, app);
  EXPECT_EQ(r.out, "Showing all 4 lines\n\none\ntwo\nthree\n\n");

  // From inside a task worktree the main repository's backlog is used.
  sh("git worktree add -q -b task/x ../worktree-app/x", app);
  // Run from a linked worktree, logs still finds the main checkout's backlog and succeeds.
  EXPECT_EQ(run({"logs", "--lines", "1"}, root.path() + "/worktree-app/x").status, 0);
}

TEST_F(Cli, EngineCommandsNeedAUsableBacklog) {
  TempDir root;
  std::string app = root.path() + "/app";
  sh("mkdir -p " + app);
  initRepo(app);
  auto missing = run({"logs"}, app);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "parse " + app + "/TODO.md: read " + app + "/TODO.md: no such file or directory\n");

  root.write("app/TODO.md", "### Todo\n- [ ] A\n");
  // Without front matter, the runner kind is empty and rejected.
  EXPECT_EQ(run({"logs"}, app).err, "unknown runner kind: \"\"\n");
  // The runner name is case-sensitive, so "Tmux" is refused while parsing.
  root.write("app/TODO.md", "---\nrunner: Tmux\n---\n");
  EXPECT_EQ(
      run({"logs"}, app).err.rfind("parse " + app + "/TODO.md: runner: Tmux is not supported", 0),
      0u);

  TempDir plain;
  auto outside = run({"logs"}, plain.path());
  EXPECT_EQ(outside.status, 1);
  // In a directory outside any repository, the git-common-dir lookup fails with git's exit status
  // 128.
  EXPECT_EQ(outside.err.rfind("git rev-parse --git-common-dir: exit status 128", 0), 0u);
}

TEST_F(Cli, PathTasksAndSlugInMainCheckoutAndLinkedWorktree) {
  TempDir root;
  std::string app = root.path() + "/app";
  sh("mkdir -p " + app);
  initRepo(app);
  auto missing = run({"path", "tasks"}, app);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "no tasks file found in " + app + " (looked for TODO.local.md, TODO.md)\n");

  root.write("app/TODO.md", "# backlog\n");
  sh("git worktree add -q -b task/ab12cd-fix ../worktree-app/ab12cd-fix-login", app);
  std::string wt = root.path() + "/worktree-app/ab12cd-fix-login";
  EXPECT_EQ(run({"path", "tasks"}, app).out, app + "/TODO.md\n");
  // From the worktree, path tasks resolves to the main checkout's file, not a copy inside the
  // worktree.
  EXPECT_EQ(run({"path", "tasks"}, wt).out, app + "/TODO.md\n");
  EXPECT_EQ(run({"path", "slug"}, app).out, "app\n");
  // The slug is the worktree's directory name (ab12cd-fix-login), not its branch name
  // (task/ab12cd-fix).
  EXPECT_EQ(run({"path", "slug"}, wt).out, "ab12cd-fix-login\n");

  root.write("app/TODO.local.md", "# mine\n");
  EXPECT_EQ(run({"path", "tasks"}, wt).out, app + "/TODO.local.md\n");
  sh("rm " + app + "/TODO.local.md");
  EXPECT_EQ(run({"path", "tasks"}, app).out, app + "/TODO.md\n");
}

TEST_F(Cli, PathOutsideGitFailsWithTheRevParseError) {
  TempDir plain;
  auto r = run({"path", "tasks"}, plain.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(
                "git rev-parse --git-common-dir: exit status 128: fatal: not a git repository", 0),
            0u)
      << r.err;
  // Exactly one newline: git's multi-line output is reduced to a single error line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  r = run({"path", "slug"}, plain.path());
  // path slug fails on a different lookup, --show-toplevel, but with the same exit status.
  EXPECT_EQ(r.err.rfind("git rev-parse --show-toplevel: exit status 128", 0), 0u) << r.err;
}

}  // namespace
}  // namespace orvane::testing
