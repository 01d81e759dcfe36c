// The backlog grammar's patterns, compiled once (RE2, linear time on any
// input). They run in Latin-1 mode so that invalid UTF-8 is matched byte by
// byte instead of failing a match; every pattern is ASCII apart from the
// dashes of the number prefix, spelled out as UTF-8 bytes. The linter keeps
// its own patterns on purpose.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace orvane::backlog::grammar {

// RE2 captures into its own string piece; these convert at the boundary.
inline std::string_view view(re2::StringPiece p) { return {p.data(), p.size()}; }
inline re2::StringPiece piece(std::string_view v) { return {v.data(), v.size()}; }

const RE2& listHeader();      // ^###\s+(.+)$
const RE2& taskLine();        // ^- \[([ x~?])\]\s+(.+)$
const RE2& metaComment();     // <!--\s*(.+?)\s*-->
const RE2& anyComment();      // \s*<!--\s*.+?\s*-->
const RE2& idKey();           // id:(\w+)
const RE2& commitKey();       // commit:([a-f0-9]+)
const RE2& agentKey();        // agent:([\w\-]+)
const RE2& branchKey();       // branch:([\w./\-]+)
const RE2& tagsKey();         // tags:([\w,.\-]+)
const RE2& priorityMarker();  // ^(!{1,3})\s+
const RE2& numberPrefix();    // ^(\d+\.\d+)\s*[—–\-]\s*
const RE2& listNumber();      // ^\d+\.\s*
const RE2& imageRef();        // !\[([^\]]*)\]\(([^)]+)\)
const RE2& fmTopLevel();      // ^([A-Za-z_][\w\-]*):(.*)$
const RE2& fmPair();          // ^([A-Za-z_][\w\-]*):\s*(.*)$
const RE2& stripAgent();      // \s*agent:[\w\-]+
const RE2& stripBranch();     // \s*branch:[\w./\-]+

}  // namespace orvane::backlog::grammar
