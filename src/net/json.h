// JSON read from the other processes of the program, with errors as values:
// the library's exceptions become Error texts without its
// "[json.exception.…] " tag, the form the rest of the program prints.
// Stateless and thread-safe.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::net {

// The exception's text without the JSON library's "[json.exception.…] " tag.
std::string jsonErrorText(const std::exception& e);

// One JSON document; a syntax error is the library's text, untagged.
Result<nlohmann::json> parseJson(std::string_view text);

}  // namespace orvane::net
