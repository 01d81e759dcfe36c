/*
 * Runs doctor: a fixed sequence of checks, each printing a ✓ or ✗ line at once and recording any
 * failure, followed by a summary of the failures with hints. The config and backlog checks gather
 * agent entries, which the agent-command check then passes to checkAgents. The daemon check sets
 * the port that every later request uses, and the orchestrator and queue checks run only when the
 * daemon answers. The skills check looks at folders under the home directory. Doctor keeps a
 * reference to the DoctorEnv, so that object must outlive it.
 */
#include "setup/doctor.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "base/settings.h"
#include "base/strings.h"
#include "core/config.h"
#include "net/daemon_client.h"
#include "net/json.h"
#include "setup/agent_checks.h"
#include "setup/runtimes.h"

namespace orvane::setup {
namespace {

// One failed check: "label — detail" (or the label alone) and what to do.
struct Check {
  std::string label;
  std::string detail;
  std::string hint;

  // Agent failures pass their whole line as the label with no detail, so the summary prints them
  // alone.
  [[nodiscard]] std::string text() const {
    return detail.empty() ? label : fmt::format("{} — {}", label, detail);
  }
};

class Doctor {
 public:
  explicit Doctor(const DoctorEnv& env) : env_(env) {}

  void run() {
    print("orvane {}\n\n", settings::kVersion);
    print("✓ orvane {}\n", settings::kVersion);
    checkMultiplexer();
    checkConfig();
    checkBacklog();
    checkAgentCommands();
    // port_ is set only inside checkDaemon, so it has to run before the two checks that talk to
    // the daemon.
    if (checkDaemon()) {
      checkOrchestrator();
      checkQueue();
    }
    checkSkills();
    summary();
  }

 private:
  template <class... Args>
  void print(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(env_.out, format, std::forward<Args>(args)...);
    // Flushing after every print shows each line before a slower step, such as a daemon request,
    // starts.
    std::fflush(env_.out);  // one line per check as it goes
  }

  void failed(std::string label, std::string detail, std::string hint) {
    failures_.push_back({std::move(label), std::move(detail), std::move(hint)});
  }

  void checkMultiplexer() {
    // The first name found in this order is reported, and the names after it are not looked up.
    for (const char* name : {"cmux", "tmux", "zellij"}) {
      if (env_.lookPath(name)) {
        print("✓ multiplexer: {} (on PATH)\n", name);
        return;
      }
    }
    print("✗ multiplexer: none found on PATH\n");
    failed("multiplexer", "", "install cmux, tmux, or zellij");
  }

  void checkConfig() {
    auto home = env_.home();
    if (!home) {
      print("✗ config: {}\n", home.error().message());
      failed("config", "", "could not resolve home dir");
      return;
    }
    auto config = core::loadConfig(*home);
    if (!config) {
      print("✗ config: {}\n", config.error().message());
      failed("config", "", "run `orvane init`");
      return;
    }
    std::vector<std::string> ids;
    for (const auto& a : config->agents) ids.push_back(a.id);
    // Config agents go to the back, and checkBacklog inserts the backlog's agents at the front.
    // Whichever of the two runs first, a command present in both lists is reported under the
    // backlog's id once checkAgents skips the later duplicate.
    agents_.insert(agents_.end(), config->agents.begin(), config->agents.end());
    print("✓ config: runner={}, agents=[{}]\n", config->runner, join(ids, ", "));
  }

  void checkBacklog() {
    auto repo = env_.mainRepo();
    if (!repo) {
      print("✗ TODO.md: {}\n", repo.error().message());
      failed("TODO.md", "", "not in a git repo");
      return;
    }
    auto file = env_.parseBacklog(paths::resolveTasksPath(*repo));
    if (!file) {
      print("✗ TODO.md: {}\n", file.error().message());
      failed("TODO.md", "", "fix frontmatter or task syntax");
      return;
    }
    print("✓ TODO.md: runner={}, {} agents, {} tasks\n", file->runner, file->agents.size(),
          file->totalCount);
    // The backlog's agents are the ones dispatch runs.
    agents_.insert(agents_.begin(), file->agents.begin(), file->agents.end());
  }

  void checkAgentCommands() {
    auto home = env_.home();
    // An unresolved home is passed as an empty string instead of skipping the agent checks, so the
    // PATH checks still run.
    for (const auto& check : checkAgents(agents_, {.lookPath = env_.lookPath,
                                                  .home = home ? *home : std::string(),
                                                  .euid = env_.euid()})) {
      print("{} {}\n", check.ok ? "✓" : "✗", check.line);
      if (!check.ok) failed(check.line, "", check.hint);
    }
  }

  Result<net::HttpResponse> get(const std::string& path) {
    return net::httpRequest("GET", fmt::format("http://127.0.0.1:{}{}", port_, path), "", "",
                            env_.timeout);
  }

  net::DaemonClient daemon(const std::string& slug) const {
    return net::DaemonClient(net::DaemonClient::projectUrl(port_, slug), net::loopbackTransport(),
                             env_.timeout);
  }

  bool checkDaemon() {
    port_ = env_.port();
    // Only a failed request counts as not running; the status of the reply to "/" is not looked
    // at.
    if (!get("/")) {
      print("✗ daemon: not running on :{}\n", port_);
      failed("daemon", fmt::format("not running on :{}", port_),
             "run `orvane start` from a chat session");
      return false;
    }
    print("✓ daemon: running on :{}\n", port_);
    return true;
  }

  void checkOrchestrator() {
    constexpr const char* kLabel = "orchestrator";
    auto slug = env_.slug();
    if (!slug) {
      print("✗ {}: {}\n", kLabel, slug.error().message());
      failed(kLabel, "", "could not compute project slug");
      return;
    }
    auto reply = daemon(*slug).orchestrator();
    if (!reply) {
      print("✗ {}: {}\n", kLabel, reply.error().message());
      failed(kLabel, "", "daemon unreachable");
      return;
    }
    // A 404 is read as the daemon not knowing this project's slug.
    if (reply->status == 404) {
      print("✗ {}: project {} not registered\n", kLabel, quote(*slug));
      failed(kLabel, "", "run `/orvane-start` in a chat session");
      return;
    }
    // Any other answer is read as the reply it should be.
    auto state =
        reply->status == 200 ? std::move(reply->value) : net::decodeOrchestrator(reply->body);
    // For a 200, state is the reply's decoded value; for other statuses it is the body decoded
    // here. If either fails to decode, it is reported as an unexpected response.
    if (!state) {
      print("✗ {}: {}\n", kLabel, state.error().message());
      failed(kLabel, "", "unexpected daemon response");
      return;
    }
    std::string name = state->kind.empty() ? state->handle : state->kind + ":" + state->handle;
    // A missing alive field counts as not alive.
    if (state->alive.value_or(false)) {
      print("✓ {}: {} (alive, canDispatch={})\n", kLabel, name, state->canDispatch);
      return;
    }
    print("✗ {}: {} (not alive — router may have died)\n", kLabel, name);
    failed(kLabel, "", "router not polling — run `/orvane-start` again");
  }

  void checkQueue() {
    auto slug = env_.slug();
    if (!slug) return;
    // A zero wait asks for the queue as it stands. Any error skips the check silently, with no
    // line and no failure recorded.
    auto reply = daemon(*slug).actions(std::chrono::seconds(0), env_.timeout);
    if (!reply) return;
    // Only the number matters here: the elements of any array, whatever
    // each action holds.
    auto list = net::parseJson(reply->body);
    // JSON that does not parse, or a body that is not an array, shows as zero pending.
    const size_t pending = list && list->is_array() ? list->size() : 0;
    print("✓ actions queue: {} pending\n", pending);
  }

  void checkSkills() {
    auto home = env_.home();
    if (!home) return;
    // The runtimes as this line names them. One counts when its skills
    // folder or a folder of its own exists; where Pi's own folder exists it
    // also needs its prompt templates, the only files a typed /name runs.
    const std::pair<const char*, const char*> shown[] = {
        {"claude-code", "claude"}, {"opencode", "opencode"}, {"pi", "pi"}, {"codex", "codex"}};
    auto exists = [&](const std::string& rel) {
      struct stat st {};
      return ::stat(files::joinPath(*home, rel).c_str(), &st) == 0;
    };
    std::vector<std::string> installed, missing;
    for (const auto& [name, id] : shown) {
      const InitRuntime* rt = findRuntime(id);
      // A runtime id that findRuntime does not know is skipped without any output.
      if (rt == nullptr) continue;
      const auto own = rt->ownDirs();
      const bool ownFound = std::any_of(own.begin(), own.end(), exists);
      // A runtime with neither folder is taken as absent from this machine and joins neither list.
      if (!exists(rt->skillsDir) && !ownFound) continue;
      bool ok = holdsSkill(files::joinPath(*home, rt->skillsDir));
      // Example: pi with its own folder found and a promptsDir set counts as installed only when
      // both its skills folder and its prompts folder hold an orvane- entry.
      if (ok && ownFound && !rt->promptsDir.empty()) {
        ok = holdsSkill(files::joinPath(*home, rt->promptsDir));
      }
      (ok ? installed : missing).emplace_back(name);
    }
    // Only the case where every detected runtime lacks skills is a failure. A partial install
    // still prints a ✓ line that names the missing runtimes.
    if (installed.empty() && !missing.empty()) {
      print("✗ skills: not installed in [{}]\n", join(missing, ", "));
      failed("skills", "", "run `orvane init`");
    } else if (installed.empty()) {
      print("✓ skills: no runtimes detected (run `orvane init` after installing an agent)\n");
    } else if (!missing.empty()) {
      print("✓ skills: installed in [{}] (missing: [{}] — run `orvane init`)\n",
            join(installed, ", "), join(missing, ", "));
    } else {
      print("✓ skills: installed in [{}]\n", join(installed, ", "));
    }
  }

  void summary() {
    if (failures_.empty()) {
      print("\nAll checks passed. orvane is healthy.\n");
      return;
    }
    // Failures are listed in the order they were recorded, which follows the order of the checks
    // in run.
    print("\n{} check(s) failed:\n", failures_.size());
    for (const auto& f : failures_) {
      print("  ✗ {}\n", f.text());
      if (!f.hint.empty()) print("    → {}\n", f.hint);
    }
    print("\nRun `orvane logs` for daemon diagnostics.\n");
  }

  // Whether `dir` holds an entry named orvane-*; an unreadable directory
  // holds none.
  static bool holdsSkill(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    // The "." and ".." entries never match the prefix, so an empty folder returns false.
    while (const dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with("orvane-")) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    return found;
  }

  const DoctorEnv& env_;
  std::vector<backlog::AgentConfig> agents_;
  int port_ = 0;
  std::vector<Check> failures_;
};

}  // namespace

// The Doctor lives only for this call, so its reference to env stays valid throughout.
void runDoctor(const DoctorEnv& env) { Doctor(env).run(); }

}  // namespace orvane::setup
