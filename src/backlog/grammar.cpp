/*
 * Defines each grammar pattern as a function returning a function-local static RE2. Each is
 * compiled with the shared options on its first call and reused after that.
 */
#include "backlog/grammar.h"

namespace orvane::backlog::grammar {
namespace {

RE2::Options options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // Errors in compiling a pattern are not logged.
  o.set_log_errors(false);
  return o;
}

#define ORVANE_PATTERN(name, text)        \
  const RE2& name() {                     \
    static const RE2 re(text, options()); \
    return re;                            \
  }

}  // namespace

ORVANE_PATTERN(listHeader, R"(^###\s+(.+)$)")
ORVANE_PATTERN(taskLine, R"(^- \[([ x~?])\]\s+(.+)$)")
ORVANE_PATTERN(metaComment, R"(<!--\s*(.+?)\s*-->)")
ORVANE_PATTERN(anyComment, R"(\s*<!--\s*.+?\s*-->)")
ORVANE_PATTERN(idKey, R"(id:(\w+))")
ORVANE_PATTERN(commitKey, R"(commit:([a-f0-9]+))")
ORVANE_PATTERN(agentKey, R"(agent:([\w\-]+))")
ORVANE_PATTERN(branchKey, R"(branch:([\w./\-]+))")
ORVANE_PATTERN(tagsKey, R"(tags:([\w,.\-]+))")
ORVANE_PATTERN(priorityMarker, R"(^(!{1,3})\s+)")
// Em dash, en dash or hyphen.
ORVANE_PATTERN(numberPrefix, "^(\\d+\\.\\d+)\\s*(?:\xE2\x80\x94|\xE2\x80\x93|-)\\s*")
ORVANE_PATTERN(listNumber, R"(^\d+\.\s*)")
ORVANE_PATTERN(imageRef, R"(!\[([^\]]*)\]\(([^)]+)\))")
ORVANE_PATTERN(fmTopLevel, R"(^([A-Za-z_][\w\-]*):(.*)$)")
ORVANE_PATTERN(fmPair, R"(^([A-Za-z_][\w\-]*):\s*(.*)$)")
ORVANE_PATTERN(stripAgent, R"(\s*agent:[\w\-]+)")
ORVANE_PATTERN(stripBranch, R"(\s*branch:[\w./\-]+)")

#undef ORVANE_PATTERN

}  // namespace orvane::backlog::grammar
