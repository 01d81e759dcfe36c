/*
 * Backs the shared test helpers. Each temporary directory is made with mkdtemp under TMPDIR (or
 * /tmp when that is unset or empty) and removed recursively on destruction. Shell scripts run
 * through std::system with stdout and stderr captured in files of a private scratch TempDir, which
 * slurp reads back before that directory is deleted. initRepo builds on sh to seed a git
 * repository.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvane-test-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) std::abort();
  // Symlink-free, so paths compare equal to what git and realpath report.
  path_ = std::filesystem::canonical(made).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& content) const {
  std::string p = file(rel);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string TempDir::read(const std::string& rel) const { return slurp(file(rel)); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps permission, setuid, setgid and sticky bits. A missing file gives 0.
  return st.st_mode & 07777;
}

Run sh(const std::string& script, const std::string& cwd, bool check) {
  TempDir scratch;
  // The braces and newline let a script that ends in a comment still get the redirections. Stdin
  // comes from /dev/null so a command cannot wait for input.
  std::string full = (cwd.empty() ? "" : "cd '" + cwd + "' && ") + "{ " + script + "\n} >'" +
                     scratch.file("out") + "' 2>'" + scratch.file("err") + "' </dev/null";
  int raw = std::system(full.c_str());
  Run r{slurp(scratch.file("out")), slurp(scratch.file("err")),
        WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
  if (check && r.status != 0) {
    ADD_FAILURE() << "command failed (" << r.status << "): " << script << "\n" << r.err;
  }
  return r;
}

std::string initRepo(const std::string& dir) {
  sh("git init -q -b main . && git config user.email t@example.com && "
     "git config user.name Tester && git config commit.gpgsign false && "
     "echo seed > seed.txt && git add seed.txt && git commit -q -m seed",
     dir);
  return dir;
}

}  // namespace orvane::testing
