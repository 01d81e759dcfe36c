/*
 * Turns an HTTP URL into a socket for the HTTP clients and phrases their failures. endpointFor
 * accepts only literals and localhost, openSocket hands the stream a close-on-exec descriptor,
 * requireSameUserServer polls the kernel's view of a loopback connection until the server has
 * accepted it and compares its owner with this user, and connectFailure and readFailure map Beast
 * and Asio error codes to fixed texts. buildRequest writes the request they send.
 */
#include "net/client_transport.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/settings.h"
#include "base/strings.h"
#include "net/peer.h"

namespace orvane::net::transport {

std::string opWord(std::string_view method) {
  std::string op = toLowerAscii(method);
  // "GET" lower-cases to "get", then its first ASCII letter is raised: "Get".
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

std::string lowerFirst(std::string text) {
  // ASCII capitals sit 32 below their lower-case forms: "Connection refused" becomes "connection
  // refused"; other first characters stay.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  // Brackets keep the port's colon apart from those inside an IPv6 address: "[::1]:7079".
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

Result<tcp::endpoint> endpointFor(const HttpUrl& url) {
  if (url.scheme != "http") {
    return fail(fmt::format("unsupported protocol scheme {}", quote(url.scheme)));
  }
  if (url.host.empty()) return fail("http: no Host in request URL");
  if (toLowerAscii(url.host) == "localhost") {
    return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(url.port));
  }
  beast::error_code ec;
  // make_address accepts only address literals, so any host name fails here and gets the lookup
  // error.
  auto addr = asio::ip::make_address(url.host, ec);
  if (ec) {
    return fail(fmt::format("dial tcp: lookup {}: only IP addresses and localhost are supported",
                            url.host));
  }
  return tcp::endpoint(addr, static_cast<uint16_t>(url.port));
}

Result<> openSocket(beast::tcp_stream& stream, const tcp::endpoint& ep, const std::string& dial) {
  // SOCK_CLOEXEC sets close-on-exec in the call that creates the socket, leaving no moment in
  // which a fork from another thread copies it.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return fail(fmt::format("dial tcp {}: socket: {}", dial, errors::lastErrno().message()));
  }
  beast::error_code ec;
  stream.socket().assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(fmt::format("dial tcp {}: socket: {}", dial, lowerFirst(ec.message())));
  }
  return {};
}

Result<> requireSameUserServer(int fd, const tcp::endpoint& ep, const std::string& dial,
                               std::chrono::steady_clock::time_point deadline) {
  if (!ep.address().is_loopback()) return {};
  // Until the server accepts the connection its socket is not yet its
  // owner's (under TCP_DEFER_ACCEPT the kernel even reports uid 0): wait
  // for the accept, which a live daemon makes within milliseconds.
  const auto until = std::min(deadline, std::chrono::steady_clock::now() + kAcceptWait);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto entry = peerEntry(fd);
    if (!entry) {
      return fail(fmt::format("dial tcp {}: cannot tell who runs the server: {}", dial,
                              entry.error().message()));
    }
    // Only a found entry that is accepted settles the owner; no entry yet is waited for like an
    // unaccepted one.
    if (*entry && isAcceptedServer(**entry)) {
      const uid_t uid = (*entry)->uid;
      if (uid != ::geteuid()) {
        return fail(
            fmt::format("dial tcp {}: the server is run by another user (uid {})", dial, uid));
      }
      return {};
    }
    // Neither queued nor accepted: the server has already let go of it.
    if (*entry && (*entry)->state != kTcpEstablished && (*entry)->state != kTcpSynRecv) {
      return fail(fmt::format(
          "dial tcp {}: cannot tell who runs the server: it closed the connection at once", dial));
    }
    // Stopping before a pause that would cross the limit keeps the whole wait within `until`.
    if (std::chrono::steady_clock::now() + pause > until) {
      return fail(fmt::format(
          "dial tcp {}: cannot tell who runs the server: it did not accept the connection", dial));
    }
    std::this_thread::sleep_for(pause);
    // Pauses double up to 20 ms: 1, 2, 4, 8, 16, then 20 each, so the first 31 ms hold six checks.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Error connectFailure(const beast::error_code& ec, const std::string& dial) {
  if (ec == beast::error::timeout) return Error(fmt::format("dial tcp {}: i/o timeout", dial));
  return Error(fmt::format("dial tcp {}: connect: {}", dial, lowerFirst(ec.message())));
}

Error readFailure(const beast::error_code& ec, bool headerDone, const std::string& dial,
                  uint64_t bodyLimit) {
  // headerDone picks the wording: set, the header was in and the body was being read.
  if (ec == beast::error::timeout) {
    return Error(headerDone ? "context deadline exceeded (Client.Timeout or context cancellation "
                              "while reading body)"
                            : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                              "headers)");
  }
  if (ec == http::error::end_of_stream) return Error("EOF");
  if (ec == http::error::partial_message || ec == asio::error::eof) return Error("unexpected EOF");
  // With no limit given, a body_limit code falls through to the category case below.
  if (ec == http::error::body_limit && bodyLimit > 0) {
    return Error(fmt::format("http: response body too large (limit {} bytes)", bodyLimit));
  }
  // Any other Beast HTTP parse error shares bad_version's category and is reported as a malformed
  // response.
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return Error(fmt::format("malformed HTTP response: {}", ec.message()));
  }
  return Error(fmt::format("read tcp {}: {}", dial, lowerFirst(ec.message())));
}

http::request<http::string_body> buildRequest(
    const std::string& method, const HttpUrl& url,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(url.target);
  req.set(http::field::host, url.hostHeader);
  req.set(http::field::user_agent, std::string("orvane/") + settings::kVersion);
  // set replaces a field of the same name, so a caller's header overrides Host or User-Agent.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // prepare_payload sets Content-Length from the body assigned just before; called earlier, the
  // length would not match the body.
  req.prepare_payload();
  return req;
}

}  // namespace orvane::net::transport
