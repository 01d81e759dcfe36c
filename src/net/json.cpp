/*
 * Turns JSON library exceptions into plain error text, and parses a document into a Result instead
 * of throwing.
 */
#include "net/json.h"

namespace orvane::net {

std::string jsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  // Only text that starts with '[' and contains a later "] " loses its prefix; any other text is
  // kept whole.
  if (text.starts_with('[')) {
    if (size_t close = text.find("] "); close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
  }
  return std::string(text);
}

Result<nlohmann::json> parseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(jsonErrorText(e));
  }
}

}  // namespace orvane::net
