// The daemon's listeners: its port on both halves of localhost, [::1] and
// 127.0.0.1. Browsers resolve localhost to either, and a page served on
// the other half by someone else would have the board's own origin; so the
// daemon holds both, or does not start.
#pragma once

#include <vector>

#include "base/debuglog.h"
#include "base/error.h"
#include "base/fd.h"

namespace orvane::daemon {

// Listens on [::1]:`port` and 127.0.0.1:`port`. A machine without IPv6
// (::1 cannot be bound at all) is served on 127.0.0.1 alone, which `logf`
// records. When either address is taken the error names it and, where the
// socket table shows it, the uid holding it: "bind [::1]:7079: listen tcp
// [::1]:7079: bind: address already in use (held by uid 65534, another
// user)". `procNet`: where the socket tables are read (tests).
Result<std::vector<UniqueFd>> listenLoopbacks(int port, const Logger& logf,
                                              const std::string& procNet = "/proc/net");

}  // namespace orvane::daemon
