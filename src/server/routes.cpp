// URL routing of the board server: extras, assets, images, the API, the
// project index and the board page, in that order.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "net/wire_orchestrator.h"
#include "server/api.h"
#include "server/middleware.h"
#include "server/server.h"

namespace orvane::server {
namespace {

// Keys are lowercased extensions including the dot; any other extension gets 415 from handleImage.
const std::map<std::string, std::string, std::less<>> kImageTypes = {
    {".png", "image/png"}, {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
    {".gif", "image/gif"}, {".webp", "image/webp"}, {".svg", "image/svg+xml"},
};

void notFound(ResponseWriter& w) { writeTextError(w, 404, "404 page not found"); }

}  // namespace

namespace api {

// Routes are keyed "METHOD endpoint", e.g. "POST ack". An unknown endpoint and a known endpoint
// with the wrong method both return nullptr, which handleAPI answers with 405.
Fn lookup(std::string_view method, std::string_view endpoint) {
  static const std::map<std::string, Fn, std::less<>> routes = {
      {"GET tasks", tasks},
      {"GET events", events},
      {"POST dispatch", dispatch},
      {"POST approve", approve},
      {"POST discard", discard},
      {"POST clean", clean},
      {"GET actions", actions},
      {"POST ack", ack},
      {"POST review-ack", reviewAck},
      {"POST action-result", actionResult},
      {"GET orchestrator", orchestrator},
      {"POST claim-list", claimList},
  };
  auto it = routes.find(fmt::format("{} {}", method, endpoint));
  return it == routes.end() ? nullptr : it->second;
}

}  // namespace api

// Extras are matched by exact path before anything else, so they override every built-in route.
// The handler is copied out under the shared lock and called after releasing it, so extras can be
// added or removed while one runs.
void Server::serveHTTP(ResponseWriter& w, Request& r) {
  Handler extra;
  {
    std::shared_lock lock(extraMu_);
    if (auto it = extras_.find(r.path); it != extras_.end()) extra = it->second;
  }
  if (extra) return extra(w, r);
  const bool get = r.method == "GET";
  if (get && r.path.starts_with("/assets/")) return handleAsset(w, r);
  if (get && r.path.starts_with("/images/")) {
    std::string_view raw = r.rawPath;
    // Takes the raw path so that an encoded "%2F" reaches handleImage and is rejected after
    // decoding. std::min guards a raw path shorter than the 8-character "/images/" prefix.
    return handleImage(w, std::string(raw.substr(std::min(raw.size(), sizeof("/images/") - 1))));
  }
  std::string key, endpoint;
  if (matchAPIPath(r.path, key, endpoint)) return handleAPI(w, r, key, endpoint);
  if (get && (r.path == "/" || r.path.empty())) return handleRoot(w);
  if (get && r.path == "/api/projects") return handleProjects(w, r);
  if (get && matchBoardPath(r.path, key)) return handleBoard(w, key);
  notFound(w);
}

void Server::handleAPI(ResponseWriter& w, Request& r, const std::string& key,
                       const std::string& endpoint) {
  // The key may be a slug or a claimed list id, both resolved by project().
  auto state = project(key);
  if (!state) {
    writeJSON(w, 404, {{"ok", false}, {"error", fmt::format("Project {} not found", quote(key))}});
    return;
  }
  auto fn = api::lookup(r.method, endpoint);
  // Reached only when the project exists; an unknown project is answered with 404 JSON first.
  if (!fn) return writeTextError(w, 405, "method not allowed");
  fn(*this, w, r, *state);
}

void Server::handleRoot(ResponseWriter& w) {
  auto slugs = projectSlugs();
  // With exactly one project the root redirects to its board. With none or several it lists them,
  // sorted.
  if (slugs.size() == 1) {
    w.header().set("Location", "/" + slugs.front() + "/");
    w.writeHeader(302);
    return;
  }
  std::sort(slugs.begin(), slugs.end());
  std::string body = "<!doctype html><html><body><h1>orvane Projects</h1><ul>";
  for (const auto& slug : slugs) body += fmt::format("<li><a href=\"/{0}/\">{0}</a></li>", slug);
  body += "</ul></body></html>";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(body);
}

// Which slug holds a repository: commands ask it, since a second checkout
// named like the first is registered under another slug than its folder's.
void Server::handleProjects(ResponseWriter& w, Request& r) {
  // The "name" query value is the preferred slug; slugForRepo falls back to any slug registered
  // for the repository.
  const std::string mainRepo = r.queryValue("mainRepo");
  if (mainRepo.empty()) {
    writeJSON(w, 400, {{"ok", false}, {"error", "mainRepo is required"}});
    return;
  }
  auto slug = slugForRepo(mainRepo, r.queryValue("name"));
  if (!slug) {
    writeJSON(
        w, 404,
        {{"ok", false}, {"error", fmt::format("no project registered for {}", quote(mainRepo))}});
    return;
  }
  writeJSONBytes(w, 200, net::encodeProjectSlug(*slug));
}

void Server::handleBoard(ResponseWriter& w, const std::string& key) {
  if (!project(key)) return notFound(w);
  auto page = boardFS_->read("index.html");
  if (!page) return writeTextError(w, 500, "board missing");
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-cache");
  w.writeHeader(200);
  w.write(*page);
}

void Server::handleAsset(ResponseWriter& w, Request& r) {
  // The tree is looked up by exact name: no path can leave it.
  std::string_view path = r.path;
  // Drops the leading slash so "/assets/x.js" is looked up as "assets/x.js".
  path.remove_prefix(1);
  auto file = boardFS_->read(path);
  // A name ending in '/' is not found even if the read succeeded.
  if (!file || path.ends_with('/')) return notFound(w);
  w.header().set("Content-Type", contentTypeFor(path));
  // Built assets carry a content hash in their names.
  w.header().set("Cache-Control", "public, max-age=31536000, immutable");
  w.writeHeader(200);
  w.write(*file);
}

void Server::handleImage(ResponseWriter& w, const std::string& rest) {
  std::string name;
  // Checks run on the decoded name, so an encoded slash, ".", "..", or a NUL byte cannot reach the
  // file system.
  if (!percentDecode(rest, name) || name.empty()) return notFound(w);
  if (name.find('/') != std::string::npos || name == "." || name == ".." ||
      name.find('\0') != std::string::npos) {
    return notFound(w);
  }
  auto dot = name.rfind('.');
  // Lowercased, so "Logo.PNG" maps to ".png". A name with no dot gets "" and is answered 415.
  std::string ext = dot == std::string::npos ? "" : toLowerAscii(name.substr(dot));
  auto type = kImageTypes.find(ext);
  if (type == kImageTypes.end()) return writeTextError(w, 415, "unsupported media type");
  // Left empty when no orvane directory could be found at construction.
  if (deps_.imagesDir.empty()) return notFound(w);
  // Only a regular file directly in the images directory is served.
  UniqueFd fd(::open(files::joinPath(deps_.imagesDir, name).c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound(w);
  std::string data;
  // Reads up to the size fstat reported, retrying on EINTR and stopping at end of file or on
  // error. The resize below trims the body to the bytes actually read, so a file that shrinks is
  // served short.
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  w.header().set("Content-Type", type->second);
  w.header().set("Cache-Control", "public, max-age=86400");
  // An SVG opened on its own would run its scripts with the daemon's origin.
  w.header().set("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; sandbox; frame-ancestors 'none'");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(200);
  w.write(data);
}

}  // namespace orvane::server
