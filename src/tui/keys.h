// Keys as the board names them ("up", "enter", "esc", "ctrl+c", "k", "N",
// "shift+n", "pgdown", "alt+x", ...) and the decoder that turns the bytes a
// terminal sends in raw mode into them. Answers to terminal queries and
// sequences the board has no name for are consumed and dropped, never read
// as letters. Not thread-safe: one decoder per input stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::tui {

struct Key {
  std::string name;
  friend bool operator==(const Key&, const Key&) = default;
};

class KeyDecoder {
 public:
  // Decodes what arrived. Bytes that may start a longer sequence (a lone
  // ESC, half a UTF-8 character) are held until more arrive or flush().
  std::vector<Key> feed(std::string_view bytes);
  // The held bytes as keys, once no more arrived in time: a lone ESC is
  // the escape key.
  std::vector<Key> flush();
  [[nodiscard]] bool pending() const { return !held_.empty(); }

 private:
  // Decodes one key at the start of `in`: its length, 0 when incomplete.
  size_t decodeOne(std::string_view in, bool final, std::vector<Key>& out);
  std::string held_;
};

}  // namespace orvane::tui
