// The one error type of the program: a message with an optional cause.
// Layers wrap errors with a short lower-case context ("read TODO.md: " + cause);
// shared error values are singletons recognised by identity through any depth
// of wrapping with errors::is. Errors are immutable and cheap to copy (one
// shared pointer), so they can be passed by value and across threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvane {

class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string message);
  // A new error whose text is `message` and whose cause is `cause`. The text
  // normally already holds the cause's text; wrap() is the common form.
  Error(std::string message, const Error& cause);

  // An error from an errno value, with the system's text in lower case
  // ("no such file or directory"). errors::errnoOf finds the value again.
  static Error fromErrno(int errnum);

  // "context: <this error's text>", with this error as the cause.
  [[nodiscard]] Error wrap(std::string_view context) const;

  [[nodiscard]] const std::string& message() const { return node_->message; }

 private:
  friend bool errorIs(const Error&, const Error&);
  friend int errorErrno(const Error&);
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Results: std::expected with Error. Result<> carries no value.
template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

namespace errors {

// True when `err` is `target` or wraps it at any depth. Identity, not text:
// two errors with equal texts are different errors.
bool is(const Error& err, const Error& target);

// The errno value recorded anywhere in the chain, or 0.
int errnoOf(const Error& err);

// True when the chain holds ENOENT.
inline bool isNotExist(const Error& err) { return errnoOf(err) == 2; }

// The errno of the last failed system call as an Error.
Error lastErrno();

}  // namespace errors
}  // namespace orvane
