// The board's built files (index.html and assets/), compiled into the
// program from board/dist, behind a small read-only tree interface so tests
// can serve a tree of their own. Immutable once built; safe to share.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::server {

class FileTree {
 public:
  virtual ~FileTree() = default;
  // The bytes of the file at `path` ("index.html", "assets/app.js"); none
  // for a missing file or a directory.
  [[nodiscard]] virtual std::optional<std::string_view> read(std::string_view path) const = 0;
};

// A tree held in memory, for tests and for the compiled-in files.
class MapTree final : public FileTree {
 public:
  MapTree() = default;
  explicit MapTree(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  [[nodiscard]] std::optional<std::string_view> read(std::string_view path) const override;
  [[nodiscard]] bool empty() const { return files_.empty(); }

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// The compiled-in board/dist tree; empty when the build had none.
const MapTree& embeddedBoard();

// The content type served for a file name, from its extension.
std::string contentTypeFor(std::string_view name);

}  // namespace orvane::server
