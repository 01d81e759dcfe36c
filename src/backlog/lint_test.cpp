/*
 * Tests the backlog linter by feeding it whole backlog texts and comparing the findings it
 * returns, rendered one string each, with an expected list in order. Table cases run through
 * runCases, grouped by front matter keys, agent entries, unclosed front matter, body structure,
 * list-header comments, task metadata and duplicate ids. Further tests cover hostile input, the
 * diagnostic limit, reading files and the text report. The expected strings fix exact line
 * numbers, codes and messages, so any change in wording or order shows up here.
 */
#include "backlog/lint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace orvane::backlog {
namespace {

// "<line> <severity> [<code>] <message>": one string per diagnostic, so a
// failing case prints the whole finding list readably.
std::vector<std::string> render(const std::vector<Diagnostic>& diagnostics) {
  std::vector<std::string> out;
  for (const auto& d : diagnostics) {
    out.push_back(std::to_string(d.line) + " " + std::string(severityName(d.severity)) + " [" +
                  d.code + "] " + d.message);
  }
  return out;
}

// One table row: a name printed on failure, the backlog text, and the rendered findings expected
// in order; an empty want means a clean file.
struct Case {
  const char* name;
  std::string content;
  std::vector<std::string> want;
};

// Uses EXPECT rather than ASSERT so every row runs and all failures are shown together.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(render(lintContent(c.content)), c.want) << c.name;
  }
}

const char* const kRunnerMissing =
    "0 warning [runner-missing] frontmatter has no `runner:` field; `orvane start` will error on "
    "parse";

TEST(LintFrontMatter, TopLevelKeys) {
  runCases({
      {"clean front matter with comments and agents",
       "---\n# runner choice\nrunner: tmux # the default\nsync: rebase\nagents:\n"
       "  - id: claude\n    label: Claude\n    command: run #1\n---\n### Todo\n",
       {}},
      {"agent ids a board click cannot carry, a flag-like one among them",
       "---\nrunner: tmux\nagents:\n  - id: gpt-4.1\n    command: a\n  - id: my agent\n"
       "    command: b\n  - id: \"x;rm\"\n    command: c\n  - id: --orchestrator\n"
       "    command: d\n  - id: .hidden\n    command: e\n  - id: _ok-1.2\n    command: f\n---\n",
       {"6 error [agent-id-format] agent id \"my agent\" does not match "
        "[A-Za-z0-9_][A-Za-z0-9_.-]*; the agent is left out of the board and `orvane dispatch`",
        "8 error [agent-id-format] agent id \"x;rm\" does not match [A-Za-z0-9_][A-Za-z0-9_.-]*; "
        "the agent is left out of the board and `orvane dispatch`",
        "10 error [agent-id-format] agent id \"--orchestrator\" does not match "
        "[A-Za-z0-9_][A-Za-z0-9_.-]*; the agent is left out of the board and `orvane dispatch`",
        "12 error [agent-id-format] agent id \".hidden\" does not match "
        "[A-Za-z0-9_][A-Za-z0-9_.-]*; the agent is left out of the board and `orvane dispatch`"}},
      {"no front matter means no front matter checks", "# Backlog\n### Todo\n", {}},
      {"opening line is trimmed, CRLF included", "  ---\r\nrunner: tmux\r\n---\r\n", {}},
      {"runner missing", "---\nsync: merge\n---\n", {kRunnerMissing}},
      {"quoted runners are accepted", "---\nrunner: \"tmux\"\nrunner: 'zellij'\n---\n", {}},
      {"runner value shown as written, quotes included",
       "---\nrunner: \"screen\"\n---\n",
       {"2 error [runner-invalid] `runner: \"screen\"` is not supported (use cmux, tmux, or "
        "zellij)"}},
      {"runner case matters and quotes must match",
       "---\nrunner: Tmux\nrunner: \"tmux'\n---\n",
       {"2 error [runner-invalid] `runner: Tmux` is not supported (use cmux, tmux, or zellij)",
        "3 error [runner-invalid] `runner: \"tmux'` is not supported (use cmux, tmux, or zellij)"}},
      {"empty runner, also when only a comment follows",
       "---\nrunner:   # pick one\n---\n",
       {"2 error [runner-empty] `runner:` has no value (expected one of cmux, tmux, zellij)"}},
      {"line without a colon, then an indented line under no key",
       "---\nrunner: tmux\nagents claude  # oops\n  - id: x\n---\n",
       {"3 error [frontmatter-malformed] top-level frontmatter line \"agents claude\" is not "
        "`key: value`",
        "4 warning [frontmatter-unexpected-indent] indented line under `:` is ignored — only "
        "`agents:` accepts a nested block"}},
      {"agents given inline",
       "---\nrunner: tmux\nagents: claude\nagents: []\n---\n",
       {"3 error [agents-inline-scalar] `agents:` must be either `[]` or a block sequence with "
        "`- id: …` items"}},
      {"indented line under another key",
       "---\nrunner: tmux\nsync:\n\t- rebase\n---\n",
       {"4 warning [frontmatter-unexpected-indent] indented line under `sync:` is ignored — only "
        "`agents:` accepts a nested block"}},
  });
}

TEST(LintFrontMatter, AgentEntries) {
  runCases({
      {"mapping line before any item",
       "---\nrunner: tmux\nagents:\n  id: claude\n---\n",
       {"4 error [agents-orphan-mapping] agents mapping line has no parent `- ` item"}},
      {"item and field lines that are not key: value",
       "---\nrunner: tmux\nagents:\n  - claude\n    command: c\n    oops\n---\n",
       {"4 error [agent-mapping-malformed] agent mapping line \"claude\" is not `key: value`",
        "6 error [agent-mapping-malformed] agent mapping line \"oops\" is not `key: value`",
        "0 warning [agent-missing-id] agent entry has no `id:`; it will be assigned `custom`"}},
      {"unknown field",
       "---\nrunner: tmux\nagents:\n  - id: a\n    model: opus\n    command: a\n---\n",
       {"5 warning [agent-unknown-field] unknown agent field `model` (known: id, label, command)"}},
      {"entry without id and command: command first, then id",
       "---\nrunner: tmux\nagents:\n  -\n    label: Mystery\n---\n",
       {"0 warning [agent-missing-command] agent \"<no id>\" has no `command:`; it will be "
        "silently dropped",
        "0 warning [agent-missing-id] agent entry has no `id:`; it will be assigned `custom`"}},
      {"empty values count as missing",
       "---\nrunner: tmux\nagents:\n  - id: ''\n    command: \"\"\n---\n",
       {"0 warning [agent-missing-command] agent \"<no id>\" has no `command:`; it will be "
        "silently dropped",
        "0 warning [agent-missing-id] agent entry has no `id:`; it will be assigned `custom`"}},
      {"duplicate ids after quote removal, reported on the later entries",
       "---\nrunner: tmux\nagents:\n  - id: a\n    command: x\n  - id: \"a\"\n    command: y\n"
       "  - id: 'a'\n    command: z\n---\n",
       {"0 error [agent-duplicate-id] duplicate agent id \"a\"",
        "0 error [agent-duplicate-id] duplicate agent id \"a\""}},
      {"a top-level line closes the entry; findings come before the entry checks",
       "---\nagents:\n  - id: a\nsync: merge\n    command: x\n---\n",
       {"5 warning [frontmatter-unexpected-indent] indented line under `sync:` is ignored — only "
        "`agents:` accepts a nested block",
        kRunnerMissing,
        "0 warning [agent-missing-command] agent \"a\" has no `command:`; it will be silently "
        "dropped"}},
  });
}

TEST(LintFrontMatter, UnclosedBlockIsBody) {
  // The runner line is not front matter, so no runner checks; the body is
  // checked from line 1.
  runCases({
      {"unclosed",
       "---\nrunner: screen\n- [ ] Fix\n### Todo\n",
       {"1 error [frontmatter-unclosed] frontmatter opens with `---` but never closes; the parser "
        "will treat the whole file as having no frontmatter",
        "3 error [task-without-list] task is not under a `###` list header and will be silently "
        "dropped"}},
      {"closed: body lines keep their file numbers",
       "---\nrunner: tmux\n---\n- [ ] Fix\n",
       {"4 error [task-without-list] task is not under a `###` list header and will be silently "
        "dropped"}},
  });
}

// A header needs at least five bytes, so ### and "### " warn while "###  x" names a list. "-
// [X]Fix" has no space after the bracket and is not reported. "- [x] " is too short to be a task
// but matches the checkbox shape, so it is the one line reported in the last case.
TEST(LintBody, StructureAndStatus) {
  runCases({
      {"headers without text",
       "###\n### \n###  x\n",
       {"1 warning [header-malformed] `###` header has no text — list will be unnamed",
        "2 warning [header-malformed] `###` header has no text — list will be unnamed"}},
      {"a malformed header opens no list",
       "###\n- [ ] Fix\n",
       {"1 warning [header-malformed] `###` header has no text — list will be unnamed",
        "2 error [task-without-list] task is not under a `###` list header and will be silently "
        "dropped"}},
      {"other headings and indented boxes are not examined",
       "#### Deep\n## Notes\n  - [ ] nested\n* [ ] star\n-[ ] tight\n",
       {}},
      {"a task after ## following a list still counts as listed",
       "### Todo\n- [ ] One\n## Notes\n- [x] Two\n",
       {}},
      {"unknown status characters, multi-byte ones whole",
       "### Todo\n- [X] Fix\n- [é] Fix\n- [-]\tFix\n- [X]Fix\n",
       {"2 warning [task-bad-status] checkbox `[X]` is not a recognized status (use ` `, `~`, "
        "`?`, or `x`); line will be skipped",
        "3 warning [task-bad-status] checkbox `[é]` is not a recognized status (use ` `, `~`, "
        "`?`, or `x`); line will be skipped",
        "4 warning [task-bad-status] checkbox `[-]` is not a recognized status (use ` `, `~`, "
        "`?`, or `x`); line will be skipped"}},
      {"every known status is a task", "### Todo\n- [ ] a\n- [~] b\n- [?] c\n- [x] d\n", {}},
      {"a checkbox with nothing after it is skipped, and said so",
       "### Todo\n- [x] \n- [x]  \n",
       {"2 warning [task-bad-status] checkbox `[x]` is not a recognized status (use ` `, `~`, "
        "`?`, or `x`); line will be skipped"}},
  });
}

// Only a leading id: in the first comment is the list's id. In "id: ab12cd" the id stops at the
// first space and so is empty. An empty comment still counts as the first, so the "note" after it
// is checked as an ordinary field.
TEST(LintBody, ListHeaderComments) {
  // Tail of every list-comment-unknown message, appended after the key in the expected strings.
  const std::string unknown = "` (only a leading `id:` and `instructions:` are recognized)";
  runCases({
      {"instructions only", "### Backend <!-- instructions: use staging -->\n", {}},
      // What the parser writes into a header, alone or before what was there.
      {"the parser's id", "### Backend <!-- id:ab12cd -->\n", {}},
      {"the parser's id before instructions",
       "### Backend <!--id:ab12cd   instructions: use staging: eu -->\n",
       {}},
      {"the parser's id before something unknown",
       "### Backend <!-- id:ab12cd owner: me --> <!-- note -->\n",
       {"1 warning [list-comment-unknown] unknown list-header field `owner" + unknown,
        "1 warning [list-comment-malformed] comment \"note\" on list header is not `key:value`"}},
      {"malformed ids",
       "### A <!-- id:ab-12 -->\n### B <!-- id: ab12cd -->\n### C <!-- id:é -->\n",
       {"1 warning [list-id-format] list id \"ab-12\" is not a run of [A-Za-z0-9_]; the parser "
        "will not recognize it",
        "2 warning [list-id-format] list id \"\" is not a run of [A-Za-z0-9_]; the parser will "
        "not recognize it",
        "3 warning [list-id-format] list id \"é\" is not a run of [A-Za-z0-9_]; the parser "
        "will not recognize it"}},
      // The parser reads the first comment only, and the id at its start.
      {"an id anywhere else is unknown",
       "### A <!-- instructions: x --> <!-- id:ab12cd -->\n### B <!-- owner:me id:ab12cd -->\n"
       "### C <!-- id :ab12cd -->\n",
       {"1 warning [list-comment-unknown] unknown list-header field `id" + unknown,
        "2 warning [list-comment-unknown] unknown list-header field `owner" + unknown,
        "3 warning [list-comment-unknown] unknown list-header field `id" + unknown}},
      {"every comment is examined; empty ones are skipped",
       "### 2. Backend <!--   --> <!-- note --> <!-- owner : me -->\n",
       {"1 warning [list-comment-malformed] comment \"note\" on list header is not `key:value`",
        "1 warning [list-comment-unknown] unknown list-header field `owner" + unknown}},
      {"unbalanced marker", "### Backend <!-- id:ab12cd\n", {}},
  });
}

// In the fourth case "id:" followed by a space has no value, so the next word-start match "id:ok"
// is taken and "id:no-t" is never checked; "xid" only counts as an unknown field. A piece like
// ":y" reports an empty key, and "<!---->" has empty inner text and so no fields.
TEST(LintBody, TaskMetadata) {
  runCases({
      {"well-formed metadata and plain tasks",
       "### Todo\n- [ ] Plain\n- [~] !! 1.2 — Fix <!-- id:k3x9q2 commit:0af3 agent:gpt-4.1 "
       "branch:task/k3x9q2-fix.v2 tags:ui,,auth.x -->\n",
       {}},
      {"bad values, each on its own line",
       "### Todo\n- [ ] a <!-- id:ab-12 -->\n- [ ] b <!-- commit:ABC -->\n"
       "- [ ] c <!-- agent:cl+aude -->\n- [ ] d <!-- branch:feat~1 -->\n- [ ] e <!-- tags:a;b "
       "-->\n",
       {"2 warning [task-id-format] id \"ab-12\" has characters outside [A-Za-z0-9_]; the parser "
        "will not recognize it",
        "3 warning [task-commit-format] commit \"ABC\" is not lowercase hex",
        "4 warning [task-agent-format] agent \"cl+aude\" has invalid characters (allowed: "
        "[A-Za-z0-9_.-])",
        "5 warning [task-branch-format] branch \"feat~1\" has invalid characters",
        "6 warning [task-tags-format] tags \"a;b\" has invalid characters (allowed: word chars, "
        "`,`, `.`, `-`)"}},
      {"unknown fields, instructions among them",
       "### Todo\n- [ ] a <!-- note:x id:a1 :y -->\n- [ ] b <!-- instructions: go -->\n",
       {"2 warning [task-meta-unknown-field] unknown metadata field `note` (known: id, commit, "
        "agent, branch, tags)",
        "2 warning [task-meta-unknown-field] unknown metadata field `` (known: id, commit, agent, "
        "branch, tags)",
        "3 warning [task-instructions] `instructions:` belongs on a `###` list header, not a task "
        "line",
        "3 warning [task-meta-unknown-field] unknown metadata field `instructions` (known: id, "
        "commit, agent, branch, tags)"}},
      {"keys count only at the start or after white space; the first match wins",
       "### Todo\n- [ ] a <!-- xid:a-b id: id:ok id:no-t -->\n",
       {"2 warning [task-meta-unknown-field] unknown metadata field `xid` (known: id, commit, "
        "agent, branch, tags)"}},
      {"only the first comment is metadata",
       "### Todo\n- [ ] a <!-- id:a1 --> text <!-- agent:x.y note:z -->\n",
       {"2 warning [task-multiple-comments] task line has more than one `<!-- … -->` comment; "
        "only the first is treated as metadata"}},
      {"a comment without inner spaces",
       "### Todo\n- [ ] a <!--id:a-b-->\n",
       {"2 warning [task-id-format] id \"a-b\" has characters outside [A-Za-z0-9_]; the parser "
        "will not recognize it"}},
      {"unbalanced and empty comments", "### Todo\n- [ ] a <!-- id:a-b\n- [ ] b <!---->\n", {}},
  });
}

TEST(LintBody, DuplicateTaskIds) {
  runCases({
      {"across lists, naming the first line; malformed ids are recorded too",
       "---\nrunner: tmux\n---\n### One\n- [ ] a\n\n- [ ] b <!-- id:k3x9q2 -->\n### Two\n"
       "- [x] c\n\n\n- [ ] d <!-- tags:x id:k3x9q2 -->\n- [ ] e <!-- id:k3x9q2 -->\n"
       "- [ ] f <!-- id:a.b -->\n- [ ] g <!-- id:a.b -->\n",
       {"12 error [task-duplicate-id] duplicate task id \"k3x9q2\" (first seen on line 7)",
        "13 error [task-duplicate-id] duplicate task id \"k3x9q2\" (first seen on line 7)",
        "14 warning [task-id-format] id \"a.b\" has characters outside [A-Za-z0-9_]; the parser "
        "will not recognize it",
        "15 warning [task-id-format] id \"a.b\" has characters outside [A-Za-z0-9_]; the parser "
        "will not recognize it",
        "15 error [task-duplicate-id] duplicate task id \"a.b\" (first seen on line 14)"}},
      {"tasks outside a list record nothing",
       "- [ ] a <!-- id:x1 -->\n### Todo\n- [ ] b <!-- id:x1 -->\n",
       {"1 error [task-without-list] task is not under a `###` list header and will be silently "
        "dropped"}},
  });
}

// Each input must lint without crashing; the binary text is only run, and its findings are not
// checked.
TEST(LintRobustness, HostileInputGivesFindingsNotFailures) {
  std::string megaComment = "### Todo\n- [ ] a <!-- id:" + std::string(1 << 20, 'x') + " -->\n";
  std::string unbalanced = "### Todo\n- [ ] a ";
  // 100,000 comment openers with no closer yield no comments and so no findings.
  for (int i = 0; i < 100000; ++i) unbalanced += "<!-- ";
  std::string binary;
  for (int i = 0; i < 1 << 16; ++i) binary += static_cast<char>((i * 7919) % 256);
  // "\xe2\x80" is an incomplete sequence, so only \xe2 is taken as the status; the byte after it
  // is not ']' and that line yields no finding. \xff is one byte and is reported.
  std::string invalidUtf8 = "### \xff\xfe <!-- \xc3 -->\n- [\xff] x\n- [\xe2\x80] y\n";
  std::string emptyLines(1 << 18, '\n');

  EXPECT_EQ(lintContent(megaComment).size(), 0u);
  EXPECT_EQ(lintContent(unbalanced).size(), 0u);
  EXPECT_EQ(lintContent(emptyLines).size(), 0u);
  // A leading --- with no closing line gives exactly the one frontmatter-unclosed error.
  EXPECT_EQ(lintContent("---" + emptyLines).size(), 1u);  // unclosed
  lintContent(binary);
  EXPECT_EQ(
      render(lintContent(invalidUtf8)),
      (std::vector<std::string>{
          "1 warning [list-comment-malformed] comment \"\\xc3\" on list header is not "
          "`key:value`",
          "2 warning [task-bad-status] checkbox `[\xff]` is not a recognized status (use ` `, "
          "`~`, `?`, or `x`); line will be skipped"}));
  // Empty text is one empty line and gives no findings.
  EXPECT_EQ(render(lintContent("")), std::vector<std::string>{});
}

TEST(LintRobustness, FindingsPastTheLimitAreOnlyCounted) {
  std::string content;
  // kMaxDiagnostics+1 malformed headers put one warning past the limit; the task line after them,
  // outside any list, adds one dropped error.
  for (size_t i = 0; i <= kMaxDiagnostics; ++i) content += "###\n";
  content += "- [ ] Dropped\n";  // an error past the limit still fails the run
  auto diagnostics = lintContent(content);
  // 100,000 kept findings plus the summary.
  ASSERT_EQ(diagnostics.size(), kMaxDiagnostics + 1);
  EXPECT_EQ(render({diagnostics[kMaxDiagnostics - 1]}),
            std::vector<std::string>{"100000 warning [header-malformed] `###` header has no text — "
                                     "list will be unnamed"});
  // The summary is an error because one dropped finding was, so hasErrors holds even though every
  // kept finding is a warning.
  EXPECT_EQ(render({diagnostics.back()}),
            std::vector<std::string>{"0 error [too-many-diagnostics] listing stopped after 100000 "
                                     "diagnostics; 2 more not shown (1 error(s), 1 warning(s))"});
  EXPECT_TRUE(hasErrors(diagnostics));
}

TEST(LintFile, ReadsTheFileAndNamesItOnFailure) {
  testing::TempDir dir;
  // A task outside any list gives exactly one finding.
  auto path = dir.write("TODO.md", "- [ ] Fix\n");
  auto diagnostics = lint(path);
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ(diagnostics->size(), 1u);

  auto missing = lint(dir.file("nope.md"));
  ASSERT_FALSE(missing);
  // A read failure is returned as an error wrapped with the path, not as a finding.
  EXPECT_EQ(missing.error().message(),
            "read " + dir.file("nope.md") + ": no such file or directory");
  // A directory fails to read as well, with its own cause in the message.
  auto directory = lint(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(LintReport, FormatsLocationsAndCounts) {
  // No findings gives the single ok line and no counts.
  EXPECT_EQ(formatReport("/p/TODO.md", {}), "/p/TODO.md: ok\n");

  std::vector<Diagnostic> mixed{
      {Severity::Warning, 0, "runner-missing", "no runner"},
      {Severity::Error, 12, "task-duplicate-id", "dup"},
      {Severity::Warning, 3, "task-bad-status", "bad"},
  };
  EXPECT_EQ(formatReport("/p/TODO.md", mixed),
            "/p/TODO.md: warning: [runner-missing] no runner\n"
            "/p/TODO.md:12: error: [task-duplicate-id] dup\n"
            "/p/TODO.md:3: warning: [task-bad-status] bad\n"
            "1 error(s), 2 warning(s)\n");
  EXPECT_TRUE(hasErrors(mixed));
  // Removes the only error, so hasErrors turns false.
  mixed.erase(mixed.begin() + 1);
  EXPECT_FALSE(hasErrors(mixed));
  EXPECT_FALSE(hasErrors({}));
}

}  // namespace
}  // namespace orvane::backlog
