#include "backlog/ids.h"

#include <utf8proc.h>

#include "base/random.h"

namespace orvane::backlog {

std::string newID() { return randomHex(3); }

std::string slugify(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool lastDash = false;
  auto emit = [&](utf8proc_int32_t cp) {
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_MN) return;
    cp = utf8proc_tolower(cp);
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      out.push_back(static_cast<char>(cp));
      lastDash = false;
    } else if (!lastDash) {
      out.push_back('-');
      lastDash = true;
    }
  };
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {  // an invalid byte is just another non-alphanumeric
      emit(0xFFFD);
      ++i;
      continue;
    }
    i += static_cast<size_t>(n);
    // Compatibility decomposition, one code point at a time: only ASCII
    // letters and digits survive, so canonical reordering cannot matter.
    utf8proc_int32_t parts[32];
    int last = 0;
    auto count = utf8proc_decompose_char(
        cp, parts, 32, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT), &last);
    if (count < 0 || count > 32) {
      emit(cp);
      continue;
    }
    for (int k = 0; k < count; ++k) emit(parts[k]);
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

}  // namespace orvane::backlog
