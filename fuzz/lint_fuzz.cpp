// libFuzzer target: the linter must accept any bytes without crashing,
// hanging or tripping the sanitizers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backlog/lint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::backlog::lintContent(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
