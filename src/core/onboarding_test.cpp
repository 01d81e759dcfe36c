#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "backlog/frontmatter.h"
#include "backlog/lint.h"
#include "backlog/parser.h"
#include "core/config.h"
#include "core/project.h"
#include "support/test_support.h"

namespace orvane::core {
namespace {

using backlog::Priority;
using backlog::Status;

// A UI double that records every confirm question in asked and answers each one with the same
// fixed Result, so a test can make it accept, decline or fail; input returns its default, select
// returns an empty string, and notifications are dropped.
class ConfirmUI final : public UI {
 public:
  explicit ConfirmUI(Result<bool> answer) : answer_(std::move(answer)) {}
  // Public so that a test can keep reading it through a raw pointer after the Project has taken
  // ownership of the UI.
  std::vector<std::pair<std::string, std::string>> asked;

  Result<bool> confirm(const std::string& title, const std::string& detail) override {
    asked.emplace_back(title, detail);
    return answer_;
  }
  Result<std::string> input(const std::string&, const std::string& d) override { return d; }
  Result<std::string> select(const std::string&, const std::vector<std::string>&) override {
    return std::string();
  }
  void notify(const std::string&, const std::string&) override {}
  void setStatus(const std::string&, const std::string&) override {}

 private:
  Result<bool> answer_;
};

// True only for exactly six lowercase hex digits: "a1b2c3" passes, while "A1B2C3" and "a1b2c"
// fail.
bool isSixHex(const std::string& id) {
  return id.size() == 6 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class Onboarding : public ::testing::Test {
 protected:
  // Overwriting ORVANE_HOME before each test means ensureTasksFile, which takes only a directory,
  // finds whatever configuration a test saved into home; TearDown removes the variable again.
  void SetUp() override { setenv("ORVANE_HOME", home.path().c_str(), 1); }
  void TearDown() override { unsetenv("ORVANE_HOME"); }

  // A Project started in `cwd`, asking `ui`; the UI stays reachable through the
  // returned pointer.
  std::unique_ptr<Project> makeProject(const std::string& cwd, std::unique_ptr<UI> ui) {
    // The logger appends each message to logs, so a test can tell whether onboarding logged
    // anything.
    return std::make_unique<Project>(
        Deps{.cwd = cwd,
             .mainRepo = cwd,
             .projectName = "app",
             .home = home.path(),
             .ui = std::move(ui),
             .logger = [this](std::string_view m) { logs.emplace_back(m); }});
  }

  // home is the machine home that ORVANE_HOME names; dir is the project directory; each test gets
  // fresh, empty ones.
  testing::TempDir home;
  testing::TempDir dir;
  std::vector<std::string> logs;
};

// A tmux runner and two agents, unlike the default Config, so tests can tell whether these
// settings reached the rendered front matter.
const Config kConfig{
    .version = "0.9.12",
    .runner = "tmux",
    .agents = {{.id = "claude", .label = "Claude", .command = "claude {promptFile}"},
               {.id = "pi", .label = "Pi", .command = "pi {promptFile}"}}};

TEST(StarterBacklog, ParsesWithTheConfiguredSettings) {
  auto text = renderStarterTasks(kConfig);
  ASSERT_TRUE(text) << text.error().message();
  // rfind(prefix, 0) returns 0 only when the text starts with the prefix: the front matter for
  // kConfig, then a blank line and the opening of the format guide's HTML comment.
  EXPECT_EQ(text->rfind(
                backlog::serializeFrontmatter(kConfig.agents, "tmux", "rebase") + "\n\n<!--\n", 0),
            0u);

  auto parsed = backlog::parseContent(*text, nullptr);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Every list and task already has its id: parsing adds nothing.
  EXPECT_FALSE(parsed->changed);
  const auto& file = parsed->file;
  EXPECT_EQ(file.agents, kConfig.agents);
  EXPECT_EQ(file.runner, "tmux");
  EXPECT_EQ(file.sync, "rebase");
  ASSERT_EQ(file.lists.size(), 2u);

  const auto& tutorial = file.lists[0];
  EXPECT_EQ(tutorial.name, "Getting Started");
  EXPECT_EQ(tutorial.instructions, "");
  ASSERT_EQ(tutorial.tasks.size(), 8u);
  for (size_t i = 0; i < tutorial.tasks.size(); ++i) {
    const auto& task = tutorial.tasks[i];
    SCOPED_TRACE(task.title);
    // Tutorial titles are numbered from 1, so the third task's title starts with "3. ".
    EXPECT_EQ(task.title.rfind(std::to_string(i + 1) + ". ", 0), 0u);
    EXPECT_EQ(task.status, Status::Todo);
    EXPECT_NE(task.description, "");
  }

  const auto& reference = file.lists[1];
  EXPECT_EQ(reference.name, "Reference — Format Examples");
  EXPECT_NE(reference.instructions, "");
  ASSERT_EQ(reference.tasks.size(), 4u);
  struct Shown {
    Status status;
    Priority priority;
    const char* marker;  // as written before the title
  };
  // One task per status; the Done task has no marker yet parses as Low, the same priority as a
  // single "!".
  const Shown shown[] = {{Status::Todo, Priority::Low, "! "},
                         {Status::Doing, Priority::Medium, "!! "},
                         {Status::Review, Priority::High, "!!! "},
                         {Status::Done, Priority::Low, ""}};
  for (size_t i = 0; i < 4; ++i) {
    const auto& task = reference.tasks[i];
    SCOPED_TRACE(task.rawLine);
    EXPECT_EQ(task.status, shown[i].status);
    EXPECT_EQ(task.priority, shown[i].priority);
    // Drops a six-byte checkbox prefix such as "- [ ] "; the next check then requires the marker
    // to be followed by something other than another '!', so "!! " cannot pass as the start of
    // "!!! ".
    std::string afterBox = task.rawLine.substr(6);
    EXPECT_TRUE(afterBox.starts_with(shown[i].marker));
    EXPECT_NE(afterBox[std::string_view(shown[i].marker).size()], '!');
    EXPECT_NE(task.description, "");
  }
}

// Rendering twice must give different texts, because every {id} placeholder is filled with a fresh
// id on each call.
TEST(StarterBacklog, EveryPlaceholderGetsItsOwnID) {
  auto first = renderStarterTasks(kConfig);
  auto second = renderStarterTasks(kConfig);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->find("{id}"), std::string::npos);
  EXPECT_NE(*first, *second);

  auto parsed = backlog::parseContent(*first, nullptr);
  ASSERT_TRUE(parsed);
  std::vector<std::string> ids;
  for (const auto& list : parsed->file.lists) {
    ids.push_back(list.id);
    for (const auto& task : list.tasks) ids.push_back(task.id);
  }
  // 14 ids are 2 list ids, 8 tutorial tasks and 4 reference tasks.
  ASSERT_EQ(ids.size(), 14u);
  for (const auto& id : ids) EXPECT_TRUE(isSixHex(id)) << id;
  // The set is as large as the vector only when no id repeats.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(StarterBacklog, LintsWithoutAnyDiagnostic) {
  // Covers both kConfig and the default Config, which renders cmux and no agents.
  for (const Config& config : {kConfig, Config{}}) {
    auto text = renderStarterTasks(config);
    ASSERT_TRUE(text);
    EXPECT_TRUE(backlog::lintContent(*text).empty());
    // Without its ids, so that the parser writes every one of them itself.
    std::string bare =
        std::regex_replace(std::regex_replace(*text, std::regex(" <!-- id:[0-9a-f]{6} -->"), ""),
                           std::regex("<!-- id:[0-9a-f]{6} "), "<!-- ");
    auto parsed = backlog::parseContent(bare, nullptr);
    ASSERT_TRUE(parsed);
    // Masking every id as "id:?" in both texts makes them equal whatever values the parser picked,
    // so the parser must restore each id in the same place.
    EXPECT_EQ(std::regex_replace(parsed->content, std::regex("id:[0-9a-f]{6}"), "id:?"),
              std::regex_replace(*text, std::regex("id:[0-9a-f]{6}"), "id:?"));
    auto diagnostics = backlog::lintContent(parsed->content);
    // Each diagnostic is reported with its line, code and message, not just as a count.
    for (const auto& d : diagnostics) ADD_FAILURE() << d.line << " " << d.code << " " << d.message;
  }
}

TEST(StarterBacklog, FormatGuideSitsBetweenFrontMatterAndLists) {
  auto text = renderStarterTasks(Config{});
  ASSERT_TRUE(text);
  // The default Config yields the cmux runner and an empty agent list.
  const std::string head = backlog::serializeFrontmatter({}, "cmux", "rebase") + "\n\n";
  ASSERT_EQ(text->rfind(head, 0), 0u);
  // The guide's closing "-->" is followed directly by two blank lines and the first list heading.
  size_t end = text->find("-->\n\n\n### Getting Started <!-- id:");
  ASSERT_NE(end, std::string::npos);
  // end + 4 keeps "-->\n": with a 100-byte head and end at 900, the guide spans bytes 100 to 903,
  // 804 bytes long.
  std::string guide = text->substr(head.size(), end + 4 - head.size());
  EXPECT_EQ(guide.rfind("<!--\n", 0), 0u);
  // One comment: nothing inside closes it early, and none of its lines is
  // read as a list or a task.
  EXPECT_EQ(guide.find("-->"), guide.size() - 4);
  size_t at = 0;
  // The guide ends with the newline after "-->", so every find succeeds and the loop stops at
  // guide.size().
  while (at < guide.size()) {
    size_t nl = guide.find('\n', at);
    std::string line = guide.substr(at, nl - at);
    EXPECT_FALSE(line.starts_with("#") || line.starts_with("- [")) << line;
    at = nl + 1;
  }
  // The guide's example task stays an example.
  auto parsed = backlog::parseContent(*text, nullptr);
  ASSERT_TRUE(parsed);
  // 12 is 8 tutorial tasks plus 4 reference tasks, and the single completed one is the reference
  // Done task; the guide's example is counted in neither.
  EXPECT_EQ(parsed->file.totalCount, 12);
  EXPECT_EQ(parsed->file.completedCount, 1);
}

TEST(StarterBacklog, TutorialNamesTheCommands) {
  auto text = renderStarterTasks(kConfig);
  ASSERT_TRUE(text);
  // A trailing space requires the text to write an argument after the command.
  for (const char* command : {"/orvane-dispatch <id> <agent>", "/orvane-review", "/orvane-approve",
                              "/orvane-clean", "/orvane-discard", "/orvane-follow-up <id> ",
                              "orvane subscribe ", ".orvane-tutorial/hello.txt"}) {
    EXPECT_NE(text->find(command), std::string::npos) << command;
  }
}

TEST_F(Onboarding, EnsureWritesOnlyWhereNoBacklogIs) {
  // With either backlog name already present, ensureTasksFile returns false, leaves the file
  // untouched and adds nothing, so the directory still holds exactly one entry.
  for (const char* existing : {"TODO.md", "TODO.local.md"}) {
    SCOPED_TRACE(existing);
    testing::TempDir d;
    d.write(existing, "# mine\n");
    auto created = ensureTasksFile(d.path());
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_FALSE(*created);
    EXPECT_EQ(d.read(existing), "# mine\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()),
                            std::filesystem::directory_iterator()),
              1);
  }

  const std::string todo = dir.file("TODO.md");
  auto created = ensureTasksFile(dir.path());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  EXPECT_EQ(testing::fileMode(todo), 0600u);
  // Without a machine configuration: cmux and no agents.
  auto file = backlog::parseTasks(todo);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->runner, "cmux");
  EXPECT_TRUE(file->agents.empty());
  EXPECT_EQ(file->sync, "rebase");
  // A second call finds the file the first one wrote and returns false.
  EXPECT_EQ(*ensureTasksFile(dir.path()), false);
}

// `start` and the daemon it spawns both make sure the project has a backlog:
// one of them creates it, whole, and nobody ever sees half of it.
TEST_F(Onboarding, RacingCreatorsMakeOneWholeBacklog) {
  // Twenty rounds, each with four creators and one reader on a fresh directory, give the race many
  // chances to show.
  for (int round = 0; round < 20; ++round) {
    testing::TempDir d;
    std::atomic<int> created{0}, failed{0};
    std::atomic<bool> sawHalf{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        auto r = ensureTasksFile(d.path());
        if (!r) {
          ++failed;
        } else if (*r) {
          ++created;
        }
      });
    }
    threads.emplace_back([&] {  // a reader, as the daemon's first parse would be
      for (int i = 0; i < 200; ++i) {
        std::string text = d.read("TODO.md");
        // A non-empty read without any "### " list heading counts as a partial file; an empty read
        // is not counted.
        if (!text.empty() && text.find("### ") == std::string::npos) sawHalf = true;
      }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(failed, 0);
    EXPECT_FALSE(sawHalf);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()),
                            std::filesystem::directory_iterator()),
              1);  // no temporary file left behind
  }
}

TEST_F(Onboarding, EnsureUsesTheMachineConfiguration) {
  // Writes kConfig into the home that ORVANE_HOME names, where ensureTasksFile looks for it.
  ASSERT_TRUE(kConfig.save(home.path()));
  ASSERT_TRUE(*ensureTasksFile(dir.path()));
  const std::string before = dir.read("TODO.md");
  auto file = backlog::parseTasks(dir.file("TODO.md"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->runner, "tmux");
  EXPECT_EQ(file->agents, kConfig.agents);
  // Reading it back leaves it byte for byte as written.
  EXPECT_EQ(dir.read("TODO.md"), before);
}

TEST_F(Onboarding, EnsureReportsWriteFailures) {
  const std::string missing = dir.file("no/such/dir");
  auto r = ensureTasksFile(missing);
  ASSERT_FALSE(r);
  // The error names the full target path, followed by the errno text.
  EXPECT_EQ(r.error().message(), "write " + missing + "/TODO.md: no such file or directory");
}

TEST_F(Onboarding, AcceptedWritesAndStagesTheBacklog) {
  testing::initRepo(dir.path());
  auto ui = std::make_unique<ConfirmUI>(true);
  // Stays valid while the project owns the UI, so the test can inspect the questions afterwards.
  ConfirmUI* asked = ui.get();
  auto project = makeProject(dir.path(), std::move(ui));

  auto created = project->onboardIfMissing();
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  ASSERT_EQ(asked->asked.size(), 1u);
  EXPECT_EQ(asked->asked[0].first, "No TODO.md found");
  EXPECT_EQ(asked->asked[0].second,
            "Create a TODO.md in " + dir.path() +
                "?\norvane will open so you can set up lists and tasks visually.");
  EXPECT_EQ(testing::fileMode(dir.file("TODO.md")), 0600u);
  EXPECT_EQ(testing::sh("git diff --cached --name-only", dir.path()).out, "TODO.md\n");
  // Nothing is logged when git add succeeds.
  EXPECT_TRUE(logs.empty());

  // A second run finds the backlog and asks nothing.
  EXPECT_FALSE(*project->onboardIfMissing());
  EXPECT_EQ(asked->asked.size(), 1u);
}

TEST_F(Onboarding, DeclinedOrFailedQuestionCreatesNothing) {
  struct Case {
    const char* name;
    Result<bool> answer;
    std::optional<std::string> error;
  };
  // A "no" answer is a success carrying false; a UI error is returned with its message unchanged.
  const std::vector<Case> cases = {{"no", false, std::nullopt},
                                   {"ui error", fail("input closed"), "input closed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir repo;
    testing::initRepo(repo.path());
    auto project = makeProject(repo.path(), std::make_unique<ConfirmUI>(c.answer));
    auto created = project->onboardIfMissing();
    if (c.error) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().message(), *c.error);
    } else {
      ASSERT_TRUE(created);
      EXPECT_FALSE(*created);
    }
    EXPECT_FALSE(std::filesystem::exists(repo.file("TODO.md")));
    // An empty porcelain status shows that nothing was written or staged.
    EXPECT_EQ(testing::sh("git status --porcelain", repo.path()).out, "");
  }
}

TEST_F(Onboarding, ExistingLocalBacklogIsNotQuestioned) {
  dir.write("TODO.local.md", "### Mine\n");
  auto ui = std::make_unique<ConfirmUI>(true);
  ConfirmUI* asked = ui.get();
  auto project = makeProject(dir.path(), std::move(ui));
  EXPECT_FALSE(*project->onboardIfMissing());
  EXPECT_TRUE(asked->asked.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("TODO.md")));
}

TEST_F(Onboarding, StagingFailureIsOnlyLogged) {
  // Not a repository: the file is written, git add fails.
  auto project = makeProject(dir.path(), std::make_unique<ConfirmUI>(true));
  auto created = project->onboardIfMissing();
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  EXPECT_TRUE(std::filesystem::exists(dir.file("TODO.md")));
  ASSERT_EQ(logs.size(), 1u);
  // Onboarding still returns true; the staging failure appears only in the log, as a fixed prefix
  // followed by git's own error.
  EXPECT_EQ(logs[0].rfind("onboarding: git add TODO.md non-fatal: git add TODO.md: ", 0), 0u)
      << logs[0];
}

TEST_F(Onboarding, WithoutAUINothingIsWritten) {
  // Without a UI to confirm, onboardIfMissing returns false without asking and writes nothing.
  auto project = makeProject(dir.path(), nullptr);
  auto created = project->onboardIfMissing();
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  EXPECT_FALSE(std::filesystem::exists(dir.file("TODO.md")));
}

}  // namespace
}  // namespace orvane::core
