/*
 * Sends a subscription request. runSubscribe validates the trimmed address, takes the base URL
 * from the environment, posts a small JSON body through the injected post function, and turns the
 * reply into a confirmation line on env.out or an error. defaultPost sends http to a literal
 * address or localhost through the program's own client and everything else through curlSend.
 * apiErrorMessage and statusText build the failure text.
 */
#include "setup/subscribe.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
// After <ostream>: Beast's status names print to a std::ostream.
#include <boost/beast/http/status.hpp>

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
  // 16 bytes holds an IPv6 address, the larger of the two forms inet_pton may write.
  unsigned char buf[16];
  return toLowerAscii(host) == "localhost" || ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Result<net::HttpResponse> defaultPost(const net::HttpRequest& request,
                                      std::chrono::milliseconds timeout, size_t bodyCap) {
  if (!ownClientCan(request)) return curlSend(request, timeout, bodyCap);
  // The request arrives const, so a copy carries the cap to the own client.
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
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object.
  // Arrays, and "error" fields that are not strings or are empty, also fall through to the body.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  std::string_view trimmed = trimSpace(body);
  if (!trimmed.empty()) return std::string(trimmed);
  // Reached only for a blank body. For example, 429 with "\n" gives "Too Many Requests", and
  // unknown codes give empty text.
  return std::string(statusText(status));
}

Result<> runSubscribe(const std::string& email, const SubscribeEnv& env) {
  std::string address(trimSpace(email));
  if (!parseMailAddress(address)) {
    // The message quotes the input as given, before trimming.
    return fail(fmt::format("{} is not a valid email address", quote(email)));
  }
  auto getenv = env.getenv ? env.getenv : [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  std::string base = apiBaseURL(getenv);

  // Ordered, so the body always has "email" before "source".
  nlohmann::ordered_json payload{{"email", address}, {"source", "cli"}};
  std::string body;
  try {
    // dump can throw, for example on text that is not valid UTF-8.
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
  // Any 2xx status counts as success, and env.out is written only on success.
  if (response->status >= 200 && response->status <= 299) {
    fmt::print(env.out, "check your inbox to confirm.\n");
    return {};
  }
  return fail(fmt::format("subscription failed: {} (HTTP {})",
                          apiErrorMessage(response->status, response->body), response->status));
}

std::string_view statusText(int status) {
  // The names Beast spells differently or lacks, and the codes it names
  // that are not registered statuses.
  switch (status) {
    case 103:
      return "Early Hints";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    case 418:
      return "I'm a teapot";
    case 425:
      return "Too Early";
    case 444:
    case 499:
    case 599:
      return "";
    default:
      break;
  }
  namespace http = boost::beast::http;
  // Negative codes wrap to large unsigned values, which Beast maps to unknown like any code it
  // does not list.
  const http::status code = http::int_to_status(static_cast<unsigned>(status));
  if (code == http::status::unknown) return "";
  auto reason = http::obsolete_reason(code);
  return {reason.data(), reason.size()};
}

}  // namespace orvane::setup
