// The request and response types the board server's handlers see. They keep
// the HTTP library out of the routes, the snapshot and the event hub, so
// those are plain C++ that tests drive without a socket (see the Recorder of
// test_board_server.h).
// A Request is owned by the connection thread that handles it; a
// ResponseWriter is used by that one thread only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::server {

// Header names compare without regard to case; each name keeps its values in
// the order they arrived.
class Headers {
 public:
  // The first value, "" when the header is absent.
  [[nodiscard]] std::string get(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  // Every (name as first written, value) pair in insertion order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> all() const;

 private:
  struct Entry {
    std::string name;
    std::vector<std::string> values;
  };
  Entry& entry(std::string_view name);    // created when missing
  std::map<std::string, Entry> entries_;  // keyed by the lower-cased name
  std::vector<std::string> order_;
};

struct Request {
  std::string method;
  std::string target;    // as sent: escaped path and query
  std::string path;      // percent-decoded path
  std::string rawPath;   // escaped path, without the query
  std::string rawQuery;  // after '?', escaped
  Headers headers;
  std::string body;
  // The body could not be read in full (too large for the server, or the
  // client stopped sending): `body` holds what arrived.
  bool bodyIncomplete = false;
  std::string remoteAddr;  // "127.0.0.1:54012"
  // The port the connection came in on: the daemon's own pages name it in
  // their Host and Origin. 0 when unknown (a request made in a test).
  int localPort = 0;

  // The first value of a query parameter, percent-decoded; "" when absent.
  [[nodiscard]] std::string queryValue(std::string_view key) const;
};

// What a long-lived reply waits for.
enum class StreamWait { Woken, TimedOut, ClientGone };

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the status line has gone out are ignored.
  virtual Headers& header() = 0;
  // Sends the status line and headers; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes, sending the status 200 first if none was sent. False
  // when the client can no longer be written to.
  virtual bool write(std::string_view data) = 0;
  // write() for bytes that stay alive as long as `data` does: a writer may
  // keep them and send them later without a copy. The default copies.
  virtual bool writeShared(std::shared_ptr<const std::string> data) {
    return write(data ? std::string_view(*data) : std::string_view());
  }
  // Pushes buffered bytes to the client now.
  virtual bool flush() = 0;
  // Whether this writer can stream (flush and waitStream work).
  [[nodiscard]] virtual bool canFlush() const = 0;
  // Blocks until `wakeFd` becomes readable (an eventfd another thread
  // signals), `timeout` passes, or the client goes away or the server stops.
  virtual StreamWait waitStream(int wakeFd, std::chrono::milliseconds timeout) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error reply of the HTTP library's convention: the text and
// a newline, "text/plain; charset=utf-8", nosniff.
void writeTextError(ResponseWriter& w, int status, std::string_view text);

// "%2F" and friends decoded; false on a malformed escape. `plusIsSpace` for
// query strings.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace = false);

}  // namespace orvane::server
