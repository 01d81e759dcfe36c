// The registration side of `start`: the directory a `start` runs in
// registered with the daemon (a starter backlog made where there is none),
// and the daemon run in this process (daemon/process.h), registering its own
// directory when started in the foreground.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cli/daemon_calls.h"
#include "cli/project.h"
#include "cli/start.h"
#include "core/assembly.h"
#include "core/project.h"
#include "daemon/process.h"
#include "daemon/run.h"
#include "daemon/stamp.h"
#include "net/http_client.h"

namespace orvane::cli {
namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Result<> ensureProjectBootstrapped(const std::string& cwd) {
  if (files::exists(files::joinPath(cwd, paths::kLocalTasksFile)) ||
      files::exists(files::joinPath(cwd, paths::kTasksFile))) {
    return {};
  }
  if (!files::exists(files::joinPath(cwd, ".git"))) {
    return fail(fmt::format(
        "no TODO.md or TODO.local.md in {}, and no git repository here either — run `orvane "
        "init` to set up the project before `orvane start`",
        cwd));
  }
  if (auto created = core::ensureTasksFile(cwd); !created) return fail(created.error());
  return {};
}

}  // namespace

std::string detectChatEnv() {
  if (!envValue("CLAUDECODE").empty()) return "claude-code";
  if (!envValue("OPENCODE").empty()) return "opencode";
  for (const char* name :
       {"PI_CODING_AGENT", "PI_AGENT_ID", "PI_AGENT_NAME", "PI_RUNTIME", "PI_SESSION_ID"}) {
    if (!envValue(name).empty()) return "pi";
  }
  // Codex's shell tool names its conversation; nothing else sets these.
  for (const char* name : {"CODEX_THREAD_ID", "CODEX_SESSION_ID"}) {
    if (!envValue(name).empty()) return "codex";
  }
  return "";
}

std::string& orchestratorSetting() {
  static std::string value;
  return value;
}

Result<std::string> postRegister(const std::string& url, const daemon::RegisterRequest& request) {
  auto reply = net::httpRequest("POST", url, daemon::toJSON(request), "application/json",
                                std::chrono::seconds(5));
  if (!reply) return fail(reply.error().wrap("POST /api/register"));
  if (reply->status != 200 && reply->status != 409) {
    return fail(fmt::format("register failed: {} {}", reply->status, trimSpace(reply->body)));
  }
  // The slug the project holds: another repository may hold the one asked
  // for. A daemon that does not say keeps the one asked for.
  auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("slug");
    if (it != doc.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return request.slug;
}

Result<std::string> registerCwd(int port) {
  auto cwd = currentDir();
  if (!cwd) return fail(cwd.error());
  if (auto ok = ensureProjectBootstrapped(*cwd); !ok) return fail(ok.error());
  auto mainRepo = resolveMainRepo(*cwd);
  if (!mainRepo) return fail(mainRepo.error());
  auto slug = computeSlug(*cwd);
  if (!slug) return fail(slug.error());
  if (auto host = core::parseOrchestrator(orchestratorSetting()); !host) {
    return fail(host.error().wrap("--orchestrator"));
  }
  auto registered = postRegister(fmt::format("http://127.0.0.1:{}/api/register", port),
                                 {.cwd = *cwd,
                                  .mainRepo = *mainRepo,
                                  .projectName = *slug,
                                  .slug = *slug,
                                  .chatEnv = detectChatEnv(),
                                  .orchestrator = orchestratorSetting()});
  if (!registered) return fail(registered.error());
  reclaimListClaims({.port = [port] { return port; }}, *registered, *mainRepo);
  return registered;
}

Result<> runDaemon(SelfRegister selfRegister) {
  // The daemon started in the foreground registers the directory it started
  // in as soon as it listens.
  daemon::OnListening registerSelf;
  if (selfRegister == SelfRegister::Yes) {
    registerSelf = [](int port) {
      if (auto r = registerCwd(port); !r) {
        std::fprintf(stderr, "register cwd: %s\n", r.error().message().c_str());
      }
    };
  }
  return daemon::runDaemon(std::move(registerSelf));
}

}  // namespace orvane::cli
