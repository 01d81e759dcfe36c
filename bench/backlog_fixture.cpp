/*
 * Builds the backlog text in memory: a front-matter header and a title, then `lists` numbered
 * headings, each followed by `tasksPerList` tasks with the same two-line quoted description, with
 * list and task ids as trailing comments only when withIds is set.
 */
#include "backlog_fixture.h"

#include <fmt/format.h>

namespace orvane::bench {

std::string generateBacklog(bool withIds, int lists, int tasksPerList) {
  static const char* kStatus[] = {" ", " ", "~", "?", "x"};
  static const char* kPriority[] = {"", "! ", "!! ", "!!! "};
  std::string out =
      "---\n# AgentRunner backend: cmux | tmux | zellij\nrunner: tmux\nagents:\n"
      "  - id: claude\n    label: Claude\n    command: claude\n---\n\n# Backlog\n\n";
  int n = 0;
  for (int l = 0; l < lists; ++l) {
    out += fmt::format("### {}. Area number {}", l + 1, l);
    if (withIds) out += fmt::format(" <!-- id:l{:05x} -->", l);
    out += "\n\n";
    for (int t = 0; t < tasksPerList; ++t, ++n) {
      // Status cycles every 5 tasks and priority every 4, so task 7 gets "~" and "!!! "; n counts
      // across lists, so the default 10,000 tasks get ids t00000 to t0270f.
      out += fmt::format("- [{}] {}Implement the feature number {} of area {} properly",
                         kStatus[n % 5], kPriority[n % 4], n, l);
      if (withIds) out += fmt::format(" <!-- id:t{:05x} agent:claude tags:core,api -->", n);
      out +=
          "\n  > Describe what the agent should change, where, and how to verify it.\n"
          "  > Keep the change small; run the tests before flipping to review.\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace orvane::bench
