/*
 * Holds the board's default key table and tests whether a key press belongs to a binding by exact,
 * case-sensitive name.
 */
#include "tui/keymap.h"

#include <algorithm>

namespace orvane::tui {

bool Binding::matches(const Key& key) const {
  return std::find(keys.begin(), keys.end(), key.name) != keys.end();
}

KeyMap defaultKeyMap() {
  // prevTask lists both "N" and "shift+n" because the decoder names a shifted n either way,
  // depending on how the keyboard reports it.
  return {
      .up = {{"up", "k"}, "↑/k", "up"},
      .down = {{"down", "j"}, "↓/j", "down"},
      .quit = {{"ctrl+c"}, "ctrl+c", "quit"},
      .quitSoft = {{"q"}, "q", "quit"},
      .detail = {{"enter"}, "enter", "detail"},
      .nextTask = {{"right", "n"}, "→/n", "next task"},
      .prevTask = {{"left", "N", "shift+n"}, "←/N", "prev task"},
      .approve = {{"a"}, "a", "approve"},
      .discard = {{"d"}, "d", "discard"},
      .help = {{"?"}, "?", "help"},
      .cancel = {{"esc"}, "esc", "cancel"},
  };
}

}  // namespace orvane::tui
