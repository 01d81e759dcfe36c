/*
 * Reads files from in-memory trees, builds the compiled-in board tree once from the embedded
 * table, and picks the content type served for a file name from its extension.
 */
#include "server/board_fs.h"

#include "base/strings.h"
#include "embedded/boardDist.h"

namespace orvane::server {

std::optional<std::string_view> MapTree::read(std::string_view path) const {
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  // The view points into the tree's own string, so it stays valid only while the tree lives.
  return std::string_view(it->second);
}

const MapTree& embeddedBoard() {
  // A function-local static is initialised once, even with concurrent callers. If a path repeats,
  // emplace keeps its first entry.
  static const MapTree tree = [] {
    std::map<std::string, std::string, std::less<>> files;
    for (const auto& f : embedded::boardDist) files.emplace(f.path, f.data);
    return MapTree(std::move(files));
  }();
  return tree;
}

std::string contentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  // The last dot starts the extension, lowercased, so "LOGO.PNG" maps to image/png. A name without
  // a dot, or with an unlisted extension, gets application/octet-stream.
  std::string ext = dot == std::string_view::npos ? "" : toLowerAscii(name.substr(dot));
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace orvane::server
