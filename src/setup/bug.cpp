/*
 * Builds and files a bug report through the gh client. runBug first checks that gh is on PATH and
 * derives the title from the description's first line. It then assembles a Markdown body from the
 * description, the version, a platform string picked from architecture macros with a linux prefix,
 * and the debug-log tail. Finally it runs `gh issue create` through the injected exec and prints
 * the issue link found in its output. Every failure is returned as an error, and nothing is
 * printed in that case.
 */
#include "setup/bug.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/settings.h"
#include "base/strings.h"

namespace orvane::setup {
namespace {

constexpr std::string_view kLogDisplayPath = "~/.orvane/debug.log";
constexpr size_t kTitleMax = 72;

// The platform in the operating-system/architecture form issue triage uses.
constexpr std::string_view kPlatform =
#if defined(__x86_64__)
    "linux/amd64"
#elif defined(__aarch64__)
    "linux/arm64"
#elif defined(__i386__)
    "linux/386"
#elif defined(__arm__)
    "linux/arm"
#elif defined(__riscv) && __riscv_xlen == 64
    "linux/riscv64"
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "linux/ppc64le"
#elif defined(__s390x__)
    "linux/s390x"
#else
    "linux/unknown"
#endif
    ;

// UTF-8 continuation bytes have 10 as their top two bits.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Result<proc::Output> defaultBugExec(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  return proc::run(argv, {.timeout = kGhLimit});
}

Result<std::string> bugDescription(const std::vector<std::string>& args) {
  // The arguments are joined, not re-split, so spaces inside an argument survive: {"lint", " is",
  // "slow  "} gives "lint  is slow".
  std::string description(trimSpace(join(args, " ")));
  if (description.empty()) return fail("usage: orvane bug \"<description>\"");
  return description;
}

std::string deriveBugTitle(std::string_view description) {
  // With no newline, find returns npos and substr keeps the whole description.
  std::string_view title = trimSpace(description.substr(0, description.find('\n')));
  if (title.empty()) return "Bug report from orvane";
  if (title.size() <= kTitleMax) return std::string(title);
  // Cutting inside a multi-byte character would leave invalid UTF-8 in the
  // title; step back to the character's first byte.
  size_t cut = kTitleMax - 1;
  while (cut > 0 && isContinuationByte(title[cut])) --cut;
  // Example: 70 'd' bytes are followed by "é" at bytes 70–71. The cut starts at 71, a continuation
  // byte, and steps back to 70, so the title keeps the 70 d's plus "…". The ellipsis is three
  // bytes, so a cut title can reach 74 bytes.
  return std::string(trimRight(title.substr(0, cut), " ")) + "…";
}

std::string buildBugBody(std::string_view description, std::string_view logTail) {
  std::string body = fmt::format("## Description\n{}\n\n## Environment\n", description);
  body += fmt::format("- **orvane version**: `{}`\n", settings::kVersion);
  body += fmt::format("- **OS**: `{}`\n", kPlatform);
  // The heading always states kBugLogLines, whatever number of lines the tail actually holds.
  body += fmt::format("\n## Debug log (last {} lines of {})\n", kBugLogLines, kLogDisplayPath);
  body += fmt::format("```\n{}\n```\n", logTail);
  body += "\n---\n_Filed via `orvane bug`._\n";
  return body;
}

std::string readBugLogTail(const std::function<Result<std::string>()>& home, int lines) {
  auto dir = home();
  if (!dir) return "(home dir unavailable)";
  auto text = files::readFile(paths::debugLogPath(*dir));
  if (!text) {
    if (errors::isNotExist(text.error())) {
      return fmt::format("(no debug log found at {})", kLogDisplayPath);
    }
    return fmt::format("(failed to read debug log: {})", text.error().message());
  }
  auto all = splitView(trimRight(*text, "\n"), '\n');
  size_t from = all.size() > static_cast<size_t>(lines) ? all.size() - lines : 0;
  std::vector<std::string> tail(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  std::string joined(trimSpace(join(tail, "\n")));
  // A log of only blank lines, or a line count of zero (from equals the size), trims to nothing
  // and reads "(empty)".
  return joined.empty() ? "(empty)" : joined;
}

std::string extractIssueURL(std::string_view output, std::string_view prefix) {
  for (auto line : splitView(output, '\n')) {
    line = trimSpace(line);
    if (line.starts_with(prefix)) return std::string(line);
  }
  // Without a matching line the trimmed output is returned, which is empty for blank output;
  // runBug treats that as no URL.
  return std::string(trimSpace(output));
}

Result<> runBug(const std::string& description, const BugEnv& env) {
  if (!env.lookPath("gh")) {
    return fail(
        fmt::format("gh: github CLI not found on PATH; install it from {} and run `gh auth login`",
                    settings::kGhInstallUrl));
  }
  std::string title = deriveBugTitle(description);
  std::string body = buildBugBody(description, readBugLogTail(env.home, kBugLogLines));
  auto result = env.exec(
      "gh", {"issue", "create", "--repo", settings::kBugRepo, "--title", title, "--body", body});
  if (!result) return fail(result.error().wrap("gh issue create"));
  if (result->exitCode != 0) {
    std::string_view detail = trimSpace(result->err);
    // With empty stderr the trimmed stdout is shown instead; a run stopped by the time limit with
    // no output leaves the detail empty.
    if (detail.empty()) detail = trimSpace(result->out);
    return fail(fmt::format("gh issue create failed (exit {}): {}", result->exitCode, detail));
  }
  std::string url = extractIssueURL(result->out, settings::kIssueUrlPrefix);
  if (url.empty()) {
    return fail(fmt::format("gh issue create returned no URL: {}", trimSpace(result->out)));
  }
  fmt::print(env.out, "{}\n", url);
  return {};
}

}  // namespace orvane::setup
