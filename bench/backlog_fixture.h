// A generated backlog of the size the targets are stated for: 10,000 tasks in
// 100 lists, each with a two-line description, about 1.5 MB.
#pragma once

#include <string>

namespace orvane::bench {

// With ids on every list and task, or with none (the first parse adds them).
std::string generateBacklog(bool withIds, int lists = 100, int tasksPerList = 100);

}  // namespace orvane::bench
