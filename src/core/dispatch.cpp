#include "core/dispatch.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backlog/ids.h"
#include "backlog/parser.h"
#include "backlog/writer.h"
#include "base/debuglog.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/agent_liveness.h"
#include "core/agent_watch.h"
#include "core/dispatch_lock.h"
#include "core/errors.h"
#include "core/orchestrator.h"
#include "core/prompt.h"
#include "git/git.h"
#include "git/worktree.h"

namespace orvane::core {

// Everything resolvePlan reads from the backlog for one dispatch: the task, the list holding it
// (its name and instructions feed the prompt), and the agent command. agentLabel stays empty when
// the command came from the action. runnerKind is the backlog's runner setting.
struct Dispatch::Plan {
  backlog::Task task;
  std::string listID;
  std::string listName;
  std::string listInstructions;
  std::string agentCommand;
  std::string agentLabel;
  std::string runnerKind;
};

namespace {
// The same path is built by run to check it for control characters, by writeAgentScript to write
// the script and by runSteps to type it, so all three must derive it this one way.
std::string launcherPath(const std::string& home, const std::string& taskID) {
  return files::joinPath(taskDir(home, taskID), "run-agent.sh");
}

// A path typed into the agent's shell: quoted whenever it holds anything but
// the characters a shell leaves alone.
std::string typedPath(const std::string& path) {
  // Example: a path like /home/me/.orvane/tasks/a1b2c3/run-agent.sh passes every character and is
  // typed as is. A path holding a space goes to shellQuote whole at the first such character.
  for (char c : path) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '/' || c == '.' || c == '_' || c == '-';
    if (!plain) return shellQuote(path);
  }
  return path;
}
}  // namespace

// Checks that need no state. Each refusal here returns before the lock, the worktree or any pane
// exists.
Result<DispatchReport> Dispatch::run(const DispatchAction& action) {
  if (action.taskID.empty()) return fail("dispatch: TaskID required");
  if (action.agentID.empty() && action.agentCommand.empty()) {
    return fail("dispatch: AgentID or AgentCommand required");
  }
  // The orchestrator handle and runner kind come as a pair: exactly one of them set is refused.
  if (action.orchestratorHandle.empty() != action.orchestratorRunnerKind.empty()) {
    return fail(ErrOrchestratorIncomplete);
  }
  // Both ids end up in paths, in the launcher script and in typed text.
  if (!backlog::isValidTaskID(action.taskID)) {
    return fail(fmt::format("dispatch: invalid task id {}", quote(action.taskID)));
  }
  // An agent id is checked only when given, since a dispatch by override command alone may leave
  // it empty. This refusal is logged as well as returned.
  if (!action.agentID.empty() && !backlog::isValidAgentID(action.agentID)) {
    auto refused = fmt::format("dispatch: invalid agent id {}: it must match {}",
                               quote(action.agentID), backlog::kAgentIDRule);
    deps().logger(refused);
    return fail(refused);
  }
  // The launcher's path is typed into the agent's pane: refused before
  // anything is made, not after the pane is open.
  const std::string launcher = launcherPath(deps().home, action.taskID);
  // findControlChar yields the first offending character. describe turns it into the text both the
  // log and the error carry, such as the character and its byte offset. The error carries
  // ErrUntypableText so callers can test for this case.
  if (auto c = findControlChar(launcher)) {
    dbg::warn(deps().logger, "dispatch", "refused", "task={} reason={}", action.taskID,
              quote(describe(*c)));
    return fail(Error(fmt::format("dispatch: the launcher path {} holds {}, which a terminal "
                                  "would act on rather than show; nothing was dispatched",
                                  quote(launcher), describe(*c)),
                      ErrUntypableText));
  }
  return dispatchTask(action);
}

Result<DispatchReport> Dispatch::dispatchTask(const DispatchAction& action) {
  // Checked before the lock is taken, so this refusal creates no task directory or lock file.
  if (auto r = git::assertNotBareRepo(deps().mainRepo); !r) return fail(r.error());
  const std::string& id = action.taskID;
  // A task this Project already tracks counts as dispatched: success with an empty report, not an
  // error.
  if (project_.isTracked(id)) {
    deps().logger(fmt::format("dispatch: task {} already active", id));
    return {};
  }
  // Another process holding the lock is also a quiet success. Only a failure to create or write
  // the lock file is an error.
  auto lock = acquireDispatchLock(deps().home, id, deps().logger);
  if (!lock) return fail(lock.error().wrap("dispatch lock"));
  if (*lock == LockState::Held) {
    deps().logger(fmt::format("dispatch: lock held by another process for {}", id));
    return {};
  }
  // Releases the lock on every return below, including failures after rollback. It holds
  // references to deps() and id, which both outlive this scope. Release errors are dropped.
  struct Release {
    const Deps& deps;
    const std::string& id;
    ~Release() { (void)releaseDispatchLock(deps.home, id, deps.logger); }
  } release{deps(), id};

  // readTaskMeta nests two results: the outer one for read errors, the inner one for a missing
  // record. A record with an agent handle whose worktree still exists means an earlier dispatch is
  // live, so this one is skipped. A record whose worktree path is empty or gone is stale and is
  // deleted before dispatching afresh. A read error goes straight on to dispatch.
  if (auto meta = readTaskMeta(deps().home, id); meta && *meta && !(*meta)->agentHandle.empty()) {
    const std::string& path = (*meta)->worktreePath;
    if (!path.empty() && files::exists(path)) {
      deps().logger(fmt::format("dispatch: meta + worktree exist for {}, skipping", id));
      return {};
    }
    (void)deleteTaskMeta(deps().home, id);
  }
  auto plan = resolvePlan(action);
  if (!plan) return fail(plan.error());
  return runSteps(action, *plan);
}

Result<Dispatch::Plan> Dispatch::resolvePlan(const DispatchAction& action) {
  auto file = backlog::parseTasks(project_.tasksPath());
  if (!file) return fail(file.error().wrap("parse tasks"));
  Plan plan;
  bool found = false;
  for (const auto& list : file->lists) {
    for (const auto& task : list.tasks) {
      if (task.id != action.taskID) continue;
      if (task.status != backlog::Status::Todo) return fail(ErrTaskNotTodo);
      plan.task = task;
      plan.listID = list.id;
      plan.listName = list.name;
      plan.listInstructions = list.instructions;
      found = true;
      break;
    }
    if (found) break;
  }
  if (!found) return fail(ErrTaskNotTodo);
  if (!action.agentCommand.empty()) {
    plan.agentCommand = action.agentCommand;
  } else {
    for (const auto& agent : file->agents) {
      if (agent.id == action.agentID) {
        plan.agentCommand = agent.command;
        plan.agentLabel = agent.label;
        break;
      }
    }
  }
  if (plan.agentCommand.empty()) {
    return fail(fmt::format("agent {} not found in TODO.md (and no override command supplied)",
                            quote(action.agentID)));
  }
  plan.runnerKind = file->runner;
  return plan;
}

// Order matters. The worktree exists before the pane, which opens in it. The task is tracked
// before the backlog is touched, so rollback can untrack it. Before the pane exists, only the
// worktree (with its branch) is removed on failure. After that, rollback undoes everything.
Result<DispatchReport> Dispatch::runSteps(const DispatchAction& action, const Plan& plan) {
  const std::string& id = action.taskID;
  // The branch checked out in workDir becomes the new branch's base. If it cannot be read, an
  // empty base is passed to createWorktree and recorded in the task.
  const std::string baseBranch = git::getCurrentBranch(deps().workDir).value_or("");
  auto wt = git::createWorktree(deps().mainRepo,
                                git::worktreeBaseDir(deps().mainRepo, deps().projectName), id,
                                plan.task.title, baseBranch);
  if (!wt) {
    deps().logger(fmt::format("dispatch: {}: create worktree: {}", id, wt.error().message()));
    return fail(wt.error().wrap("create worktree"));
  }

  if (!deps().runner) {
    (void)git::removeWorktree(deps().mainRepo, wt->path, wt->branch);
    return fail("runner newAgent: no runner for this project");
  }
  // The pane title is id, project name and task title, for example "a1b2c3 - app: Fix login" for
  // project app.
  auto handle = deps().runner->newAgent(
      {wt->path, fmt::format("{} - {}: {}", id, deps().projectName, plan.task.title)});
  if (!handle) {
    (void)git::removeWorktree(deps().mainRepo, wt->path, wt->branch);
    return fail(handle.error().wrap("runner newAgent"));
  }

  TrackedTask task{.taskID = id,
                   .title = plan.task.title,
                   .lineNumber = plan.task.lineNumber,
                   .branch = wt->branch,
                   .baseBranch = baseBranch,
                   .worktreePath = wt->path,
                   .agentHandle = *handle,
                   .runnerKind = plan.runnerKind,
                   .agentID = action.agentID,
                   .agentLabel = plan.agentLabel,
                   .listID = plan.listID,
                   .orchestratorHandle = action.orchestratorHandle,
                   .orchestratorRunnerKind = action.orchestratorRunnerKind};
  // Tracked under the pane handle; rollback untracks by that same handle.
  project_.track(*handle, task);
  // The record lets a later dispatch see this one as live. Failing to write it is only logged, and
  // the dispatch goes on.
  if (auto w = writeTaskMeta(deps().home, task); !w) {
    deps().logger(fmt::format("dispatch: writeTaskMeta non-fatal: {}", w.error().message()));
  }

  // Marks the task doing by the line number found when the backlog was parsed. A failure rolls
  // back the pane, tracking, record and worktree made so far.
  auto marked = backlog::markTaskDoing(project_.tasksPath(), task.lineNumber);
  if (!marked) {
    rollback(task);
    return fail(marked.error().wrap("mark task doing"));
  }
  auto script = writeAgentScript(plan, task);
  if (!script) {
    rollback(task);
    return fail(script.error());
  }
  DispatchReport report;
  const std::string launcher = typedPath(*script);
  // A failed send does not fail the dispatch. It is logged unless the runner reports the agent
  // gone, and the start is then not watched. Watching happens only after a successful send with a
  // positive agentStartWatch.
  if (auto sent = deps().runner->sendCommand(*handle, launcher); !sent) {
    if (!errors::is(sent.error(), ErrAgentNotFound)) {
      deps().logger(fmt::format("dispatch: sendCommand non-fatal: {}", sent.error().message()));
    }
  } else if (deps().agentStartWatch.count() > 0) {
    auto watched = watchStart(task, launcher);
    // A watch error is returned as is, because watchStart has already rolled back when it decided
    // to.
    if (!watched) return fail(watched.error());
    report = std::move(*watched);
  }
  deps().logger(fmt::format("dispatch: {} -> {} ok (worktree={} branch={})", id, plan.runnerKind,
                            wt->path, wt->branch));
  return report;
}

namespace {

// How the developer reaches the agent's pane.
std::string attachCommand(const TrackedTask& task) {
  // The session is the handle up to its first ':', or the whole handle if there is none, so
  // orvane-a1b2c3:0 gives orvane-a1b2c3. Any runner kind other than zellij or cmux gets the tmux
  // form. cmux gets a sentence naming the full handle instead of a command.
  const std::string& handle = task.agentHandle;
  std::string session = handle.substr(0, handle.find(':'));
  if (task.runnerKind == "zellij") return "zellij attach " + shellWord(session);
  if (task.runnerKind == "cmux") return "open its pane " + handle + " in cmux";
  return "tmux attach -t " + shellWord(session);
}

// Prefixes each line with four spaces and removes the newline after the last one, so "a\nb"
// becomes "    a\n    b".
std::string indented(const std::string& lines) {
  std::string out;
  for (auto line : splitView(lines, '\n')) out.append("    ").append(line).append("\n");
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

// Commits on the task branch, changes in the worktree, or the task moved on
// from [~]: an agent that quit after any of these leaves work behind.
bool Dispatch::agentLeftWork(const TrackedTask& task) const {
  // Leans toward true. A git or parse failure, or a task no longer in the backlog, counts as work
  // left, so watchStart keeps the dispatch. A branch reflog with exactly one entry means nothing
  // has moved the branch since it was created.
  auto moves =
      git::gitArgv(deps().mainRepo, {"reflog", "show", "--format=%H", "refs/heads/" + task.branch});
  if (!moves || git::splitNonEmpty(*moves).size() != 1) return true;
  // Any porcelain output, even a single untracked file, counts as a change.
  auto changes = git::gitArgv(task.worktreePath, {"status", "--porcelain"});
  if (!changes || !trimSpace(*changes).empty()) return true;
  auto file = backlog::parseTasks(project_.tasksPath());
  if (!file) return true;
  for (const auto& list : file->lists) {
    for (const auto& t : list.tasks) {
      // Status still Doing means the agent did not move the task on. Any other status counts as
      // work.
      if (t.id == task.taskID) return t.status != backlog::Status::Doing;
    }
  }
  return true;
}

// The exit and pid files watched here are the same ones handed to the launcher script. With no
// exit status seen, the status reads "unknown".
Result<DispatchReport> Dispatch::watchStart(const TrackedTask& task, const std::string& launcher) {
  AgentStart start = watchAgentStart({.runner = deps().runner.get(),
                                      .handle = task.agentHandle,
                                      .launcher = launcher,
                                      .exitFile = agentExitFile(deps().home, task.taskID),
                                      .pidFile = agentPidFile(deps().home, task.taskID),
                                      .limit = deps().agentStartWatch});
  const std::string status =
      start.exitStatus ? std::to_string(*start.exitStatus) : std::string("unknown");
  // Names are picked by the Kind's integer value, so their order must follow the enum's.
  static constexpr const char* kKinds[] = {"started", "blocked", "exited", "unknown"};
  dbg::info(deps().logger, "dispatch", "agent_start", "task={} result={} status={} elapsed={}ms{}",
            task.taskID, kKinds[static_cast<int>(start.kind)], status, start.took.count(),
            start.screen ? " screen=" + quote(start.screen->text) : std::string());

  DispatchReport report;
  const std::string cause =
      start.screen ? fmt::format(": {}; {}", start.screen->what, start.screen->todo) : "";
  switch (start.kind) {
    case AgentStart::Kind::Exited:
      // An exit with no work left is undone entirely and reported as a failure. With work left,
      // the dispatch stands. A status other than 0, including an unknown one (nullopt compares
      // unequal to 0), adds a warning.
      if (!agentLeftWork(task)) {
        rollback(task);
        return fail(
            fmt::format("the agent exited right after it started (exit status {}){}; "
                        "its last lines:\n{}",
                        status, cause, indented(start.lastLines)));
      }
      if (start.exitStatus != 0) {
        report.warnings.push_back(
            fmt::format("the agent for task {} exited with status {}{}; its last lines:\n{}",
                        task.taskID, status, cause, indented(start.lastLines)));
      }
      break;
    case AgentStart::Kind::Blocked:
      // Relies on a Blocked result carrying the screen that names the dialog and what to do about
      // it. The warning tells the developer how to attach to answer it.
      report.warnings.push_back(fmt::format(
          "the agent for task {} is waiting on a dialog: {}. To answer it, run `{}` and {}. "
          "Its screen ends with:\n{}",
          task.taskID, start.screen->what, attachCommand(task), start.screen->todo,
          indented(start.lastLines)));
      break;
    // Both give a plain report; an Unknown watch result is not treated as a failure.
    case AgentStart::Kind::Started:
    case AgentStart::Kind::Unknown:
      break;
  }
  return report;
}

void Dispatch::rollback(const TrackedTask& task) {
  (void)deps().runner->closeAgent(task.agentHandle);
  project_.untrackHandle(task.agentHandle);
  (void)deleteTaskMeta(deps().home, task.taskID);
  (void)git::removeWorktree(deps().mainRepo, task.worktreePath, task.branch);
  (void)backlog::markTaskTodo(project_.tasksPath(), task.lineNumber);
}

// Builds the prompt from the task, its list, the worktree and the prelude, and writes it to the
// task directory. It then writes run-agent.sh through an AtomicFile: write, chmod and commit run
// in that order, and the first failing step stops the rest. Returns the launcher path, not its
// typed form.
Result<std::string> Dispatch::writeAgentScript(const Plan& plan, const TrackedTask& task) {
  PromptInput input{.taskID = task.taskID,
                    .title = plan.task.title,
                    .description = plan.task.description,
                    .priority = std::string(backlog::toString(plan.task.priority)),
                    .listName = plan.listName,
                    .listInstructions = plan.listInstructions,
                    .tasksPath = project_.tasksPath(),
                    .worktreePath = task.worktreePath,
                    .branch = task.branch,
                    .baseBranch = task.baseBranch,
                    .sync = deps().sync,
                    .prelude = loadPrelude(deps().home)};
  const std::string dir = taskDir(deps().home, task.taskID);
  // These are the files watchStart reads. The old ones are removed below, so a new watch does not
  // pick up a previous run's exit or pid.
  const std::string exitFile = agentExitFile(deps().home, task.taskID);
  const std::string pidFile = agentPidFile(deps().home, task.taskID);
  // What an earlier dispatch's launcher left.
  ::unlink(exitFile.c_str());
  ::unlink(pidFile.c_str());
  auto promptFile = backlog::writePromptFile(dir, task.taskID, buildPrompt(input));
  if (!promptFile) return fail(promptFile.error().wrap("write prompt"));

  const std::string path = launcherPath(deps().home, task.taskID);
  auto file = files::AtomicFile::create(path);
  Result<> written = file ? file->write(buildAgentScript(task.worktreePath, *promptFile,
                                                         plan.agentCommand, exitFile, pidFile))
                          : fail(file.error());
  // 0700: only the owner may read, write and run the script.
  if (written) written = file->chmod(0700);
  if (written) written = file->commit();
  if (!written) return fail(written.error().wrap("write run-agent.sh"));
  return path;
}

}  // namespace orvane::core
