// `orvane subscribe <email>`: one JSON POST of the address to the maker's web
// service. Plain http addresses (a local service, tests) go through the
// program's own client; https through libcurl, loaded on demand. No retries.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace orvane::setup {

inline constexpr std::chrono::seconds kSubscribeLimit{15};
inline constexpr size_t kSubscribeReplyCap = 64 * 1024;

// Sends a POST and returns the status and at most `bodyCap` bytes of the
// answer; only transport failures are errors.
using PostFn = std::function<Result<net::HttpResponse>(
    const net::HttpRequest& request, std::chrono::milliseconds timeout, size_t bodyCap)>;

// The program's client for http addresses it can reach without a resolver
// (an IP address or localhost), libcurl for everything else.
Result<net::HttpResponse> defaultPost(const net::HttpRequest& request,
                                      std::chrono::milliseconds timeout, size_t bodyCap);

struct SubscribeEnv {
  std::FILE* out = stdout;
  std::function<std::string(const char*)> getenv;  // unset: the process environment
  PostFn post = defaultPost;
  std::chrono::milliseconds timeout = kSubscribeLimit;
};

// ORVANE_API_BASE_URL (trimmed) when set, else the built-in address; without
// trailing slashes.
std::string apiBaseURL(const std::function<std::string(const char*)>& getenv);

// The reply's "error" text, else the trimmed body, else the reason phrase.
std::string apiErrorMessage(int status, std::string_view body);

// The standard reason phrase of an HTTP status; empty for unknown codes.
std::string_view statusText(int status);

Result<> runSubscribe(const std::string& email, const SubscribeEnv& env);

}  // namespace orvane::setup
