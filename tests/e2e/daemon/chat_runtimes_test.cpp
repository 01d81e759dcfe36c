// The whole loop with the real coding runtimes (Claude Code, Codex, Open
// Code, Pi, pinned in tests/clients/package-lock.json), each as the chat and
// as the dispatched agent, in a private tmux server with a scratch home, as
// an unprivileged user, offline: a scripted model on 127.0.0.1 plays the
// model (tests/clients/model-server.mjs) and a dead-end proxy refuses
// everything else. `orvane init` installs the skills where each runtime finds
// them and writes the agent's default command, the start command is typed
// into the chat, board clicks are typed by the router, the agent started by
// that command commits the task's work, and the task goes from todo to an
// approved commit.
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <iostream>

#include "base/files.h"
#include "base/strings.h"
#include "test_loop.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

struct ModelPorts {
  int model = 0;
  int proxy = 0;
};

// One chat runtime: how to configure, start and recognise it.
struct ChatRuntime {
  std::string id;      // as `orvane init` names it
  std::string folder;  // its own folder in the home, which init detects
  std::string sigil;   // how a skill is invoked: "/" or "$"
  std::string command;
  std::string ready;  // on screen once it takes input
  // Files to write under the home (path, content) and the environment.
  std::function<std::vector<std::pair<std::string, std::string>>(const std::string& repo,
                                                                 const ModelPorts&)>
      files;
  std::vector<std::string> env;
};

// Test names and failure messages show the runtime by its id.
void PrintTo(const ChatRuntime& rt, std::ostream* os) { *os << rt.id; }

std::string modelURL(const ModelPorts& p) { return fmt::format("http://127.0.0.1:{}", p.model); }

const std::vector<ChatRuntime>& runtimes() {
  static const std::vector<ChatRuntime> all = {
      {.id = "claude",
       .folder = ".claude",
       .sigil = "/",
       .command = "claude",
       .ready = "\u276f",
       .files =
           [](const std::string& repo, const ModelPorts&) {
             return std::vector<std::pair<std::string, std::string>>{
                 {".claude.json", fmt::format(R"({{"hasCompletedOnboarding": true,
                     "projects": {{"{}": {{"hasTrustDialogAccepted": true}}}}}})",
                                              repo)},
                 {".claude/settings.json",
                  // The bypass-mode warning is answered once by the developer.
                  R"({"permissions": {"allow": ["Bash"]}, "disableAutoMode": "disable",
                      "skipDangerousModePermissionPrompt": true})"}};
           },
       .env = {"ANTHROPIC_AUTH_TOKEN=test-token", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
               "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL=1"}},
      {.id = "codex",
       .folder = ".codex",
       .sigil = "$",
       // The chat runs orvane, which talks to the daemon: no sandbox.
       .command = "codex --no-daemon --sandbox danger-full-access --ask-for-approval never",
       .ready = "for shortcuts",
       .files =
           [](const std::string& repo, const ModelPorts& p) {
             return std::vector<std::pair<std::string, std::string>>{
                 {".codex/config.toml",
                  fmt::format("model = \"scripted\"\nmodel_provider = \"scripted\"\n"
                              "check_for_update_on_startup = false\n\n"
                              "[model_providers.scripted]\nname = \"Scripted\"\n"
                              "base_url = \"{}/v1\"\nenv_key = \"SCRIPTED_API_KEY\"\n"
                              "wire_api = \"responses\"\n\n"
                              "[projects.\"{}\"]\ntrust_level = \"trusted\"\n\n"
                              "[notice]\nhide_full_access_warning = true\n",
                              modelURL(p), repo)}};
           },
       .env = {"SCRIPTED_API_KEY=test-key"}},
      {.id = "opencode",
       .folder = ".config/opencode",
       .sigil = "/",
       .command = "opencode",
       .ready = "ctrl+p commands",
       .files =
           [](const std::string&, const ModelPorts& p) {
             return std::vector<std::pair<std::string, std::string>>{
                 {".config/opencode/opencode.json",
                  fmt::format(R"({{"provider": {{"scripted": {{"npm": "@ai-sdk/openai-compatible",
                       "name": "Scripted", "options": {{"baseURL": "{}/v1", "apiKey": "test-key"}},
                       "models": {{"scripted": {{"name": "Scripted"}}}}}}}},
                     "model": "scripted/scripted", "small_model": "scripted/scripted",
                     "autoupdate": false, "share": "disabled",
                     "permission": {{"bash": "allow"}}}})",
                              modelURL(p))}};
           },
       .env = {"OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DISABLE_MODELS_FETCH=1",
               "OPENCODE_DISABLE_LSP_DOWNLOAD=1", "OPENCODE_DISABLE_DEFAULT_PLUGINS=1"}},
      {.id = "pi",
       .folder = ".pi",
       .sigil = "/",
       .command = "pi",
       .ready = "0.0%/",
       .files =
           [](const std::string&, const ModelPorts& p) {
             return std::vector<std::pair<std::string, std::string>>{
                 {".pi/agent/models.json",
                  fmt::format(R"({{"providers": {{"scripted": {{"baseUrl": "{}/v1",
                       "api": "openai-completions", "apiKey": "test-key",
                       "compat": {{"supportsDeveloperRole": false, "supportsReasoningEffort": false}},
                       "models": [{{"id": "scripted", "name": "Scripted", "reasoning": false,
                         "input": ["text"], "contextWindow": 128000, "maxTokens": 4096,
                         "cost": {{"input": 0, "output": 0, "cacheRead": 0, "cacheWrite": 0}}}}]}}}}}})",
                              modelURL(p))},
                 {".pi/agent/settings.json",
                  R"({"defaultProvider": "scripted", "defaultModel": "scripted"})"}};
           },
       .env = {"PI_OFFLINE=1"}},
  };
  return all;
}

class ChatRuntimeLoop : public LoopProject, public ::testing::WithParamInterface<ChatRuntime> {
 protected:
  void SetUp() override {
    LoopProject::SetUp();
    ASSERT_EQ(
        ::access((std::string(CLIENTS_DIR) + "/node_modules/.bin/" + runtime().id).c_str(), X_OK),
        0)
        << "the chat runtimes are not installed: run `npm ci` in " << CLIENTS_DIR;
    runAsNormalUser();
    clientsBin = reachable(std::string(CLIENTS_DIR) + "/node_modules") + "/.bin";
    startModel();
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- chat screen\n"
                << chatScreen() << "---- agent screen\n"
                << agentScreen() << "---- router log\n"
                << home.read(".orvane/router-shop.log") << "---- model log\n"
                << state.read("model.log") << "---- proxy log\n"
                << state.read("proxy.log");
    }
    LoopProject::TearDown();
    if (modelPid > 0) {
      ::kill(modelPid, SIGTERM);
      ::waitpid(modelPid, nullptr, 0);
    }
  }

  const ChatRuntime& runtime() const { return GetParam(); }

  void startModel() {
    auto pid = proc::spawn({"node", std::string(CLIENTS_DIR) + "/model-server.mjs", state.path()},
                           {.session = proc::Session::New});
    ASSERT_TRUE(pid) << pid.error().message();
    modelPid = *pid;
    ASSERT_TRUE(eventually([&] { return files::exists(state.file("ports.json")); }, 10s));
    std::string ports = state.read("ports.json");
    ASSERT_EQ(std::sscanf(ports.c_str(), R"({"model":%d,"proxy":%d})", &model.model, &model.proxy),
              2)
        << ports;
  }

  // The runtime's own configuration, a PATH that finds orvane in login
  // shells too (Codex runs its tool through one), then `orvane init`.
  void installRuntime() {
    const ChatRuntime& rt = runtime();
    home.write(rt.folder + "/.keep", "");
    for (const auto& [path, content] : rt.files(repo, model)) home.write(path, content);
    home.write(".bash_profile",
               fmt::format("export PATH='{}:{}':\"$PATH\"\n", binDir(), clientsBin));
    ::unlink(home.file(".orvane/config.yaml").c_str());
    giveToUser();
    auto init = orvane({"init"});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    const std::string config = home.read(".orvane/config.yaml");
    EXPECT_NE(config.find("skills_installed:\n  - " + rt.id + "\n"), std::string::npos) << config;

    // The backlog offers the runtime as an agent, with the command init wrote.
    const std::string entry = "  - id: " + rt.id + "\n";
    size_t at = config.find(entry);
    ASSERT_NE(at, std::string::npos) << config;
    size_t end = config.find("\n", config.find("    command: ", at));
    std::string text = backlog();
    text.insert(text.find("  - id: fake\n"), config.substr(at, end + 1 - at));
    root.write("shop/TODO.md", text);
    giveToUser();
    git("commit -qam 'the runtime as an agent'");
  }

  std::string binDir() const { return files::dirName(orvaneBin); }

  // The chat in its own tmux session. The runtime's environment is the tmux
  // server's, so that the agents' panes, which the same server opens, have
  // it too; nothing of the machine's own chat leaks in.
  void startRuntime() {
    const ChatRuntime& rt = runtime();
    std::string environment = fmt::format(
        "env -u CLAUDECODE -u OPENCODE -u PI_CODING_AGENT -u CODEX_THREAD_ID -u CODEX_SESSION_ID "
        "PATH='{}:{}':\"$PATH\" HTTP_PROXY=http://127.0.0.1:{p} HTTPS_PROXY=http://127.0.0.1:{p} "
        "http_proxy=http://127.0.0.1:{p} https_proxy=http://127.0.0.1:{p} "
        "NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost ANTHROPIC_BASE_URL={} ",
        binDir(), clientsBin, modelURL(model), fmt::arg("p", model.proxy));
    for (const auto& e : rt.env) environment += e + " ";
    root.write("chat.sh", "#!/bin/sh\nexec " + rt.command + "\n");
    ::chmod(root.file("chat.sh").c_str(), 0755);
    giveToUser();
    sh(asUser + tmuxEnv() + environment + "tmux new-session -d -s chat -x 200 -y 50 -c '" + repo +
           "' '" + root.file("chat.sh") + "'",
       repo);
    ASSERT_TRUE(eventually([&] { return chatScreen().find(rt.ready) != std::string::npos; }, 60s))
        << chatScreen();
  }

  // The screen of the agent's pane (its tmux session is orvane-<worktree>).
  std::string agentScreen() {
    const std::string sessions = tmux("list-sessions -F '#S'", false).out;
    for (auto name : splitView(sessions, '\n')) {
      if (name.starts_with("orvane-")) {
        return tmux("capture-pane -p -S -50 -t '" + std::string(name) + "'", false).out;
      }
    }
    return "";
  }

  // Types a line into the chat as a developer would, and presses Enter.
  void type(const std::string& text) {
    tmux("send-keys -t chat -l '" + text + "'");
    std::this_thread::sleep_for(300ms);
    tmux("send-keys -t chat Enter");
  }

  std::string routerLog() { return home.read(".orvane/router-shop.log"); }
  std::string modelLog() { return state.read("model.log"); }
  // Where the model's log shows the review command, or npos.
  static size_t reviewIn(const std::string& log) {
    const size_t quoted = log.find("orvane review 'a1b2c3'");
    return quoted != std::string::npos ? quoted : log.find("orvane review a1b2c3");
  }
  // Whether a chat turn ended after the review command ran. Counting turns
  // would not do: a command typed while the chat is busy may join the turn
  // in progress (Codex steers it in) instead of starting its own.
  bool reviewTurnOver() {
    const std::string log = modelLog();
    const size_t review = reviewIn(log);
    return review != std::string::npos && log.find(" turn end\n", review) != std::string::npos;
  }

  TempDir state;
  std::string clientsBin;
  ModelPorts model;
  pid_t modelPid = -1;
};

TEST_P(ChatRuntimeLoop, BoardClicksTypedIntoTheRealChat) {
  const ChatRuntime& rt = runtime();
  installRuntime();
  startRuntime();

  // Codex and Open Code take Enter on a bare command name as picking it from
  // their suggestion list; a blank after the name closes the list.
  type(rt.sigil + "orvane-start" + (rt.id == "codex" || rt.id == "opencode" ? " " : ""));
  ASSERT_TRUE(eventually([&] { return files::exists(home.file(".orvane/router-shop.pid")); }, 60s))
      << modelLog();
  ASSERT_TRUE(eventually([&] {
    return http("GET", api("orchestrator")).body.find(R"("canDispatch":true)") != std::string::npos;
  })) << http("GET", api("orchestrator")).body;

  // A dispatch click, typed by the router, run by the chat; the runtime,
  // started as the agent by its default command, commits and asks for
  // review; the review is typed and run.
  ASSERT_EQ(
      http("POST", api("dispatch"), fmt::format(R"({{"taskId":"a1b2c3","agentId":"{}"}})", rt.id))
          .status,
      202);
  ASSERT_TRUE(
      eventually([&] { return files::exists(home.file(".orvane/tasks/a1b2c3/meta.json")); }, 60s))
      << modelLog();
  const auto dispatched = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] { return backlog().find("- [?] Add greeting file") != std::string::npos; }, 90s))
      << backlog();
  const double toCommit =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - dispatched).count();
  std::cout << rt.id << " as the agent: its commit and [?] " << fmt::format("{:.1f}", toCommit)
            << " s after the dispatch\n";
  RecordProperty("seconds_to_commit", fmt::format("{:.1f}", toCommit));
  EXPECT_EQ(git("log -1 --format=%s task/a1b2c3-add-greeting-file"), "Add notes for task a1b2c3\n");
  ASSERT_TRUE(eventually([&] { return reviewIn(modelLog()) != std::string::npos; }, 60s))
      << modelLog();

  // A follow-up through the chat reaches the running agent, which answers
  // it (typed once the review's turn is over, as a developer would).
  ASSERT_TRUE(eventually([&] { return reviewTurnOver(); }, 60s)) << modelLog();
  type(rt.sigil + "orvane-follow-up a1b2c3 add a test for the greeting");
  ASSERT_TRUE(eventually(
      [&] { return agentScreen().find("follow-up received, on it") != std::string::npos; }, 60s))
      << agentScreen();

  // An approve click: one commit, the task done.
  const std::string before = git("rev-parse HEAD");
  ASSERT_EQ(http("POST", api("approve"), R"({"taskId":"a1b2c3"})").status, 202);
  ASSERT_TRUE(eventually(
      [&] { return backlog().find("- [x] Add greeting file") != std::string::npos; }, 60s))
      << backlog();
  ASSERT_TRUE(eventually([&] { return git("rev-parse HEAD^") == before; }));
  EXPECT_NE(git("log -1 --format=%s").find("[a1b2c3] feat: Add greeting file"), std::string::npos);
  EXPECT_EQ(git("show --format= --name-only HEAD"), "TODO.md\nnotes/a1b2c3.md\n");

  // Every command the router typed was seen arriving in the chat.
  const std::string log = routerLog();
  for (const std::string& command :
       {"orvane-dispatch a1b2c3 " + rt.id, std::string("orvane-review a1b2c3"),
        std::string("orvane-approve a1b2c3")}) {
    EXPECT_NE(log.find(fmt::format("\"{}{}\" into tmux:", rt.sigil, command)), std::string::npos)
        << command << "\n"
        << log;
  }
  EXPECT_EQ(log.find("not confirmed"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ChatRuntimeLoop, ::testing::ValuesIn(runtimes()),
                         [](const auto& info) { return info.param.id; });

}  // namespace
}  // namespace orvane::testing
