#include "cli/engine.h"

#include "base/files.h"
#include "cli/project.h"
#include "core/assembly.h"

namespace orvane::cli {

Result<std::unique_ptr<core::Project>> buildProject() {
  auto cwd = currentDir();
  if (!cwd) return fail(cwd.error());
  auto mainRepo = resolveMainRepo(*cwd);
  if (!mainRepo) return fail(mainRepo.error());
  // Outside a work tree (in .git, say) the main checkout stands in.
  std::string workDir = resolveWorkDir(*cwd).value_or(*mainRepo);
  return core::buildProjectFor(*cwd, *mainRepo, workDir, files::baseName(*mainRepo));
}

}  // namespace orvane::cli
