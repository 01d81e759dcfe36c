/*
 * Checks the backlog parser end to end. Grammar, front matter, id and robustness cases go through
 * parseContent in memory with no image copier, where images are not at issue. Write-back, file
 * modes, error messages and image copying go through parseTasks on files in temporary directories.
 * The image tests point ORVANE_HOME at a temporary home so that copies land there.
 */
#include "backlog/parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backlog/images.h"
#include "support/test_support.h"

namespace orvane::backlog {
namespace {

// Fails the current test on an error but still returns an empty TaskFile, so the caller can go on.
TaskFile parse(const std::string& content) {
  auto r = parseContent(content, nullptr);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? r->file : TaskFile{};
}

// Flattens tasks in list order; tasks outside any list are never in a list, so they never appear
// here.
std::vector<Task> allTasks(const TaskFile& f) {
  std::vector<Task> out;
  for (const auto& l : f.lists) out.insert(out.end(), l.tasks.begin(), l.tasks.end());
  return out;
}

TEST(Grammar, TaskLines) {
  struct Case {
    std::string line;
    bool isTask;
    std::string id, title;
    Priority priority = Priority::Low;
    Status status = Status::Todo;
    std::vector<std::string> tags = {};
    std::string commit = "", agent = "", branch = "";
  };
  // Tags drop their empty piece, a single '!' gives Low, four bangs fail the marker and stay in
  // the title, and "1. Numbered" keeps its number. The agent value stops at '!', commit:XYZ yields
  // no hash, a second comment's id is ignored, and a trailing '\r' never reaches the title.
  // Uppercase X, indentation, '*', an unknown status character and a missing space after the
  // brackets are not tasks.
  const Case cases[] = {
      {"- [ ] !! 1.2 — Fix login <!-- id:k3x9q2 tags:ui,,auth -->",
       true,
       "k3x9q2",
       "Fix login",
       Priority::Medium,
       Status::Todo,
       {"ui", "auth"}},
      {"- [ ] Fix login <!-- id:a1 -->", true, "a1", "Fix login"},
      {"- [ ] ! Fix login <!-- id:a1 -->", true, "a1", "Fix login"},
      {"- [ ] !!! 2.10 - Ship <!-- id:a1 -->", true, "a1", "Ship", Priority::High},
      {"- [ ] !!!! Loud <!-- id:a1 -->", true, "a1", "!!!! Loud"},
      {"- [ ] 1. Numbered <!-- id:a1 -->", true, "a1", "1. Numbered"},
      {"- [ ] 1.2–Tight <!-- id:a1 -->", true, "a1", "Tight"},
      {"- [x] Done <!-- id:d1 commit:abc123 agent:claude branch:task/d1-done -->",
       true,
       "d1",
       "Done",
       Priority::Low,
       Status::Done,
       {},
       "abc123",
       "claude",
       "task/d1-done"},
      {"- [~] Doing <!-- id:d2 agent:co-dex! -->",
       true,
       "d2",
       "Doing",
       Priority::Low,
       Status::Doing,
       {},
       "",
       "co-dex"},
      {"- [?] Review <!-- id:d3 commit:XYZ -->", true, "d3", "Review", Priority::Low,
       Status::Review},
      {"- [ ] Two <!-- id:t1 --> comments <!-- id:t2 -->", true, "t1", "Two comments"},
      {"- [ ] Spaced   \t<!--   id:s1   -->   ", true, "s1", "Spaced"},
      {"- [ ]\tTabbed <!-- id:tb -->", true, "tb", "Tabbed"},
      {"- [ ] Crlf <!-- id:cr -->\r", true, "cr", "Crlf"},
      {"- [X] Capital", false},
      {"  - [ ] Indented", false},
      {"* [ ] Star", false},
      {"- [!] Bang", false},
      {"- [ ]NoSpace", false},
      {"- [ ]", false},
  };
  for (const auto& c : cases) {
    auto tasks = allTasks(parse("### L <!-- id:l1 -->\n" + c.line + "\n"));
    ASSERT_EQ(tasks.size(), c.isTask ? 1u : 0u) << c.line;
    if (!c.isTask) continue;
    const Task& t = tasks[0];
    EXPECT_EQ(t.id, c.id) << c.line;
    EXPECT_EQ(t.title, c.title) << c.line;
    EXPECT_EQ(t.priority, c.priority) << c.line;
    EXPECT_EQ(t.status, c.status) << c.line;
    EXPECT_EQ(t.tags, c.tags) << c.line;
    EXPECT_EQ(t.commitHash, c.commit) << c.line;
    EXPECT_EQ(t.agent, c.agent) << c.line;
    EXPECT_EQ(t.branch, c.branch) << c.line;
    // rawLine keeps the line exactly, a trailing '\r' included.
    EXPECT_EQ(t.rawLine, c.line);
    EXPECT_EQ(t.lineNumber, 2);
    EXPECT_EQ(t.list, "L");
  }
}

TEST(Grammar, ListHeaders) {
  struct Case {
    std::string header;
    std::string name, id, instructions;
  };
  // The second case shows that only the first comment is cut from the name and that an id after
  // instructions: is part of the instructions.
  const Case cases[] = {
      {"### 3. Backend <!-- id:ab12cd instructions: Use the staging DB. -->", "Backend", "ab12cd",
       "Use the staging DB."},
      {"### Backend <!-- instructions: use id:zz here --> <!-- id:x1 -->",
       "Backend  <!-- id:x1 -->", "", "use id:zz here"},
      {"###   Spaced out   <!--id:sp-->", "Spaced out", "sp", ""},
      {"### 12.   Twelve <!-- id:tw -->", "Twelve", "tw", ""},
      {"### 1.2 Dotted <!-- id:dt -->", "2 Dotted", "dt", ""},
  };
  for (const auto& c : cases) {
    auto file = parse(c.header + "\n- [ ] T <!-- id:t -->\n");
    ASSERT_EQ(file.lists.size(), 1u) << c.header;
    EXPECT_EQ(file.lists[0].name, c.name) << c.header;
    // A header without an id gets a generated one, and only its length of six is fixed.
    if (c.id.empty()) {
      EXPECT_EQ(file.lists[0].id.size(), 6u) << c.header;
    } else {
      EXPECT_EQ(file.lists[0].id, c.id) << c.header;
    }
    EXPECT_EQ(file.lists[0].instructions, c.instructions) << c.header;
  }
}

TEST(Grammar, StructureOfLists) {
  // The task before any list is dropped, and '####' and a bare '###' keep list One open. '##
  // Notes' and '# Top' close a list, so n1 and n2 are dropped; tasks inside a code fence count,
  // and the repeated id a1 is kept as given.
  auto file = parse(
      "- [ ] Before any list <!-- id:b0 -->\n"
      "### One <!-- id:l1 -->\n"
      "- [ ] A <!-- id:a1 -->\n"
      "#### Sub heading keeps the list open\n"
      "- [x] B <!-- id:a2 -->\n"
      "###\n"
      "- [ ] C <!-- id:a3 -->\n"
      "## Notes\n"
      "- [ ] Dropped <!-- id:n1 -->\n"
      "### Two <!-- id:l2 -->\n"
      "```\n"
      "- [ ] Fenced is a task <!-- id:f1 -->\n"
      "```\n"
      "- [ ] Same id again <!-- id:a1 -->\n"
      "# Top\n"
      "- [ ] Dropped too <!-- id:n2 -->\n");
  ASSERT_EQ(file.lists.size(), 2u);
  EXPECT_EQ(file.lists[0].name, "One");
  ASSERT_EQ(file.lists[0].tasks.size(), 3u);
  EXPECT_EQ(file.lists[0].tasks[2].id, "a3");
  ASSERT_EQ(file.lists[1].tasks.size(), 2u);
  EXPECT_EQ(file.lists[1].tasks[0].id, "f1");
  EXPECT_EQ(file.lists[1].tasks[1].id, "a1");
  // Five tasks are kept, three in One and two in Two, and only B is done.
  EXPECT_EQ(file.totalCount, 5);
  EXPECT_EQ(file.completedCount, 1);
}

TEST(Grammar, Descriptions) {
  auto file = parse(
      "### L <!-- id:l -->\n"
      "- [ ] A <!-- id:a -->\n"
      "\n"
      "  > first\n"
      ">second\n"
      "\n"
      ">  third  \n"
      "\n"
      "not a quote ends it\n"
      "> not A's\n"
      "- [ ] B <!-- id:b -->\n"
      "- [ ] C <!-- id:c -->\n"
      "> c only\r\n");
  auto tasks = allTasks(file);
  ASSERT_EQ(tasks.size(), 3u);
  // Spaces before '>' are skipped, one space after it is removed and the blank line between quotes
  // stays. The non-quote line ends A's run, and the quote after it belongs to no task.
  EXPECT_EQ(tasks[0].description, "first\nsecond\n\n third  ");
  EXPECT_EQ(tasks[1].description, "");
  // The '\r' survives because lines split only on '\n'.
  EXPECT_EQ(tasks[2].description, "c only\r");
}

TEST(FrontMatter, KeysAndTheirErrors) {
  struct Case {
    std::string fm;
    std::string runner, sync, error;
    std::vector<AgentConfig> agents = {};
  };
  const std::string invalidTmux =
      "runner: Tmux is not supported — use `runner: cmux`, `runner: tmux`, or `runner: zellij`. "
      "sudo apt install tmux  (cmux: see ";
  // In the first case a '#' comment is cut from a command, an agent with only a command gets the
  // id and label custom, and one without a command is left out.
  const Case cases[] = {
      {"---\nrunner: tmux\nsync: merge\nagents:\n  - id: claude\n    label: Claude\n    command: "
       "claude --yes # run it\n  - command: 'aider'\n  - id: nocmd\n---\n",
       "tmux",
       "merge",
       "",
       {{"claude", "Claude", "claude --yes"}, {"custom", "custom", "aider"}}},
      {"---\nrunner: \"zellij\"\nagents: []\n---\n", "zellij", "", ""},
      // An id that would read as an option or a path is left out.
      {"---\nrunner: tmux\nagents:\n  - id: --orchestrator\n    command: x\n  - id: .x\n"
       "    command: y\n  - id: gpt-4.1\n    command: z\n---\n",
       "tmux",
       "",
       "",
       {{"gpt-4.1", "gpt-4.1", "z"}}},
      {"---\nrunner: Tmux\n---\n", "", "", invalidTmux},
      {"---\nrunner: screen\nsync: bogus\n---\n", "", "", "runner: screen is not supported"},
      {"---\nrunner: tmux\nsync: Rebase\n---\n", "", "",
       "invalid sync \"Rebase\": expected rebase or merge"},
      // Malformed: the whole block is ignored, the body still starts after it.
      {"---\nrunner: tmux\nagents:\n  id: claude\n---\n", "", "", ""},
      {"---\nrunner tmux\n---\n", "", "", ""},
      // Unclosed: no front matter at all.
      {"---\nrunner: tmux\n", "", "", ""},
      // A list where a scalar belongs is ignored; a scalar agents gives none.
      {"---\nrunner:\n  - x: y\nagents: claude\n---\n", "", "", ""},
      {"  ---  \nrunner: cmux\n\t---\n", "cmux", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseContent(c.fm + "### L <!-- id:l -->\n- [ ] T <!-- id:t -->\n", nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.fm;
      // rfind at position 0 checks only that the message starts with the expected text, so the
      // rest of a longer message is not compared.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.fm << r.error().message();
    EXPECT_EQ(r->file.runner, c.runner) << c.fm;
    EXPECT_EQ(r->file.sync, c.sync) << c.fm;
    EXPECT_EQ(r->file.agents, c.agents) << c.fm;
    // Every accepted case still reads the body after the block.
    EXPECT_EQ(r->file.totalCount, 1) << c.fm;
  }
}

TEST(FrontMatter, UnclosedMarkerLineIsBody) {
  auto r = parseContent("---\nrunner: tmux\n### L <!-- id:l -->\n- [ ] T <!-- id:t -->\n", nullptr);
  ASSERT_TRUE(r);
  // Without a closing marker nothing is front matter, so the runner stays empty, yet the task
  // under the list still counts.
  EXPECT_EQ(r->file.runner, "");
  EXPECT_EQ(r->file.totalCount, 1);
}

TEST(Ids, InjectIntoLines) {
  struct Case {
    std::string line, want;
  };
  // An existing comment gets the id at its front; with none, a comment is appended before any
  // '\r', and an unclosed comment gets a separate closed one placed before it.
  const Case cases[] = {
      {"- [ ] Fix login", "- [ ] Fix login <!-- id:k3x9q2 -->"},
      {"- [ ] Fix login <!-- agent:claude -->", "- [ ] Fix login <!-- id:k3x9q2 agent:claude -->"},
      {"- [ ] Tight <!--agent:x-->", "- [ ] Tight <!--id:k3x9q2 agent:x-->"},
      {"- [ ] Empty <!---->", "- [ ] Empty <!--id:k3x9q2-->"},
      {"- [ ] Crlf\r", "- [ ] Crlf <!-- id:k3x9q2 -->\r"},
      {"### List  ", "### List   <!-- id:k3x9q2 -->"},
      {"### L <!-- instructions: go -->", "### L <!-- id:k3x9q2 instructions: go -->"},
      // An unclosed comment must not swallow the new one.
      {"### L <!-- instructions: a id: b", "### L <!-- id:k3x9q2 --> <!-- instructions: a id: b"},
      {"- [ ] T <!-- oops\r", "- [ ] T <!-- id:k3x9q2 --> <!-- oops\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(injectID(c.line, "k3x9q2"), c.want) << c.line;
}

TEST(ParseTasks, AssignsIdsOnceAndKeepsEveryOtherByte) {
  testing::TempDir dir;
  // CRLF endings, a code fence, a free comment line and a missing final newline test that only id
  // insertions change the file.
  const std::string original =
      "---\r\nrunner: tmux\r\n---\r\n"
      "# Backlog  \r\n"
      "Intro with trailing spaces   \r\n"
      "### Todo\r\n"
      "- [ ] Fix login <!-- agent:claude -->\r\n"
      "  > keep   \r\n"
      "```\r\n"
      "- [ ] Fenced\r\n"
      "```\r\n"
      "<!-- a developer's note -->\r\n"
      "- [x] Done already <!-- id:d0ne01 -->";  // no final newline
  std::string path = dir.write("TODO.md", original);
  // Set to 0644 so that the 0600 expected after the write shows the file was replaced.
  chmod(path.c_str(), 0644);

  auto first = parseTasks(path);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->lists.size(), 1u);
  const auto& tasks = first->lists[0].tasks;
  ASSERT_EQ(tasks.size(), 3u);
  // RawLine is the line as read, before the id went in.
  EXPECT_EQ(tasks[0].rawLine, "- [ ] Fix login <!-- agent:claude -->\r");
  // The two spaces, '>' and one space are stripped, while the trailing spaces and '\r' stay.
  EXPECT_EQ(tasks[0].description, "keep   \r");

  std::string after = testing::slurp(path);
  std::string listId = first->lists[0].id, a = tasks[0].id, f = tasks[1].id;
  std::string want = original;
  // Each expected change is applied to one copy of the original, at its first occurrence.
  auto replace = [&](const std::string& from, const std::string& to) {
    auto p = want.find(from);
    ASSERT_NE(p, std::string::npos);
    want.replace(p, from.size(), to);
  };
  replace("### Todo\r\n", "### Todo <!-- id:" + listId + " -->\r\n");
  replace("<!-- agent:claude -->", "<!-- id:" + a + " agent:claude -->");
  replace("- [ ] Fenced\r\n", "- [ ] Fenced <!-- id:" + f + " -->\r\n");
  EXPECT_EQ(after, want);
  EXPECT_EQ(testing::fileMode(path), 0600u);

  struct stat before {};
  stat(path.c_str(), &before);
  // The second parse finds every id, and the unchanged inode shows the file was not replaced, not
  // merely that its bytes are equal.
  auto second = parseTasks(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(testing::slurp(path), after);
  struct stat again {};
  stat(path.c_str(), &again);
  EXPECT_EQ(before.st_ino, again.st_ino) << "a parse without new ids must not rewrite the file";
  EXPECT_EQ(second->lists[0].tasks[0].id, a);
  EXPECT_EQ(second->lists[0].tasks[0].rawLine,
            "- [ ] Fix login <!-- id:" + a + " agent:claude -->\r");
}

TEST(ParseTasks, InvalidSettingsWriteNothing) {
  testing::TempDir dir;
  // The body lacks ids, yet the failing runner must stop the parse before anything is written.
  const std::string content = "---\nrunner: screen\n---\n### L\n- [ ] No id yet\n";
  std::string path = dir.write("TODO.md", content);
  auto r = parseTasks(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("runner: screen is not supported", 0), 0u);
  EXPECT_EQ(testing::slurp(path), content);

  auto missing = parseTasks(dir.file("nope.md"));
  ASSERT_FALSE(missing);
  // A read error is wrapped with "read " and the path.
  EXPECT_EQ(missing.error().message(),
            "read " + dir.file("nope.md") + ": no such file or directory");
}

// Points ORVANE_HOME at a temporary home for each test and restores it afterwards, treating an
// empty earlier value as unset.
class Images : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = getenv("ORVANE_HOME") ? getenv("ORVANE_HOME") : "";
    setenv("ORVANE_HOME", home.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) {
      unsetenv("ORVANE_HOME");
    } else {
      setenv("ORVANE_HOME", old_.c_str(), 1);
    }
  }
  testing::TempDir home;
  testing::TempDir work;
  std::string old_;
};

TEST_F(Images, AbsoluteImagesAreCopiedAndReferencesRewritten) {
  // The file name has a space, and the backlog refers to it once with %20 and once with '+'; both
  // must resolve to it.
  work.write("a b.PNG", "png-bytes");
  std::string backlog = work.write(
      "TODO.md", "### L <!-- id:l -->\n- [ ] T <!-- id:t -->\n> see ![shot](" + work.path() +
                     "/a%20b.PNG) and ![again](" + work.path() + "/a+b.PNG)\n");
  auto r = parseTasks(backlog);
  ASSERT_TRUE(r) << r.error().message();
  // printf png-bytes | sha256sum | cut -c1-16
  const std::string name = "ea80334363eed145.png";
  const std::string ref = "~/.orvane/images/" + name;
  EXPECT_EQ(r->lists[0].tasks[0].description, "see ![shot](" + ref + ") and ![again](" + ref + ")");
  EXPECT_EQ(testing::slurp(home.file(".orvane/images/" + name)), "png-bytes");
  // The copied image must be 0644, the images directory 0755 and the .orvane directory 0700.
  EXPECT_EQ(testing::fileMode(home.file(".orvane/images/" + name)), 0644u);
  EXPECT_EQ(testing::fileMode(home.file(".orvane/images")), 0755u);
  EXPECT_EQ(testing::fileMode(home.file(".orvane")), 0700u);
  // The backlog itself is rewritten with the new reference.
  EXPECT_NE(testing::slurp(backlog).find("> see ![shot](" + ref + ")"), std::string::npos);
}

TEST_F(Images, OtherReferencesAreLeftAndTheFileIsNotRewritten) {
  work.write("x.bmp", "bmp");
  // A relative path, a .bmp file, a missing file, a path under /dev and a bad percent escape must
  // all be left as written.
  std::string content =
      "### L <!-- id:l -->\n- [ ] T <!-- id:t -->\n"
      "> ![rel](img/a.png) ![bmp](" +
      work.path() + "/x.bmp) ![gone](" + work.path() +
      "/missing.png) ![dev](/dev/null.png) ![bad](%zz/a.png)\n";
  std::string backlog = work.write("TODO.md", content);
  chmod(backlog.c_str(), 0644);
  auto r = parseTasks(backlog);
  ASSERT_TRUE(r);
  // Unchanged content and mode show the file was not rewritten.
  EXPECT_EQ(testing::slurp(backlog), content);
  EXPECT_EQ(testing::fileMode(backlog), 0644u);
}

}  // namespace
}  // namespace orvane::backlog

namespace orvane::backlog {
namespace {

// Odd comment layouts (found by fuzzing among others): the first parse adds
// ids, the second must find them all and change nothing.
TEST(Ids, AssignmentIsIdempotentOnOddLines) {
  const std::string lines[] = {
      "### L <!-- id  - id: ainstructions:",
      "### L <!-- x --> <!-- instructions: y",
      "### <!---->",
      "### A --> b <!-- c",
      "- [ ] a <!-- --> b <!-- agent:x -->",
      "- [ ] fix <!-- valid:yes",
      "- [ ]  ",
      "- [ ] <!-->",
  };
  for (const auto& line : lines) {
    // Placed under an id-less header and above an id-less task, so the first parse always adds
    // ids.
    std::string content = "### Top\n" + line + "\n- [ ] after\n";
    auto first = parseContent(content, nullptr);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->changed) << line;
    auto second = parseContent(first->content, nullptr);
    ASSERT_TRUE(second);
    // The second parse must find every id the first one wrote.
    EXPECT_FALSE(second->changed) << line << "\n->\n" << first->content;
  }
}

}  // namespace
}  // namespace orvane::backlog

namespace orvane::backlog {
namespace {

// Hostile inputs finish in linear time with a result or a clear error.
TEST(ParseRobustness, HugeAndBinaryInputs) {
  // The inputs are a task line of 250000 unclosed openers, many closed comments on a task and on a
  // header, 1 MiB of pseudo-random bytes, 1 MiB of newlines, and a header of unclosed openers.
  std::string unclosed;
  for (int i = 0; i < 250000; ++i) unclosed += "<!--";
  std::string many;
  for (int i = 0; i < 120000; ++i) many += "<!--a-->";
  std::string binary;
  uint32_t x = 12345;
  // The top byte of a running 32-bit recurrence fills the buffer, so the input is the same on
  // every run.
  for (int i = 0; i < (1 << 20); ++i) {
    x = x * 1664525 + 1013904223;
    binary.push_back(static_cast<char>(x >> 24));
  }
  for (const std::string& body :
       {"### L\n- [ ] " + unclosed + "\n", "### L\n- [ ] t " + many + "\n### " + many + "\n",
        "### L\n" + binary, std::string(1 << 20, '\n'), "### " + unclosed + "\n"}) {
    auto r = parseContent(body, nullptr);
    ASSERT_TRUE(r);
    // Whatever ids were added must be found again on a reparse.
    if (r->changed) {
      EXPECT_FALSE(parseContent(r->content, nullptr)->changed);
    }
  }

  // 50 MB: one task whose description is most of the file.
  std::string big = "### L <!-- id:l -->\n- [ ] T <!-- id:t -->\n";
  // Each quote line is 101 bytes, so about 519000 of them take the file past 50 MiB.
  const std::string quoteLine = "> " + std::string(98, 'q') + "\n";
  while (big.size() < (50u << 20)) big += quoteLine;
  testing::TempDir dir;
  std::string path = dir.write("TODO.md", big);
  auto r = parseTasks(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->totalCount, 1);
  // The description must keep nearly all of them, more than 49 MiB.
  EXPECT_GT(r->lists[0].tasks[0].description.size(), 49u << 20);
}

}  // namespace
}  // namespace orvane::backlog
