#include "cli/open_board.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>

#include "base/fd.h"
#include "support/test_http_server.h"
#include "support/test_support.h"

namespace orvane::cli {
namespace {

using orvane::testing::closedPort;

using orvane::testing::RecordedRequest;
using orvane::testing::TempDir;
using orvane::testing::TestHttpServer;

TEST(RequireRouterAlive, AnswersOfTheDaemon) {
  struct Case {
    std::string answer;
    std::string err;  // empty: passes
  };
  const Case cases[] = {
      {TestHttpServer::reply(200, R"({"kind":"tmux","handle":"main","alive":true})"), ""},
      {TestHttpServer::reply(200, R"({"kind":"tmux","handle":"main"})"), ""},
      {TestHttpServer::reply(200, R"({"alive":null})"), ""},
      {TestHttpServer::reply(200, R"({"alive":false,"canDispatch":false})"),
       "no chat connected to orvane for \"my shop\" — run `/orvane-start` in your chat to "
       "reconnect"},
      {TestHttpServer::reply(404, R"({"error":"unknown project"})"),
       "orvane hasn't been started for \"my shop\" — run `/orvane-start` in your chat first"},
      {TestHttpServer::reply(500, "boom", "text/plain"),
       "orvane daemon returned HTTP 500 for \"my shop\" — try `/orvane-stop` then "
       "`/orvane-start`"},
      {TestHttpServer::reply(200, R"({"alive":"yes"})"),
       "decode orchestrator response: \"alive\" is not a boolean"},
      {TestHttpServer::reply(200, "[]"),
       "decode orchestrator response: want a JSON object, got array"},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&](const RecordedRequest&) { return c.answer; });
    auto r = requireRouterAlive(server.port(), "my shop");
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().message(), c.err);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/my%20shop/orchestrator");
  }

  const int port = closedPort();
  auto refused = requireRouterAlive(port, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("orvane daemon probe failed: Get "
                        "\"http://127.0.0.1:{0}/api/x/orchestrator\": dial tcp 127.0.0.1:{0}: "
                        "connect: connection refused — try `/orvane-stop` then `/orvane-start`",
                        port));
}

TEST(DetectScreenSize, ReadsTheCurrentModeThenTheDisplayThenDefaults) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> outputs;  // program -> standard output
    ScreenSize want;
  };
  const std::string xrandr =
      "Screen 0: minimum 320 x 200, current 2560 x 1440, maximum 16384 x 16384\n"
      "DP-1 connected primary 2560x1440+0+0 (normal left inverted right x axis y axis)\n"
      "   3840x2160     60.00 +  30.00\n"
      "   2560x1440     59.95*   74.97\n"
      "   1920x1080     60.00\n";
  const Case cases[] = {
      {"xrandr",
       {{"xrandr", xrandr}, {"xdpyinfo", "  dimensions:    800x600 pixels\n"}},
       {2560, 1440}},
      {"xdpyinfo when xrandr shows no mode",
       {{"xrandr", "Screen 0: minimum 8 x 8\n"},
        {"xdpyinfo", "name of display:    :0\n  dimensions:    3000x2000 pixels (800x500 mm)\n"}},
       {3000, 2000}},
      {"xdpyinfo alone", {{"xdpyinfo", "dimensions: 1280x1024 pixels\n"}}, {1280, 1024}},
      {"unparsable",
       {{"xrandr", "   *garbage\n"}, {"xdpyinfo", "dimensions: big\n"}},
       {1920, 1080}},
      {"neither", {}, {1920, 1080}},
  };
  for (const auto& c : cases) {
    auto size = detectScreenSize([&](const std::vector<std::string>& argv) {
      auto it = c.outputs.find(argv.at(0));
      return it == c.outputs.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(size, c.want) << c.name;
  }
}

TEST(DesktopBrowser, FirstCandidateFoundAndTheWindowArguments) {
  std::vector<std::string> asked;
  auto lookPath = [&](const std::vector<std::string>& present) {
    return [&asked, present](const std::string& name) -> std::optional<std::string> {
      asked.push_back(name);
      for (const auto& p : present) {
        if (p == name) return "/opt/bin/" + name;
      }
      return std::nullopt;
    };
  };
  auto noEnv = [](const char*) -> const char* { return nullptr; };
  EXPECT_EQ(findChromiumBrowser(lookPath({"brave", "chromium"}), noEnv), "/opt/bin/chromium");
  EXPECT_EQ(asked, (std::vector<std::string>{"google-chrome", "google-chrome-stable", "chromium"}));
  EXPECT_EQ(findChromiumBrowser(lookPath({}), noEnv), std::nullopt);

  EXPECT_EQ(desktopBrowserArgs("http://localhost:7070/shop/", "/h/.orvane/webapp", {2560, 1440}),
            (std::vector<std::string>{"--app=http://localhost:7070/shop/",
                                      "--user-data-dir=/h/.orvane/webapp", "--no-first-run",
                                      "--no-default-browser-check", "--window-size=640,1440",
                                      "--window-position=1920,0"}));
  EXPECT_EQ(desktopBrowserArgs("u", "d", {})[4], "--window-size=480,1080");
  EXPECT_EQ(desktopBrowserArgs("u", "d", {})[5], "--window-position=1440,0");
  EXPECT_EQ(desktopBrowserArgs("u", "d", {1366, 768})[5], "--window-position=1025,0");
}

TEST(DesktopBrowser, ProfileDirectoryUnderTheHome) {
  TempDir home;
  setenv("ORVANE_HOME", home.path().c_str(), 1);
  auto dir = desktopUserDataDir();
  unsetenv("ORVANE_HOME");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, home.path() + "/.orvane/webapp");
  EXPECT_EQ(orvane::testing::fileMode(*dir), 0750u);
  EXPECT_EQ(orvane::testing::fileMode(home.path() + "/.orvane"), 0700u);
}

}  // namespace
}  // namespace orvane::cli
