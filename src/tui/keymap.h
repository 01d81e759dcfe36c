// The board's key bindings: which key names trigger which action, with the
// short help pair shown for each. Values; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "tui/keys.h"

namespace orvane::tui {

struct Binding {
  std::vector<std::string> keys;
  std::string helpKey;
  std::string helpText;

  [[nodiscard]] bool matches(const Key& key) const;
};

struct KeyMap {
  Binding up;
  Binding down;
  Binding quit;
  Binding quitSoft;
  Binding detail;
  Binding nextTask;
  Binding prevTask;
  Binding approve;
  Binding discard;
  Binding help;
  Binding cancel;
};

KeyMap defaultKeyMap();

}  // namespace orvane::tui
