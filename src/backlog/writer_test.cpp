/*
 * Tests the line editors, lock and prompt helpers against real temporary files. The status cases
 * place each line between a CRLF line and a last line with no newline, so stray byte changes show
 * up. Further tests cover out-of-range numbers and file modes, the legacy lock notice, the lock
 * path hash, frontmatter round trips, ID format, prompt files, and several forked processes
 * writing through the lock at once.
 */
#include "backlog/writer.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "backlog/frontmatter.h"
#include "backlog/grammar.h"
#include "backlog/ids.h"
#include "backlog/parser.h"
#include "support/test_support.h"

namespace orvane::backlog {
namespace {

enum class Op { Todo, Doing, Done, DoneWithMeta };

// Maps each operation to its writer call; DoneWithMeta always passes agent "claude" and branch
// "main". Values outside the four enumerators give false.
Result<bool> apply(Op op, const std::string& path, int line) {
  switch (op) {
    case Op::Todo:
      return markTaskTodo(path, line);
    case Op::Doing:
      return markTaskDoing(path, line);
    case Op::Done:
      return markTaskDone(path, line, "", "");
    case Op::DoneWithMeta:
      return markTaskDone(path, line, "claude", "main");
  }
  return false;
}

TEST(Writer, StatusEditsChangeOnlyTheExpectedLine) {
  struct Case {
    Op op;
    std::string line;
    bool changed;
    std::string want;  // the line afterwards
  };
  // Done on "- [x] Fix" reports a change although the text is identical, because matching is what
  // counts. The indented task never matches, and a trailing '\r' stays after any comment that is
  // appended.
  const Case cases[] = {
      {Op::Doing, "- [ ] Fix <!-- id:a -->", true, "- [~] Fix <!-- id:a -->"},
      {Op::Doing, "- [~] Fix <!-- id:a -->", false, "- [~] Fix <!-- id:a -->"},
      {Op::Doing, "- [x] Fix", false, "- [x] Fix"},
      {Op::Doing, "- [ ]", true, "- [~]"},
      {Op::Todo, "- [?] Fix <!-- id:a -->", true, "- [ ] Fix <!-- id:a -->"},
      {Op::Todo, "- [x] Fix\r", true, "- [ ] Fix\r"},
      {Op::Todo, "- [ ] Fix", false, "- [ ] Fix"},
      {Op::Todo, "  - [~] Indented", false, "  - [~] Indented"},
      {Op::Done, "- [~] Fix <!-- id:a -->", true, "- [x] Fix <!-- id:a -->"},
      {Op::Done, "- [x] Fix", true, "- [x] Fix"},
      {Op::Done, "### Heading", false, "### Heading"},
      {Op::DoneWithMeta, "- [~] Fix login <!-- id:k3x9q2 agent:codex -->", true,
       "- [x] Fix login <!-- id:k3x9q2 agent:claude branch:main -->"},
      {Op::DoneWithMeta, "- [ ] Fix", true, "- [x] Fix <!-- agent:claude branch:main -->"},
      {Op::DoneWithMeta, "- [?] Fix\r", true, "- [x] Fix <!-- agent:claude branch:main -->\r"},
      {Op::DoneWithMeta, "- [?] F <!--agent:a branch:task/x-y id:q-->", true,
       "- [x] F <!--id:q agent:claude branch:main-->"},
      {Op::DoneWithMeta, "- [?] F <!-- agent:a -->", true,
       "- [x] F <!-- agent:claude branch:main -->"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string before = "# T\r\n\n" + c.line + "\nlast line, no newline";
    std::string path = dir.write("TODO.md", before);
    auto r = apply(c.op, path, 3);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.changed) << c.line;
    EXPECT_EQ(testing::slurp(path), "# T\r\n\n" + c.want + "\nlast line, no newline") << c.line;
  }
}

TEST(Writer, OutOfRangeLinesChangeNothing) {
  testing::TempDir dir;
  std::string path = dir.write("TODO.md", "- [ ] a\n- [ ] b\n");
  // Starting at 0644 shows that a no-op leaves the mode alone while a real edit replaces the file
  // with 0600.
  chmod(path.c_str(), 0644);
  // 0 and -1 are rejected before locking; 4 and 100 lie past the file's three lines.
  for (int line : {0, -1, 4, 100}) {
    auto r = markTaskDoing(path, line);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << line;
  }
  // Line 3 exists (the empty one after the final newline) but is no task.
  EXPECT_FALSE(*markTaskDoing(path, 3));
  EXPECT_EQ(testing::slurp(path), "- [ ] a\n- [ ] b\n");
  EXPECT_EQ(testing::fileMode(path), 0644u);
  EXPECT_TRUE(*markTaskDoing(path, 2));
  EXPECT_EQ(testing::fileMode(path), 0600u);
  // A missing backlog is an error, not "unchanged": the read failure comes back wrapped with "read
  // <path>".
  auto missing = markTaskDoing(dir.file("gone.md"), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read " + dir.file("gone.md") + ": no such file or directory");
}

TEST(Writer, LegacyLockIsRemovedWithANotice) {
  testing::TempDir dir;
  std::string path = dir.write("TODO.md", "- [ ] a\n");
  dir.write("TODO.md.orvane.lock", "");
  ::testing::internal::CaptureStderr();
  // The second call prints nothing because the legacy file is already gone, so stderr holds
  // exactly one notice.
  ASSERT_TRUE(markTaskDoing(path, 1));
  ASSERT_TRUE(markTaskTodo(path, 1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "orvane: removed legacy lock " + path + ".orvane.lock\n");
  EXPECT_FALSE(std::ifstream(path + ".orvane.lock").good());
}

TEST(Writer, LockPathIsKeyedByTheAbsolutePath) {
  testing::TempDir home;
  // With ORVANE_HOME set, the lock lands under that directory's .orvane/locks.
  setenv("ORVANE_HOME", home.path().c_str(), 1);
  std::string lock = todoLockPath("/src/app/TODO.md");
  // printf /src/app/TODO.md | sha256sum | cut -c1-16
  EXPECT_EQ(lock, home.path() + "/.orvane/locks/8f5e4e3879d5ab74.lock");
  // "." and ".." are resolved before hashing, so this spelling maps to the same lock.
  EXPECT_EQ(todoLockPath("/src/app/./x/../TODO.md"), lock);
  unsetenv("ORVANE_HOME");
}

TEST(Writer, SerializeFrontmatter) {
  // An empty agent list is written as "agents: []", and an empty sync or runner leaves that key
  // out.
  EXPECT_EQ(serializeFrontmatter({}, "tmux", ""),
            "---\n# AgentRunner backend: cmux | tmux | zellij\nrunner: tmux\nagents: []\n---");
  EXPECT_EQ(serializeFrontmatter({{"claude", "Claude", "claude"}}, "", "merge"),
            "---\n# Branch-sync policy: rebase | merge (absent = rebase)\nsync: merge\nagents:\n"
            "  - id: claude\n    label: Claude\n    command: claude\n---");
  // What it writes reads back.
  std::vector<AgentConfig> agents{{"a", "A", "run a"}, {"b", "B", "run b"}};
  // The trailing newline follows the closing "---" as it would in a real file, and the parsed
  // agents, runner and sync must equal what was written.
  auto parsed = parseContent(serializeFrontmatter(agents, "zellij", "rebase") + "\n", nullptr);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->file.agents, agents);
  EXPECT_EQ(parsed->file.runner, "zellij");
  EXPECT_EQ(parsed->file.sync, "rebase");
}

TEST(Ids, SixHexCharacters) {
  std::regex hex6("^[0-9a-f]{6}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = newID();
    EXPECT_TRUE(std::regex_match(id, hex6)) << id;
    seen.insert(id);
  }
  // 50 random IDs must give more than 45 distinct values, which leaves room for a few chance
  // collisions.
  EXPECT_GT(seen.size(), 45u);
}

TEST(Writer, PromptFiles) {
  testing::TempDir dir;
  auto path = writePromptFile(dir.file("tasks/k3"), "prompt", "first");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.file("tasks/k3/prompt.md"));
  ASSERT_TRUE(writePromptFile(dir.file("tasks/k3"), "prompt", "second"));
  EXPECT_EQ(testing::slurp(*path), "second");
  EXPECT_EQ(testing::fileMode(*path), 0600u);
  // The second write replaces the content, the file stays 0600, and the created directory is 0755.
  EXPECT_EQ(testing::fileMode(dir.file("tasks/k3")), 0755u);
  dir.write("file", "");
  // A regular file stands where a directory is needed, so mkdir fails.
  auto bad = writePromptFile(dir.file("file/sub"), "p", "x");
  ASSERT_FALSE(bad);
  // rfind at position 0 checks only that the message starts with "mkdir <dir>: ".
  EXPECT_EQ(bad.error().message().rfind("mkdir " + dir.file("file/sub") + ": ", 0), 0u);
}

// Several processes flip different tasks while another appends lines, all
// through the backlog lock: afterwards every change is there and the file
// still parses.
TEST(Writer, ConcurrentWritersLoseNothing) {
  // Each worker owns ten consecutive task lines. The appender only adds lines at the end, so every
  // task keeps its line number and the fixed numbers stay valid under the lock.
  testing::TempDir dir;
  testing::TempDir home;
  setenv("ORVANE_HOME", home.path().c_str(), 1);
  constexpr int kWorkers = 4;
  constexpr int kTasksEach = 10;
  constexpr int kAppends = 30;
  std::string content = "---\nrunner: tmux\n---\n### L <!-- id:l0 -->\n";
  for (int i = 0; i < kWorkers * kTasksEach; ++i) {
    content += "- [ ] Task " + std::to_string(i) + " <!-- id:t" + std::to_string(i) + " -->\n";
  }
  std::string path = dir.write("TODO.md", content);
  const int firstTaskLine = 5;

  std::vector<pid_t> children;
  for (int w = 0; w < kWorkers; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      bool ok = true;
      for (int k = 0; k < kTasksEach; ++k) {
        int line = firstTaskLine + w * kTasksEach + k;
        ok = ok && markTaskDoing(path, line).value_or(false);
        ok = ok && markTaskDone(path, line, "agent" + std::to_string(w), "main").value_or(false);
      }
      // _exit leaves the forked child without running the parent's exit handlers or test-framework
      // teardown.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  pid_t appender = fork();
  if (appender == 0) {
    for (int i = 0; i < kAppends; ++i) {
      auto r = withTodoLock(path, [&]() -> Result<> {
        std::string now = testing::slurp(path);
        // The read and the write both happen under the lock, so no worker edit can fall between
        // them and be lost.
        return atomicWrite(path, now + "- [ ] Appended " + std::to_string(i) + "\n");
      });
      if (!r) _exit(1);
    }
    _exit(0);
  }
  children.push_back(appender);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // The file has only one list header, so every original and appended task lands in list 0, 40
  // plus 30 in all.
  auto parsed = parseTasks(path);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto& tasks = parsed->lists.at(0).tasks;
  ASSERT_EQ(tasks.size(), static_cast<size_t>(kWorkers * kTasksEach + kAppends));
  for (int i = 0; i < kWorkers * kTasksEach; ++i) {
    EXPECT_EQ(tasks[i].status, Status::Done) << i;
    // Task i belongs to worker i / kTasksEach; for example, task 23 was marked by agent2.
    EXPECT_EQ(tasks[i].agent, "agent" + std::to_string(i / kTasksEach)) << i;
    EXPECT_EQ(tasks[i].branch, "main");
  }
  for (int i = 0; i < kAppends; ++i) {
    EXPECT_EQ(tasks[kWorkers * kTasksEach + i].title, "Appended " + std::to_string(i));
  }
  // The variable is cleared so later tests use the normal home directory.
  unsetenv("ORVANE_HOME");
}

}  // namespace
}  // namespace orvane::backlog
