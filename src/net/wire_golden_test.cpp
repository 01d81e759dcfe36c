// Every message the daemon and its clients exchange, against the samples in
// tests/wire/ that the web board's tests read too (board/test/wire.test.ts):
// decoding a sample and encoding it again gives it back byte for byte, so the
// daemon's encoders, the clients' decoders and the web board's types cannot
// drift apart unnoticed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/files.h"
#include "net/wire_actions.h"
#include "net/wire_events.h"
#include "net/wire_orchestrator.h"
#include "net/wire_snapshot.h"

namespace orvane::net {
namespace {

template <class T>
std::function<Result<std::string>(std::string_view)> roundTrip(
    Result<T> (*decode)(std::string_view), std::string (*encode)(const T&)) {
  return [=](std::string_view text) -> Result<std::string> {
    auto value = decode(text);
    if (!value) return fail(value.error());
    return encode(*value);
  };
}

Result<std::string> slugRoundTrip(std::string_view text) {
  auto slug = decodeProjectSlug(text);
  if (!slug) return fail(slug.error());
  return encodeProjectSlug(*slug);
}

TEST(WireGolden, EverySampleRoundTripsByteForByte) {
  struct Case {
    const char* file;
    std::function<Result<std::string>(std::string_view)> roundTrip;
  };
  const Case cases[] = {
      {"actions.json", roundTrip(decodeActions, encodeActions)},
      {"snapshot.json", roundTrip(decodeSnapshot, encodeSnapshot)},
      {"action_error.json", roundTrip(decodeActionError, encodeActionError)},
      {"orchestrator.json", roundTrip(decodeOrchestrator, encodeOrchestrator)},
      {"project_slug.json", slugRoundTrip},
  };
  for (const auto& c : cases) {
    auto text = files::readFile(std::string(ORVANE_SOURCE_DIR) + "/tests/wire/" + c.file);
    ASSERT_TRUE(text) << c.file << ": " << text.error().message();
    std::string_view sample = *text;
    ASSERT_TRUE(sample.ends_with('\n')) << c.file;
    sample.remove_suffix(1);
    auto again = c.roundTrip(sample);
    ASSERT_TRUE(again) << c.file << ": " << again.error().message();
    EXPECT_EQ(*again, sample) << c.file;
  }
}

// The names of the stream's events, which the web board listens to.
TEST(WireGolden, EventNames) {
  auto text = files::readFile(std::string(ORVANE_SOURCE_DIR) + "/tests/wire/events.json");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, fmt::format("{{\"actionError\":\"{}\",\"notifyStuck\":\"{}\"}}\n",
                               kActionErrorEvent, kNotifyStuckEvent));
}

}  // namespace
}  // namespace orvane::net
