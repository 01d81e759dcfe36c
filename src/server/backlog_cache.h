// The parsed backlog behind the board snapshot (the one document every board
// surface reads, encoded by net/wire_snapshot.h), and the branch and task
// branches it shows.
//
// Reading and parsing the backlog is what a snapshot costs, and boards ask
// often, so each project keeps the last parse, reused only while the file's
// identity (path, device, inode, size, modification and change times) is
// unchanged and the file was last modified long enough before it was read
// that a later write cannot share its timestamp. An edit is therefore never
// answered with a stale board. The branch is cached the same way on
// .git/HEAD and the refs it may name. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backlog/model.h"
#include "base/error.h"

namespace orvane::server {

struct ParsedBacklog {
  backlog::TaskFile file;
  std::string path;      // the backlog file that was parsed
  std::string filename;  // its last path element
  // The snapshot's JSON from "{" up to and including the "filename" member
  // (net::encodeSnapshotHead).
  std::string head;
};

class BacklogCache {
 public:
  // The backlog of `mainRepo` as it is on disk now (TODO.local.md when it
  // exists, else TODO.md). Errors are the parser's.
  Result<std::shared_ptr<const ParsedBacklog>> load(const std::string& mainRepo);
  // The branch checked out in `mainRepo`; "" when it cannot be determined.
  std::string branch(const std::string& mainRepo);
  // The task branches of `mainRepo` by task id (git::indexBranchesByTaskID),
  // read again only when the refs may have changed.
  std::shared_ptr<const std::map<std::string, std::string>> taskBranches(
      const std::string& mainRepo);

 private:
  struct Identity {
    std::string path;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime = 0, ctime = 0;
    bool operator==(const Identity&) const = default;

    // Changing: modified so recently (against `readAt`) that it may change
    // again within the same timestamp tick, so it cannot key a cache.
    enum class State { Missing, Settled, Changing };
    static std::pair<Identity, State> of(std::string path, int64_t readAt);
  };
  std::mutex mu_;
  Identity key_;
  std::shared_ptr<const ParsedBacklog> value_;
  // The identities of `rels` under mainRepo/.git, and whether they are old
  // enough to be trusted (never when .git/HEAD is missing: not a plain
  // repository, git is asked each time).
  static std::pair<std::vector<Identity>, bool> refsKey(const std::string& mainRepo,
                                                        std::initializer_list<const char*> rels);
  std::vector<Identity> headKey_;
  std::string branch_;
  bool haveBranch_ = false;
  std::vector<Identity> taskBranchesKey_;
  std::shared_ptr<const std::map<std::string, std::string>> taskBranches_;
};

}  // namespace orvane::server
