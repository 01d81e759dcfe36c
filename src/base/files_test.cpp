/*
 * Tests for the file helpers. They check that an abandoned AtomicFile leaves the target and
 * directory as they were, that commit replaces content with mode 0600, and that each failing step
 * is named in the error. They also check the lexical path results and that makeDirs creates
 * parents and refuses to go through a regular file.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace orvane::files {
namespace {

TEST(AtomicFile, CommitReplacesAndAbandonLeavesNothing) {
  testing::TempDir dir;
  std::string target = dir.write("TODO.md", "old");
  {
    auto f = AtomicFile::create(target);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("half"));
    // Destroyed without commit: the target is untouched, no temp remains.
  }
  EXPECT_EQ(testing::slurp(target), "old");
  ASSERT_TRUE(atomicWrite(target, "new\r\n"));
  EXPECT_EQ(testing::slurp(target), "new\r\n");
  // 0600 is the mode create gives the temporary file, kept through the rename.
  EXPECT_EQ(testing::fileMode(target), 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Exactly one entry shows that both the abandoned and the committed temporary files are gone.
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailuresNameTheStep) {
  testing::TempDir dir;
  auto r = atomicWrite(dir.path() + "/missing/TODO.md", "x");
  ASSERT_FALSE(r);
  // The parent directory is missing, so create fails before anything is written.
  EXPECT_EQ(r.error().message(),
            "create temp in " + dir.path() + "/missing: no such file or directory");
  // Renaming a file over a directory fails after the write: the temp is removed.
  dir.write("adir/keep", "");
  // The target is a non-empty directory, so only the final rename fails; the count below shows the
  // temporary file was removed.
  r = atomicWrite(dir.path() + "/adir", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("rename "), std::string::npos);
  EXPECT_NE(r.error().message().find(" -> " + dir.path() + "/adir: "), std::string::npos);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, PathHelpers) {
  EXPECT_EQ(baseName("/src/app/"), "app");
  EXPECT_EQ(dirName("/src/app/.git"), "/src/app");
  EXPECT_EQ(dirName("/x"), "/");
  EXPECT_EQ(cleanPath("/a/./b/../c//d/"), "/a/c/d");
  // "..", then "a", then ".." cancelling "a", which leaves "..".
  EXPECT_EQ(cleanPath("../a/.."), "..");
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  auto abs = absolute("x/../y");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->back(), 'y');
  EXPECT_EQ(abs->front(), '/');
}

TEST(Files, ReadFileReportsMissingFiles) {
  auto r = readFile("/nonexistent/orvane");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::isNotExist(r.error()));
}

TEST(Files, MakeDirsCreatesParents) {
  testing::TempDir dir;
  ASSERT_TRUE(makeDirs(dir.path() + "/a/b/c", 0750));
  EXPECT_EQ(testing::fileMode(dir.path() + "/a/b/c"), 0750u);
  // A second call on an existing directory succeeds, whatever mode it is given.
  ASSERT_TRUE(makeDirs(dir.path() + "/a/b/c", 0700));
  dir.write("f", "");
  // "f" is a regular file, so makeDirs cannot create anything below it.
  EXPECT_FALSE(makeDirs(dir.path() + "/f/g", 0700));
}

}  // namespace
}  // namespace orvane::files
