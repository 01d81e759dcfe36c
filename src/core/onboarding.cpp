// The starter backlog for a project that has none: front matter from the
// machine configuration, a short guide to the file format, and the tutorial
// and reference lists compiled in from templates/starter.md.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string_view>

#include "backlog/frontmatter.h"
#include "backlog/ids.h"
#include "base/files.h"
#include "base/paths.h"
#include "core/config.h"
#include "core/project.h"
#include "embedded/starterTemplate.h"
#include "git/git.h"

namespace orvane::core {
namespace {

// Kept free of lines that start with "###" or "- [", which the parser and
// the linter would take for lists and tasks, and of "-->" before its end,
// which would close the comment early in a Markdown viewer.
constexpr std::string_view kFormatGuide = R"(<!--
How this file works

This TODO.md is the source of truth for your orvane board. You can edit it
by hand at any time: the board follows every save.

- Each ### heading is a list.
- Lists and tasks carry an id in a trailing HTML comment (id:...). It is
  assigned automatically the first time orvane reads the line; leave it
  alone.
- Each "- [ ]" line under a heading is a task. Its box is its status:
    [ ]  todo
    [~]  doing
    [?]  ready for review
    [x]  done
- A > blockquote right below a task is its description: the prompt the
  agent sees when the task is dispatched. For example:
    - [ ] Add a health check endpoint
      > Answer GET /healthz with 200 and the body "ok".
- Anything else (titles, sections, paragraphs, code blocks, links, images)
  is yours; orvane leaves it as it is.

Lists do not nest: every ### heading is a peer of the others, with no
sub-lists, so choose list names that don't suggest nesting. To group related
work, append it to an existing list and mark where it came from with a tag
in the task's metadata comment, such as tags:review-followup or tags:pr-27.
-->
)";

constexpr std::string_view kIDPlaceholder = "{id}";

bool hasBacklog(const std::string& dir) {
  return files::exists(files::joinPath(dir, paths::kLocalTasksFile)) ||
         files::exists(files::joinPath(dir, paths::kTasksFile));
}

// Every placeholder gets an id drawn for it alone. A repeat within the file
// (rare with 24 random bits, but possible) would make two tasks share an id,
// so draw again until it is new.
std::string fillIDs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::set<std::string> used;
  size_t from = 0;
  for (size_t at = text.find(kIDPlaceholder); at != std::string_view::npos;
       at = text.find(kIDPlaceholder, from)) {
    out.append(text.substr(from, at - from));
    std::string id = backlog::newID();
    while (!used.insert(id).second) id = backlog::newID();
    out += id;
    from = at + kIDPlaceholder.size();
  }
  out.append(text.substr(from));
  return out;
}

// Creates `path` with mode 0600 and all of `data`, or leaves it alone: the
// text goes to a temporary file that is then hard-linked into place, which
// fails when the name exists. So a file that appeared since the caller
// looked is never replaced, and nobody (another `start`, the daemon it
// spawned) can ever read a half-written backlog. False: it existed already.
Result<bool> createExclusive(const std::string& path, std::string_view data) {
  std::string tmp = path + ".orvane-new-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return fail(errors::lastErrno());
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeTmp{tmp};
  // The umask may have taken bits away from the creation mode; set it whole.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errors::lastErrno());
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errors::lastErrno());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return fail(errors::lastErrno());
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return fail(errors::lastErrno());
  }
  return true;
}

// False when a backlog appeared meanwhile (another process wrote it).
Result<bool> writeStarterTasksFile(const std::string& dir) {
  Config config{.runner = "cmux"};
  if (auto home = paths::home()) {
    if (auto loaded = loadConfig(*home)) config = std::move(*loaded);
  }
  auto text = renderStarterTasks(config);
  if (!text) return fail(text.error());
  const std::string path = files::joinPath(dir, paths::kTasksFile);
  auto created = createExclusive(path, *text);
  if (!created) return fail(created.error().wrap("write " + path));
  return *created;
}

}  // namespace

Result<std::string> renderStarterTasks(const Config& config) {
  if (embedded::starterTemplate.empty()) {
    return fail(Error("embedded template is empty").wrap("read starter template"));
  }
  const std::string runner = config.runner.empty() ? "cmux" : config.runner;
  std::string frontmatter = backlog::serializeFrontmatter(config.agents, runner, "rebase");
  // Five pieces, one newline between each: front matter, nothing, guide,
  // nothing, lists.
  return fmt::format("{}\n\n{}\n\n{}", frontmatter, kFormatGuide,
                     fillIDs(embedded::starterTemplate));
}

Result<bool> ensureTasksFile(const std::string& dir) {
  if (hasBacklog(dir)) return false;
  return writeStarterTasksFile(dir);
}

Result<bool> Project::onboardIfMissing() {
  const std::string& dir = deps_.cwd;
  if (hasBacklog(dir)) return false;
  // Nobody to ask: writing into someone's checkout unasked is not ours to do.
  if (!deps_.ui) return false;
  auto yes = deps_.ui->confirm(
      "No TODO.md found",
      fmt::format("Create a TODO.md in {}?\norvane will open so you can set up lists and tasks "
                  "visually.",
                  dir));
  if (!yes) return fail(yes.error());
  if (!*yes) return false;
  auto created = writeStarterTasksFile(dir);
  if (!created) return fail(created.error());
  if (!*created) return false;
  if (auto added = git::gitArgv(dir, {"add", paths::kTasksFile}); !added) {
    deps_.logger(fmt::format("onboarding: git add TODO.md non-fatal: {}", added.error().message()));
  }
  return true;
}

}  // namespace orvane::core
