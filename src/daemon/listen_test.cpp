#include "daemon/listen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "server/http_server.h"

namespace orvane::daemon {
namespace {

// The daemon holds both halves of localhost, or starts on neither, and
// says who is in the way.
TEST(Listen, BothHalvesOfLocalhostOrNone) {
  auto probe = server::listenLoopback(0);
  ASSERT_TRUE(probe);
  const int port = server::localPort(probe->get());
  probe->reset();

  std::vector<std::string> log;
  auto both = listenLoopbacks(port, [&](std::string_view l) { log.emplace_back(l); });
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ(server::localPort((*both)[0].get()), port);
  EXPECT_EQ(server::localPort((*both)[1].get()), port);
  EXPECT_TRUE(log.empty());

  // Taken while the first holds them: each half is named, with its holder.
  auto again = listenLoopbacks(port, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            fmt::format("bind [::1]:{0}: listen tcp [::1]:{0}: bind: address already in use "
                        "(held by uid {1}, another program of this user); http://localhost:{0} "
                        "would reach it instead of the daemon",
                        port, ::geteuid()));
  UniqueFd v4 = std::move((*both)[1]);
  both->clear();  // [::1] is free again, 127.0.0.1 is not
  auto four = listenLoopbacks(port, {});
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message(),
            fmt::format("bind 127.0.0.1:{0}: listen tcp 127.0.0.1:{0}: bind: address already in "
                        "use (held by uid {1}, another program of this user)",
                        port, ::geteuid()));
  // Nothing of the failed attempt is left listening on [::1].
  v4.reset();
  EXPECT_TRUE(listenLoopbacks(port, {}));
}

}  // namespace
}  // namespace orvane::daemon
