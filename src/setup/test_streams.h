// For tests only (header-only): in-memory stdio streams, so code that writes
// to and reads from a FILE* can be checked without touching the terminal.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvane::testing {

// A FILE* collecting everything written to it.
class MemOut {
 public:
  MemOut() : file_(::open_memstream(&buf_, &len_)) {}
  ~MemOut() {
    std::fclose(file_);
    std::free(buf_);
  }
  MemOut(const MemOut&) = delete;
  MemOut& operator=(const MemOut&) = delete;

  [[nodiscard]] std::FILE* file() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return {buf_, len_};
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* file_;
};

// A FILE* reading the given text, then end of input.
class MemIn {
 public:
  explicit MemIn(std::string text)
      : text_(std::move(text)),
        file_(text_.empty() ? std::fopen("/dev/null", "r")
                            : ::fmemopen(text_.data(), text_.size(), "r")) {}
  ~MemIn() { std::fclose(file_); }
  MemIn(const MemIn&) = delete;
  MemIn& operator=(const MemIn&) = delete;

  [[nodiscard]] std::FILE* file() const { return file_; }

 private:
  std::string text_;
  std::FILE* file_;
};

}  // namespace orvane::testing
