// What the two HTTP clients (request/response and streaming) share: where a
// URL dials to, the socket they open, the request they write, and the
// Go-style wording of transport failures ("dial tcp 127.0.0.1:7079:
// connect: connection refused"). Internal to the HTTP layer. Stateless.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

namespace orvane::net::transport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// "Get", "Post": the operation word that prefixes transport errors.
std::string opWord(std::string_view method);
// The system's text in the lower-case form of the rest of the program.
std::string lowerFirst(std::string text);
// "127.0.0.1:7079", "[::1]:7079".
std::string endpointText(const tcp::endpoint& ep);

// Only IP literals and localhost: a name lookup could not be bounded by the
// request's deadline, and the daemon is loopback-only.
Result<tcp::endpoint> endpointFor(const HttpUrl& url);

// Gives the stream a close-on-exec socket for `ep` (a child started by
// another thread must not inherit the connection).
Result<> openSocket(beast::tcp_stream& stream, const tcp::endpoint& ep, const std::string& dial);

// A loopback server must belong to this user: after the daemon stops,
// another user may bind its port and answer in its place, and what the
// daemon answers ends up typed into the developer's chat. The kernel's
// socket table names the owner of the server's end of the connection once
// the server has accepted it; that is waited for until `deadline`, and for
// kAcceptWait at most. "dial tcp <dial>: the server is run by another user
// (uid %d)" or "...: cannot tell who runs the server: <why>". Other
// addresses pass unchecked.
inline constexpr std::chrono::milliseconds kAcceptWait{1000};
Result<> requireSameUserServer(
    int fd, const tcp::endpoint& ep, const std::string& dial,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// "dial tcp <dial>: i/o timeout" / "dial tcp <dial>: connect: <reason>".
Error connectFailure(const beast::error_code& ec, const std::string& dial);

// A reading failure: deadline, EOF, unexpected EOF, body too large (with
// `bodyLimit`), malformed response, or "read tcp <dial>: <reason>".
Error readFailure(const beast::error_code& ec, bool headerDone, const std::string& dial,
                  uint64_t bodyLimit = 0);

// An HTTP/1.1 request with Host, User-Agent, the given headers and body.
http::request<http::string_body> buildRequest(
    const std::string& method, const HttpUrl& url,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body);

}  // namespace orvane::net::transport
