// Decoding the small JSON bodies of API requests the way a streaming
// decoder does: the first JSON value is read and whatever follows it is
// ignored; an empty body is end of input, which most endpoints accept as a
// body without fields. Members of the wrong type are errors; unknown members
// are ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::server {

struct DecodedBody {
  bool endOfInput = false;  // the body held no JSON value at all
  std::map<std::string, std::string> strings;
  std::map<std::string, bool> bools;
};

// Reads the members named in `stringKeys` and `boolKeys` from the first JSON
// value of `body`, which must be an object or null. End of input is not an
// error: the result says so, and each endpoint decides what it means.
Result<DecodedBody> decodeBody(std::string_view body, const std::vector<std::string>& stringKeys,
                               const std::vector<std::string>& boolKeys = {});

}  // namespace orvane::server
