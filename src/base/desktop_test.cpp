/*
 * Tests screen-size detection with canned program output, the order in which browser candidates
 * are searched, the window arguments, and the profile directory's location and modes.
 */
#include "base/desktop.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_support.h"

namespace orvane::desktop {
namespace {

using orvane::testing::TempDir;

TEST(DetectScreenSize, ReadsTheCurrentModeThenTheDisplayThenDefaults) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> outputs;  // program -> standard output
    ScreenSize want;
  };
  // Only the 2560x1440 line carries the '*' of the current mode. The 3840x2160 line lists a
  // different mode and must not be taken.
  const std::string xrandr =
      "Screen 0: minimum 320 x 200, current 2560 x 1440, maximum 16384 x 16384\n"
      "DP-1 connected primary 2560x1440+0+0 (normal left inverted right x axis y axis)\n"
      "   3840x2160     60.00 +  30.00\n"
      "   2560x1440     59.95*   74.97\n"
      "   1920x1080     60.00\n";
  // xrandr wins when both programs parse. "Screen 0: minimum 8 x 8" has no '*', so xdpyinfo
  // decides. A starred word that is not WxH, and "big" as a dimension, fall through to the
  // defaults, as does having no programs at all.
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
    // The fake runner answers by program name. It returns none for unlisted programs, as a failed
    // run would.
    auto size = detectScreenSize([&](const std::vector<std::string>& argv) {
      auto it = c.outputs.find(argv.at(0));
      return it == c.outputs.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(size, c.want) << c.name;
  }
}

TEST(DesktopBrowser, FirstCandidateFoundAndTheWindowArguments) {
  std::vector<std::string> asked;
  // Builds a lookPath that records every name it is asked for. It finds only the names in present,
  // under /opt/bin.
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
  // The search stops at the first hit. chromium is the third name tried, and brave comes later in
  // the list, so brave is never asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"google-chrome", "google-chrome-stable", "chromium"}));
  EXPECT_EQ(findChromiumBrowser(lookPath({}), noEnv), std::nullopt);

  EXPECT_EQ(desktopBrowserArgs("http://localhost:7070/shop/", "/h/.orvane/webapp", {2560, 1440}),
            (std::vector<std::string>{"--app=http://localhost:7070/shop/",
                                      "--user-data-dir=/h/.orvane/webapp", "--no-first-run",
                                      "--no-default-browser-check", "--window-size=640,1440",
                                      "--window-position=1920,0"}));
  // At the default 1920 x 1080, the window is 480 wide and placed at 1920 - 480 = 1440.
  EXPECT_EQ(desktopBrowserArgs("u", "d", {})[4], "--window-size=480,1080");
  EXPECT_EQ(desktopBrowserArgs("u", "d", {})[5], "--window-position=1440,0");
  // 1366 / 4 gives 341 by integer division, so x = 1366 - 341 = 1025.
  EXPECT_EQ(desktopBrowserArgs("u", "d", {1366, 768})[5], "--window-position=1025,0");
}

TEST(DesktopBrowser, ProfileDirectoryUnderTheHome) {
  TempDir home;
  // ORVANE_HOME points the home at the temporary directory only around the call, and it is unset
  // before any assertion can end the test.
  setenv("ORVANE_HOME", home.path().c_str(), 1);
  auto dir = desktopUserDataDir();
  unsetenv("ORVANE_HOME");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, home.path() + "/.orvane/webapp");
  EXPECT_EQ(orvane::testing::fileMode(*dir), 0750u);
  EXPECT_EQ(orvane::testing::fileMode(home.path() + "/.orvane"), 0700u);
}

}  // namespace
}  // namespace orvane::desktop
