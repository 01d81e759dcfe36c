#include "setup/subscribe.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "base/strings.h"
#include "setup/https_post.h"
#include "setup/mail_address.h"

namespace orvane::setup {
namespace {

// Whether the program's own client can carry the request: plain http to an
// address it needs no resolver for.
bool ownClientCan(const net::HttpRequest& request) {
  if (request.parsed.scheme != "http") return false;
  const std::string& host = request.parsed.host;
  unsigned char buf[16];
  return toLowerAscii(host) == "localhost" || ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Result<net::HttpResponse> defaultPost(const net::HttpRequest& request,
                                      std::chrono::milliseconds timeout, size_t bodyCap) {
  if (!ownClientCan(request)) return curlSend(request, timeout, bodyCap);
  net::HttpRequest capped = request;
  capped.bodyCap = bodyCap;
  return net::sendHttpRequest(capped, timeout);
}

std::string apiBaseURL(const std::function<std::string(const char*)>& getenv) {
  std::string base(trimSpace(getenv("ORVANE_API_BASE_URL")));
  if (base.empty()) base = settings::kApiBaseUrl;
  return std::string(trimRight(base, "/"));
}

std::string apiErrorMessage(int status, std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  std::string_view trimmed = trimSpace(body);
  if (!trimmed.empty()) return std::string(trimmed);
  return std::string(statusText(status));
}

Result<> runSubscribe(const std::string& email, const SubscribeEnv& env) {
  std::string address(trimSpace(email));
  if (!parseMailAddress(address)) {
    return fail(fmt::format("{} is not a valid email address", quote(email)));
  }
  auto getenv = env.getenv ? env.getenv : [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  std::string base = apiBaseURL(getenv);

  nlohmann::ordered_json payload{{"email", address}, {"source", "cli"}};
  std::string body;
  try {
    body = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).wrap("encode request"));
  }

  auto request = net::newHttpRequest("POST", base + "/v1/subscribe", body, "application/json");
  if (!request) return fail(request.error().wrap("build request"));
  auto response = env.post(*request, env.timeout, kSubscribeReplyCap);
  if (!response) {
    // A missing libcurl is no connection problem: say what is missing.
    if (errors::is(response.error(), errNoCurl())) return fail(response.error());
    return fail(fmt::format(
        "could not reach the orvane service at {}: {} (check your connection and try again)", base,
        response.error().message()));
  }
  if (response->status >= 200 && response->status <= 299) {
    fmt::print(env.out, "check your inbox to confirm.\n");
    return {};
  }
  return fail(fmt::format("subscription failed: {} (HTTP {})",
                          apiErrorMessage(response->status, response->body), response->status));
}

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace orvane::setup
