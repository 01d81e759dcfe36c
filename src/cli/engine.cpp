#include "cli/engine.h"

#include "base/files.h"
#include "cli/project.h"
#include "core/assembly.h"

namespace orvane::cli {

Result<std::unique_ptr<core::Core>> buildCore() {
  auto cwd = currentDir();
  if (!cwd) return fail(cwd.error());
  auto mainRepo = resolveMainRepo(*cwd);
  if (!mainRepo) return fail(mainRepo.error());
  // Outside a work tree (in .git, say) the main checkout stands in.
  std::string workDir = resolveWorkDir(*cwd).value_or(*mainRepo);
  return core::buildCoreFor(*cwd, *mainRepo, workDir, files::baseName(*mainRepo));
}

namespace {
template <class View>
std::function<Result<std::unique_ptr<View>>()> factoryOf() {
  return []() -> Result<std::unique_ptr<View>> {
    auto c = buildCore();
    if (!c) return fail(c.error());
    return std::unique_ptr<View>(std::move(*c));
  };
}
}  // namespace

std::function<Result<std::unique_ptr<core::LogsReader>>()> newLogsReader =
    factoryOf<core::LogsReader>();
std::function<Result<std::unique_ptr<core::Dispatcher>>()> newDispatcher =
    factoryOf<core::Dispatcher>();
std::function<Result<std::unique_ptr<core::FollowUpper>>()> newFollowUpper =
    factoryOf<core::FollowUpper>();
std::function<Result<std::unique_ptr<core::Reviewer>>()> newReviewer = factoryOf<core::Reviewer>();
std::function<Result<std::unique_ptr<core::Discarder>>()> newDiscarder =
    factoryOf<core::Discarder>();
std::function<Result<std::unique_ptr<core::Cleaner>>()> newCleaner = factoryOf<core::Cleaner>();
std::function<Result<std::unique_ptr<core::Approver>>()> newApprover = factoryOf<core::Approver>();

}  // namespace orvane::cli
