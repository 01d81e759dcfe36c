/*
 * Errors are chains of immutable shared nodes. Wrapping makes a new node whose cause points at the
 * old one, so identity checks and errno lookups walk the chain from the outermost node inward.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace orvane {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, 0})) {}

Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), cause.node_, 0})) {}

Error Error::fromErrno(int errnum) {
  std::string text = std::strerror(errnum);
  // Lower-case the first letter so wrapped texts read as one sentence.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, errnum}));
}

Error Error::wrap(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + message().size());
  text.append(context).append(": ").append(message());
  return Error(std::move(text), *this);
}

bool errorIs(const Error& err, const Error& target) {
  // Compares node addresses, so a copy of an Error matches its original but an error with equal
  // text does not.
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

int errorErrno(const Error& err) {
  // When several nodes carry an errno, the outermost one wins.
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->errnum != 0) return n->errnum;
  }
  return 0;
}

namespace errors {
bool is(const Error& err, const Error& target) { return errorIs(err, target); }
int errnoOf(const Error& err) { return errorErrno(err); }
Error lastErrno() { return Error::fromErrno(errno); }
}  // namespace errors

}  // namespace orvane
