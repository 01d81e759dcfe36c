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
// The daemon's own pages: http:// with 127.0.0.1, localhost or [::1] and
// the port of `host` (the request's Host header, already checked local).
// Another port on the same machine is another site: any local dev server
// and whatever scripts it loads.
bool isOwnOrigin(std::string_view origin, std::string_view host);

// 403 (plain text) for a foreign Host; for an /api request (or any POST)
// that carries the browser's marks of another site (an Origin other than
// our own, Sec-Fetch-Site cross-site or same-site); and for a browser
// request of the router's own endpoints (actions, ack), which a web page
// could otherwise use to lease the queued clicks. Requests without browser
// headers (the router, commands, the terminal board, curl) pass to `next`.
Handler applyLocalGuard(Handler next);
// Sets the CORS headers for our own origins and answers every OPTIONS 204.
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
