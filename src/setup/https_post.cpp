/*
 * Sends one POST through libcurl, which is opened with dlopen and resolved with dlsym on first use
 * instead of being linked. loadCurl tries a few library names, fills a Curl table of eight entry
 * points once per process, and caches either the table or the failure. curlSend uses that table to
 * build an easy handle, set the request options, and collect the answer into a capped Sink through
 * collect. Load failures carry errNoCurl as their cause, which sets them apart from transport
 * failures reported as `Post "<url>": <reason>`.
 */
#include "setup/https_post.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <memory>

#include "base/settings.h"
#include "base/strings.h"

namespace orvane::setup {
namespace {

// The slice of libcurl's C interface used here. Option and info numbers are
// part of its stable ABI (curl/curl.h: CURLOPTTYPE_* base + index).
using CURL = void;
struct curl_slist;
using CURLcode = int;
using WriteFn = size_t (*)(char*, size_t, size_t, void*);

// These pass through the variadic setopt, so each call must supply the argument type libcurl
// expects for that option. That is why the size, timeout and flag values are given as long and the
// callback is cast to WriteFn.
constexpr int kOptWriteData = 10001;
constexpr int kOptUrl = 10002;
constexpr int kOptErrorBuffer = 10010;
constexpr int kOptWriteFunction = 20011;
constexpr int kOptPostFields = 10015;
constexpr int kOptUserAgent = 10018;
constexpr int kOptHttpHeader = 10023;
constexpr int kOptPostFieldSize = 60;
constexpr int kOptNoSignal = 99;
constexpr int kOptTimeoutMs = 155;
constexpr int kOptProtocols = 181;
// Limits the handle to http and https, so libcurl refuses a URL with any other scheme.
constexpr long kProtoHttp = 1 << 0, kProtoHttps = 1 << 1;
constexpr int kInfoResponseCode = 0x200000 + 2;
constexpr CURLcode kWriteError = 23;
constexpr size_t kErrorSize = 256;  // CURL_ERROR_SIZE

struct Curl {
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, int, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, int, ...);
  void (*easyCleanup)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
};

Result<const Curl*> loadCurl() {
  // A function-local static, so the loading runs once. A failure is cached too and never retried;
  // later calls get the same error.
  static Result<Curl> loaded = []() -> Result<Curl> {
    void* lib = nullptr;
    std::string why;
    // The names are tried in order. Only the first dlerror message is kept, because each later
    // failure would overwrite it.
    for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl.so"}) {
      lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib != nullptr) break;
      if (why.empty()) why = ::dlerror();
    }
    if (lib == nullptr) return fail(why);
    Curl c{};
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      return fn != nullptr;
    };
    if (!sym(c.easyInit, "curl_easy_init") || !sym(c.easySetopt, "curl_easy_setopt") ||
        !sym(c.easyPerform, "curl_easy_perform") || !sym(c.easyGetinfo, "curl_easy_getinfo") ||
        !sym(c.easyCleanup, "curl_easy_cleanup") || !sym(c.easyStrerror, "curl_easy_strerror") ||
        !sym(c.slistAppend, "curl_slist_append") || !sym(c.slistFreeAll, "curl_slist_free_all")) {
      // dlerror here reports the dlsym lookup that just failed.
      return fail(fmt::format("libcurl lacks {}", ::dlerror()));
    }
    return c;
  }();
  if (!loaded) return fail(loaded.error());
  // Points into the static, which lives for the whole process.
  return &*loaded;
}

// body never grows past cap; full records that some of the answer was dropped.
struct Sink {
  std::string body;
  size_t cap = 0;
  bool full = false;
};

// libcurl calls this once per chunk. Example: cap 10, body holds 8, a chunk of 5 arrives: take is
// 2, body reaches 10, and 2 is returned instead of 5. libcurl then aborts with a write error,
// which curlSend accepts because full is set.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  size_t take = std::min(n, sink->cap - sink->body.size());
  sink->body.append(data, take);
  if (take == n) return n;
  // Enough: a short count makes libcurl stop reading the answer.
  sink->full = true;
  return take;
}

// Lowercases only an ASCII first letter, so a reason reads naturally after "Post ...: ".
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

// One shared Error, created on first call and returned by every call, used as the cause of load
// failures.
const Error& errNoCurl() {
  static const Error err("libcurl unavailable");
  return err;
}

Result<net::HttpResponse> curlSend(const net::HttpRequest& request,
                                   std::chrono::milliseconds timeout, size_t bodyCap) {
  auto curl = loadCurl();
  if (!curl) {
    return fail(Error("https support needs libcurl: " + curl.error().message(), errNoCurl()));
  }
  const Curl& c = **curl;
  // The deleters free the handle and header list on every return path. The list is null when there
  // is no content type, and libcurl then sends no custom headers.
  std::unique_ptr<CURL, void (*)(CURL*)> handle(c.easyInit(), c.easyCleanup);
  if (!handle) return fail("https support needs libcurl: curl_easy_init failed");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      request.contentType.empty()
          ? nullptr
          : c.slistAppend(nullptr, ("Content-Type: " + request.contentType).c_str()),
      c.slistFreeAll);

  Sink sink{.cap = bodyCap};
  // libcurl writes its detailed message here during perform; when that message is empty, curlSend
  // falls back to easyStrerror.
  char error[kErrorSize] = {};
  const std::string agent = std::string("orvane/") + settings::kVersion;
  CURL* h = handle.get();
  c.easySetopt(h, kOptUrl, request.url.c_str());
  c.easySetopt(h, kOptProtocols, kProtoHttp | kProtoHttps);
  c.easySetopt(h, kOptNoSignal, 1L);
  c.easySetopt(h, kOptTimeoutMs, static_cast<long>(timeout.count()));
  c.easySetopt(h, kOptErrorBuffer, error);
  c.easySetopt(h, kOptUserAgent, agent.c_str());
  c.easySetopt(h, kOptHttpHeader, headers.get());
  // The explicit size lets the body hold zero bytes and not need a terminator; `request` outlives
  // easyPerform below.
  c.easySetopt(h, kOptPostFields, request.body.data());
  c.easySetopt(h, kOptPostFieldSize, static_cast<long>(request.body.size()));
  c.easySetopt(h, kOptWriteFunction, static_cast<WriteFn>(collect));
  c.easySetopt(h, kOptWriteData, &sink);

  CURLcode rc = c.easyPerform(h);
  // A write error after the sink filled comes from the cap, not from the transfer, so the
  // truncated body is returned as a success.
  if (rc != 0 && !(rc == kWriteError && sink.full)) {
    std::string why = error[0] != '\0' ? error : c.easyStrerror(rc);
    return fail(
        fmt::format("Post {}: {}", quote(request.url), lowerFirst(std::string(trimSpace(why)))));
  }
  long status = 0;
  // status stays 0 when no response code was received.
  c.easyGetinfo(h, kInfoResponseCode, &status);
  return net::HttpResponse{.status = static_cast<int>(status), .body = std::move(sink.body)};
}

}  // namespace orvane::setup
