#include "backlog/ids.h"

#include "base/random.h"

namespace orvane::backlog {

std::string newID() { return randomHex(3); }

}  // namespace orvane::backlog
