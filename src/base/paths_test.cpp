/*
 * Tests for home resolution, the .orvane paths, backlog file selection and the install hint texts.
 * Env sets or unsets one variable for a scope and restores its earlier state in the destructor, so
 * the tests can nest overrides.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/hints.h"
#include "support/test_support.h"

namespace orvane::paths {
namespace {

class Env {
 public:
  // name_ keeps the pointer, so the name must outlive the object (string literals here).
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv or unsetenv, which may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    had_ = std::getenv(name) != nullptr;
    // A null value unsets the variable; an empty string sets it to empty.
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(Paths, OrvaneHomeOverridesHome) {
  Env h("HOME", "/home/dev");
  {
    Env o("ORVANE_HOME", "/tmp/h");
    EXPECT_EQ(*home(), "/tmp/h");
    EXPECT_EQ(configPath(*home()), "/tmp/h/.orvane/config.yaml");
    EXPECT_EQ(debugLogPath(*home()), "/tmp/h/.orvane/debug.log");
  }
  // An empty ORVANE_HOME falls back to HOME, not to an error.
  Env empty("ORVANE_HOME", "");
  EXPECT_EQ(*home(), "/home/dev");
  EXPECT_EQ(*orvaneDir(), "/home/dev/.orvane");
}

TEST(Paths, MissingHomeIsAnError) {
  Env o("ORVANE_HOME", nullptr);
  Env h("HOME", nullptr);
  ASSERT_FALSE(home());
  EXPECT_EQ(orvaneDir().error().message(), "resolve home dir: $HOME is not defined");
}

TEST(Paths, LocalBacklogWinsWhateverItIs) {
  testing::TempDir dir;
  EXPECT_EQ(resolveTasksFilename(dir.path()), "TODO.md");
  dir.write("TODO.local.md/inner", "");  // even a directory counts
  EXPECT_EQ(resolveTasksFilename(dir.path()), "TODO.local.md");
  EXPECT_EQ(resolveTasksPath(dir.path()), dir.path() + "/TODO.local.md");
}

TEST(Paths, InstallHints) {
  // rfind(..., 0) == 0 checks that the message starts with the given text.
  EXPECT_EQ(hints::invalidRunnerMessage("Tmux").rfind(
                "runner: Tmux is not supported — use `runner: cmux`, `runner: tmux`, or "
                "`runner: zellij`. sudo apt install tmux  (cmux: see ",
                0),
            0u);
  auto missing = hints::missingMultiplexerMessage();
  EXPECT_EQ(
      missing.rfind(
          "orvane needs cmux, tmux, or zellij (all free). sudo apt install tmux  (cmux: see ", 0),
      0u);
  EXPECT_NE(missing.find("; or use zellij). → "), std::string::npos);
}

}  // namespace
}  // namespace orvane::paths
