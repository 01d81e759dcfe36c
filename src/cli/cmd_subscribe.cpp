/*
 * Registers the subscribe command: it takes exactly one email argument and passes it, with an
 * empty options value, to setup::runSubscribe.
 */
#include "cli/commands.h"
#include "setup/subscribe.h"

namespace orvane::cli {

CommandSpec subscribeCommand() {
  return {.name = "subscribe",
          .usage = "subscribe <email>",
          .shortHelp = "Subscribe an email for orvane tips & best practices",
          .args = {ArgRule::Exactly, 1},
          .run = [](const Invocation& inv) -> Result<> {
            return setup::runSubscribe(inv.args[0], {});
          }};
}

}  // namespace orvane::cli
