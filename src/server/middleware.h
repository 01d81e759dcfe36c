// The layers every request passes before its route: the local-only guard
// (Host and Origin checks: the daemon is reachable by any web page the
// developer opens), the cross-origin headers, and the request log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/debuglog.h"
#include "server/http.h"

namespace orvane::server {

// Host is 127.0.0.1, localhost or [::1], with or without a port; anything
// else is a DNS-rebinding attempt.
bool hostAllowed(std::string_view host);
// ^http://(localhost|127\.0\.0\.1)(:\d+)?$
bool isLocalOrigin(std::string_view origin);

// 403 (plain text) for a foreign Host, and for a POST whose Origin is not
// local; everything else passes to `next`.
Handler applyLocalGuard(Handler next);
// Sets the CORS headers for local origins and answers every OPTIONS 204.
Handler applyCORS(Handler next);
// One structured "request" line per API call (except event streams and
// successful polls), with the task the call was about.
Handler applyRequestLog(Logger logger, Handler next);

// The "taskId" of a small JSON POST body, for the request log.
std::optional<std::string> sniffTaskID(const Request& r);
// The slug and endpoint of an API path; for other /api/ paths the rest of
// the path ("register").
std::pair<std::string, std::string> apiSlugAndEndpoint(std::string_view path);
// Matches ^/api/([a-zA-Z0-9_-]+)/(tasks|events|...)/?$.
bool matchAPIPath(std::string_view path, std::string& key, std::string& endpoint);
// Matches ^/([a-zA-Z0-9_-]+)/?$.
bool matchBoardPath(std::string_view path, std::string& key);
bool isSlugChar(char c);

}  // namespace orvane::server
