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

// Host is 127.0.0.1, localhost or [::1], without a port or with `port`, the
// one the connection came in on; any other name is a DNS-rebinding attempt.
bool hostAllowed(std::string_view host, int port);
// The daemon's own pages: http:// with 127.0.0.1, localhost or [::1] and
// exactly `port`. Another port on the same machine is another site: any
// local dev server and whatever scripts it loads. localhost is ours as long
// as the daemon holds both of its halves, 127.0.0.1 and [::1].
bool isOwnOrigin(std::string_view origin, int port);

// 403 (plain text) for a foreign Host; for an /api request (or any POST)
// that carries the browser's marks of another site (an Origin other than
// our own, Sec-Fetch-Site cross-site or same-site); and for a browser
// request, from any origin, of what only orvane's programs ask: the
// router's endpoints (actions, ack), which a web page could otherwise use
// to lease the queued clicks, and register, unregister and claim-list,
// which could point the router at any pane. Requests without browser
// headers (the router, commands, the terminal board, curl) pass to `next`.
// Every refusal is logged to `logger`. Every response forbids framing.
Handler applyLocalGuard(Logger logger, Handler next);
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
