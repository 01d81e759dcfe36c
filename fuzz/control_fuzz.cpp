// Fuzzes the control socket's request handler with arbitrary lines: it must
// answer every one with exactly one JSON line (never throw, never stop the
// daemon unless the line is the shutdown request).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "daemon/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto answer = orvane::daemon::answerControlLine(line);
  if (answer.reply.empty() || answer.reply.back() != '\n') std::abort();
  if (answer.reply.find('\n') != answer.reply.size() - 1) std::abort();
  auto reply = nlohmann::json::parse(answer.reply, nullptr, false);
  if (reply.is_discarded() || !reply.is_object() || !reply.contains("ok")) std::abort();
  if (answer.shutdown != (reply["ok"] == true)) std::abort();
  return 0;
}
