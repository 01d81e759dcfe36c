// `orvane lint` through the built binary: which file it picks, the report on
// standard output, and the exit status that follows the worst severity.
#include <gtest/gtest.h>

#include "test_e2e.h"

namespace orvane::testing {
namespace {

// Each test writes a backlog into a fresh project directory and runs the lint command from a
// chosen working directory, with a separate empty home. Diagnostics go to standard output as path,
// optional line, severity, a bracketed code and a message, followed by a tally, and a file with
// none prints path: ok. Warnings alone keep exit status 0; any error gives status 1 plus kFailure
// as the only line on standard error, printed after the full report.
constexpr const char* kFailure = "lint: found error-severity diagnostics\n";

class Lint : public ::testing::Test {
 protected:
  // The lint subcommand is placed before the test's arguments, and the run gets its own empty
  // home.
  CliRun lint(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{"lint"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runOrvane(argv, cwd, home.path());
  }
  TempDir home;
  TempDir project;
};

TEST_F(Lint, CleanFileIsOk) {
  std::string path =
      project.write("TODO.md",
                    "---\nrunner: tmux\nagents:\n  - id: claude\n    command: claude\n"
                    "---\n# Backlog\n\n### Todo <!-- instructions: be brief -->\n"
                    "- [ ] !! Fix login <!-- id:k3x9q2 tags:ui -->\n  > details\n"
                    "- [x] Ship <!-- id:ab12cd commit:0af3 -->\n");
  // The relative name is resolved against the working directory, yet the report prints the
  // absolute path that write returned.
  auto r = lint({"TODO.md"}, project.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, path + ": ok\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Lint, WarningsAloneSucceed) {
  std::string path = project.write(
      "TODO.md", "---\nsync: merge\n---\n### Todo\n- [X] Fix\n- [ ] ok <!-- note:x -->\n");
  // Run from home, so the file is named by its absolute path; the missing runner is a file-level
  // warning and carries no line number.
  auto r = lint({path}, home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, path +
                       ": warning: [runner-missing] frontmatter has no `runner:` field; `orvane "
                       "start` will error on parse\n" +
                       path +
                       ":5: warning: [task-bad-status] checkbox `[X]` is not a recognized status "
                       "(use ` `, `~`, `?`, or `x`); line will be skipped\n" +
                       path +
                       ":6: warning: [task-meta-unknown-field] unknown metadata field `note` "
                       "(known: id, commit, agent, branch, tags)\n"
                       "0 error(s), 3 warning(s)\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Lint, ErrorsFailAfterTheFullReport) {
  std::string path = project.write("TODO.md",
                                   "---\nrunner: \"screen\"\n---\n- [ ] Early\n### Todo\n\n"
                                   "- [ ] One <!-- id:k3x9q2 -->\n\n\n\n\n"
                                   "- [ ] Two <!-- id:k3x9q2 -->\n");
  auto r = lint({"./TODO.md"}, project.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, path +
                       ":2: error: [runner-invalid] `runner: \"screen\"` is not supported (use "
                       "cmux, tmux, or zellij)\n" +
                       path +
                       ":4: error: [task-without-list] task is not under a `###` list header and "
                       "will be silently dropped\n" +
                       path +
                       ":12: error: [task-duplicate-id] duplicate task id \"k3x9q2\" (first seen "
                       "on line 7)\n"
                       "3 error(s), 0 warning(s)\n");
  EXPECT_EQ(r.err, kFailure);
}

TEST_F(Lint, WithoutArgumentUsesTheWorkingDirectoryBacklog) {
  // The local file wins over TODO.md.
  project.write("TODO.md", "- [ ] Stray\n");
  std::string local = project.write("TODO.local.md", "### Mine\n- [ ] Fine\n");
  auto r = lint({}, project.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, local + ": ok\n");

  // Inside a repository the working directory itself is searched, not the root.
  initRepo(project.path());
  // sub holds a file but no backlog, while the repository root holds both backlogs; the failure
  // below shows lint never searches upward.
  project.write("sub/notes.txt", "");
  r = lint({}, project.file("sub"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no tasks file found in " + project.file("sub") +
                       " (looked for TODO.local.md, TODO.md)\n");
}

TEST_F(Lint, UnusableTargetsFailWithTheirCause) {
  // dir then exists as a directory, so naming it fails on reading rather than on stat.
  project.write("dir/TODO.md", "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"nope.md"}, "nope.md: stat " + project.file("nope.md") + ": no such file or directory\n"},
      {{"dir"}, "read " + project.file("dir") + ": is a directory\n"},
      {{"a", "b"}, "accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    auto r = lint(c.args, project.path());
    // The first argument labels each case's failures.
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

}  // namespace
}  // namespace orvane::testing
