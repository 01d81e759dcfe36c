#include "daemon/registration.h"

#include <gtest/gtest.h>

#include <future>

#include "server/test_board_server.h"

namespace orvane::daemon {
namespace {

using namespace std::chrono_literals;
using server::testing::call;

const std::string kRegister = R"({"cwd":"/nowhere","mainRepo":"/nowhere"})";

// The registrations' routes hold no dangling `this`: once it is gone they are
// gone from the server, and a registration still running when it goes is
// waited for rather than left to run on destroyed registrations.
TEST(Registrations, DestructionDetachesItsRoutesAndWaitsForCallsInside) {
  auto srv = std::move(*server::Server::create());
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto reg = std::make_unique<Registrations>(
      *srv, "stamp",
      [&](const RegisterRequest&) -> Result<server::ProjectScope> {
        entered.set_value();
        released.wait();
        return fail("no engine here");
      },
      0ms, [] {}, Logger{});
  reg->attach();
  EXPECT_EQ(call(*srv, "GET", "/api/bootstrap").first, 200);

  auto registering = std::async(std::launch::async,
                                [&] { return call(*srv, "POST", "/api/register", kRegister); });
  entered.get_future().wait();
  auto destroying = std::async(std::launch::async, [&] { reg.reset(); });
  EXPECT_EQ(destroying.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  destroying.get();
  EXPECT_EQ(registering.get(),
            (std::pair<int, std::string>{400, "{\"error\":\"no engine here\"}\n"}));

  for (const char* path : {"/api/register", "/api/unregister", "/api/bootstrap"}) {
    auto [status, body] =
        call(*srv, path == std::string("/api/bootstrap") ? "GET" : "POST", path, kRegister);
    EXPECT_NE(status, 200) << path;
    EXPECT_EQ(body.find("bootstrapped"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace orvane::daemon
