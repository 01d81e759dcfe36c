// Helpers shared by the tests: temporary directories that clean up after
// themselves, shell one-liners for fixtures, real git repositories, and
// running the built binary with an isolated home.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `content` to `rel`, creating parent directories.
  std::string write(const std::string& rel, const std::string& content) const;
  [[nodiscard]] std::string read(const std::string& rel) const;

 private:
  std::string path_;
};

struct Run {
  std::string out;
  std::string err;
  int status = 0;
};

// Runs `script` with sh -c in `cwd`; fails the current test when it does not
// exit 0 unless `check` is false.
Run sh(const std::string& script, const std::string& cwd = "", bool check = true);

// A git repository with one commit, an identity and main as its branch.
std::string initRepo(const std::string& dir);

// Reads a whole file; empty when missing.
std::string slurp(const std::string& path);
unsigned fileMode(const std::string& path);

}  // namespace orvane::testing
