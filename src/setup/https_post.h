// POST over HTTPS for the one command that talks to the outside world. The
// program links no TLS library (every start would pay for it); libcurl is
// loaded at run time on first use instead. Single-threaded use.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "net/http_client.h"

namespace orvane::setup {

// The cause of "https support needs libcurl: <reason>": no usable libcurl.
const Error& errNoCurl();

// Sends the request (https or http) and reads at most `bodyCap` bytes of the
// answer. Transport failures read `Post "<url>": <reason>`.
Result<net::HttpResponse> curlSend(const net::HttpRequest& request,
                                   std::chrono::milliseconds timeout, size_t bodyCap);

}  // namespace orvane::setup
