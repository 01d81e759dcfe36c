/*
 * Tests socket listing and stopping: which names controlSockets keeps, the port each yields and
 * their order, and that stopDaemon reports NoDaemon both for a stale socket file and for no file
 * at all.
 */
#include "daemon/start_stop.h"

#include <gtest/gtest.h>

#include "daemon/control.h"
#include "support/test_support.h"

namespace orvane::daemon {
namespace {

using orvane::testing::TempDir;

TEST(ControlSockets, NamesTheirPortsInOrder) {
  TempDir dir;
  // Of these eight names, other.sock and daemon-9 fail the prefix or suffix filter; 0, an empty
  // number, letters and ten digits give no port.
  for (const char* name : {"daemon-7412.sock", "daemon-x1.sock", "daemon-0.sock", "daemon-.sock",
                           "daemon-1234567890.sock", "daemon-80.sock", "other.sock", "daemon-9"}) {
    dir.write(name, "");
  }
  auto sockets = controlSockets(dir.path());
  ASSERT_TRUE(sockets) << sockets.error().message();
  std::vector<std::pair<std::string, std::optional<int>>> got;
  for (const auto& s : *sockets) {
    EXPECT_EQ(s.path, dir.file(s.name));
    got.emplace_back(s.name, s.port);
  }
  const std::vector<std::pair<std::string, std::optional<int>>> want = {
      {"daemon-.sock", std::nullopt},
      {"daemon-0.sock", std::nullopt},
      {"daemon-1234567890.sock", std::nullopt},
      {"daemon-7412.sock", 7412},
      {"daemon-80.sock", 80},
      {"daemon-x1.sock", std::nullopt},
  };
  EXPECT_EQ(got, want);

  // A directory that does not exist is an empty success, not an error.
  auto none = controlSockets(dir.file("missing"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(StopDaemon, NothingAnsweringIsNoDaemon) {
  TempDir dir;
  // A stale socket file left by a killed daemon, and no file at all.
  const std::string stale = socketPath(dir.path(), 7412);
  {
    // Taken and released in an inner scope, so the socket file stays behind with nothing listening
    // on it.
    auto held = acquireSocket(stale);
    ASSERT_TRUE(held) << held.error().message();
  }
  for (const std::string& path : {stale, socketPath(dir.path(), 7413)}) {
    auto stopped = stopDaemon(path);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(*stopped, StopOutcome::NoDaemon);
  }
}

}  // namespace
}  // namespace orvane::daemon
