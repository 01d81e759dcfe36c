/*
 * Renders the command table as section 1 roff manual pages and writes them into a directory.
 * manPages takes the visible commands from listCommands. It builds one root page, which also
 * describes every command, and one page per other command, named by joining the words with dashes:
 * "orvane-path-tasks.1". Each page is a header, SYNOPSIS and DESCRIPTION, then commands and
 * OPTIONS, then SEE ALSO. All help text passes through roffEscape, so dashes, backslashes and
 * quotes print literally.
 */
#include "cli/manpage.h"

#include <fmt/format.h>

#include <cctype>

#include "base/files.h"
#include "base/settings.h"
#include "base/strings.h"
#include "cli/help.h"

namespace orvane::cli {
namespace {

// Escapes the text first, then switches to bold and back to roman around it.
std::string bold(std::string_view text) { return fmt::format("\\fB{}\\fR", roffEscape(text)); }

// A help text as roff paragraphs. Blank lines separate paragraphs; one with
// an indented line (a table of paths, an example) keeps its layout, the
// others are filled to the reader's width.
std::string paragraphs(std::string_view text) {
  // Starts with one empty paragraph. A blank or whitespace-only line opens a new paragraph only
  // when the current one has lines, so runs of blank lines never produce empty paragraphs. The
  // loop runs while start <= size so that a last line without a newline is still read. "a\n\nb"
  // gives two paragraphs, ["a"] and ["b"].
  std::vector<std::vector<std::string_view>> paras(1);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      if (!paras.back().empty()) paras.emplace_back();
    } else {
      paras.back().push_back(line);
    }
    start = end + 1;
  }
  // This drops the empty paragraph left by trailing blank lines. An empty text ends with no
  // paragraphs and renders as "".
  if (paras.back().empty()) paras.pop_back();

  std::string out;
  for (size_t p = 0; p < paras.size(); ++p) {
    if (p > 0) out += ".PP\n";
    bool laidOut = false;
    // line[0] exists because only non-blank lines were kept. A single indented line switches the
    // whole paragraph to no-fill with .nf and .fi.
    for (auto line : paras[p]) laidOut = laidOut || line[0] == ' ' || line[0] == '\t';
    if (laidOut) out += ".nf\n";
    for (auto line : paras[p]) out += roffEscape(line) + "\n";
    if (laidOut) out += ".fi\n";
  }
  return out;
}

std::string flagItems(const std::vector<FlagSpec>& flags) {
  std::string out;
  for (const auto& f : flags) {
    // A tagged paragraph: the flag names form the tag line, and the help is indented under it.
    out += ".TP\n";
    if (f.shortName != 0) out += bold(fmt::format("-{}", f.shortName)) + ", ";
    out += bold(fmt::format("--{}", f.name));
    if (f.kind == FlagKind::String) out += " \\fIstring\\fR";
    if (f.kind == FlagKind::Int) out += " \\fIint\\fR";
    out += fmt::format("\n{}\n", roffEscape(flagHelp(f)));
  }
  return out;
}

using Listed = ListedCommand;

// "orvane" + the command's words, the parent's words for a nested command.
std::string commandPath(const std::string& program, const std::vector<std::string>& words) {
  // Words {"path","tasks"} give "orvane path tasks" here and "orvane-path-tasks" in pageName.
  return words.empty() ? program : fmt::format("{} {}", program, join(words, " "));
}

std::string pageName(const std::string& program, const std::vector<std::string>& words) {
  return words.empty() ? program : fmt::format("{}-{}", program, join(words, "-"));
}

// The usage lines, as `orvane help` shows them: the command path in bold and
// its arguments in plain text.
std::string synopsis(const std::string& program, const Listed& cmd) {
  const CommandSpec& spec = *cmd.spec;
  const std::string path = commandPath(program, cmd.words);
  std::string out;
  if (spec.run || spec.subcommands.empty()) {
    std::string_view args = spec.usage;
    // Usage "tasks <dir>" with name "tasks" leaves " <dir>". A usage that does not start with the
    // name shows no arguments.
    args = args.starts_with(spec.name) ? args.substr(spec.name.size()) : "";
    out += bold(path) + roffEscape(args) + " [flags]\n";
  }
  if (!spec.subcommands.empty()) {
    // A line break between the two synopsis forms; when only one form is printed, no break is
    // added.
    if (!out.empty()) out += ".br\n";
    out += bold(path) + " [command]\n";
  }
  return out;
}

std::string header(const std::string& name, std::string_view summary) {
  std::string title;
  for (char c : name) title += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The title is upper-cased byte by byte. The fields are the title, section 1, an empty date,
  // "orvane" plus the version, and the manual name. .nh turns off hyphenation and .ad l
  // left-aligns the text.
  return fmt::format(
      ".TH {} 1 \"\" \"orvane {}\" \"User Commands\"\n"
      ".nh\n.ad l\n"
      ".SH NAME\n{} \\- {}\n",
      roffEscape(title), settings::kVersion, roffEscape(name), roffEscape(summary));
}

std::string seeAlso(const std::vector<std::string>& pages) {
  std::string out = ".SH SEE ALSO\n";
  for (size_t i = 0; i < pages.size(); ++i) {
    // Every reference except the last ends with a comma.
    out += fmt::format("{}(1){}\n", bold(pages[i]), i + 1 < pages.size() ? "," : "");
  }
  return out;
}

std::string rootPage(const CommandSpec& root, const std::vector<Listed>& listed) {
  std::string out = header(root.name, root.shortHelp);
  // The root is wrapped as a listed command with no words, so synopsis prints the bare program
  // name.
  out += fmt::format(".SH SYNOPSIS\n{}", synopsis(root.name, {{}, &root}));
  out += fmt::format(".SH DESCRIPTION\n{}",
                     paragraphs(root.longHelp.empty() ? root.shortHelp : root.longHelp));
  out += fmt::format(".SH OPTIONS\n{}", flagItems(shownFlags(root, true)));
  out += ".SH COMMANDS\n";
  // listed no longer contains the root. Every visible command, nested ones included, gets a
  // subsection with its short help, its long help if any, and its own flags; the stock --help is
  // left out.
  for (const auto& cmd : listed) {
    const CommandSpec& spec = *cmd.spec;
    std::string heading = commandPath(root.name, cmd.words);
    if (spec.usage.starts_with(spec.name)) heading += spec.usage.substr(spec.name.size());
    out += fmt::format(".SS\n{}\n{}", roffEscape(heading), paragraphs(spec.shortHelp));
    if (!spec.longHelp.empty()) out += fmt::format(".PP\n{}", paragraphs(spec.longHelp));
    out += flagItems(spec.flags);
  }
  std::vector<std::string> pages;
  for (const auto& cmd : listed) pages.push_back(pageName(root.name, cmd.words));
  return out + seeAlso(pages);
}

std::string commandPage(const std::string& program, const Listed& cmd) {
  const CommandSpec& spec = *cmd.spec;
  std::string out = header(pageName(program, cmd.words), spec.shortHelp);
  out += fmt::format(".SH SYNOPSIS\n{}", synopsis(program, cmd));
  out += fmt::format(".SH DESCRIPTION\n{}",
                     paragraphs(spec.longHelp.empty() ? spec.shortHelp : spec.longHelp));
  std::vector<std::string> related{program};
  // A command two or more levels deep also links its parent's page. For a first-level command, the
  // parent is the root, which is already in the list.
  if (cmd.words.size() > 1) {
    related.push_back(pageName(program, {cmd.words.begin(), cmd.words.end() - 1}));
  }
  bool anySub = false;
  for (const auto& sub : spec.subcommands) {
    if (sub.hidden) continue;
    // The heading is written only before the first visible subcommand, so a leaf's page has no
    // COMMANDS section.
    if (!anySub) out += ".SH COMMANDS\n";
    anySub = true;
    auto subWords = cmd.words;
    subWords.push_back(sub.name);
    out += fmt::format(".TP\n{}\n{}\n", bold(commandPath(program, subWords)),
                       roffEscape(sub.shortHelp));
    related.push_back(pageName(program, subWords));
  }
  out += fmt::format(".SH OPTIONS\n{}", flagItems(shownFlags(spec, false)));
  return out + seeAlso(related);
}

}  // namespace

std::string roffEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  bool lineStart = true;
  // lineStart begins true, and the test uses it before it is reset. A dot at the very start or
  // right after a newline gets the zero-width \& in front of it.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A dot opening a line would start a request (apostrophes are escaped
    // everywhere).
    if (lineStart && c == '.') out += "\\&";
    lineStart = c == '\n';
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        // Roff's minus sign prints as a plain hyphen, so copied flags like --port still work.
        out += "\\-";
        break;
      case '\'':
        out += "\\(aq";
        break;
      case '`':
        out += "\\(ga";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x80) {
          out += c;
        } else {
          // Malformed bytes come out as U+FFFD, one each.
          size_t next = i;
          out += fmt::format("\\[u{:04X}]", static_cast<uint32_t>(nextCodepoint(text, next)));
          // nextCodepoint advances next past the whole UTF-8 sequence. Setting i to next-1 lets
          // the loop's ++i land on the following byte. The two bytes of "é" become one "\[u00E9]".
          i = next - 1;
        }
    }
  }
  return out;
}

std::vector<ManPage> manPages(const CommandSpec& root) {
  // Every command but the root, which has the main page.
  std::vector<Listed> listed = listCommands(root);
  // listCommands always returns the root first, so the list is never empty. Erasing it leaves the
  // commands that get their own pages.
  listed.erase(listed.begin());
  std::vector<ManPage> pages{{root.name + ".1", rootPage(root, listed)}};
  for (const auto& cmd : listed) {
    pages.push_back({pageName(root.name, cmd.words) + ".1", commandPage(root.name, cmd)});
  }
  return pages;
}

CommandSpec manPagesCommand() {
  return {.name = "man-pages",
          .usage = "man-pages <directory>",
          .shortHelp = "Write the manual pages into a directory",
          .args = {ArgRule::Exactly, 1},
          .run = [](const Invocation& inv) -> Result<> {
            const std::string& dir = inv.args[0];
            if (auto r = files::makeDirs(dir, 0755); !r) return fail(r.error().wrap("man-pages"));
            for (const auto& page : manPages(rootCommand())) {
              auto path = files::joinPath(dir, page.fileName);
              // Readable by all, like any installed manual page; never half
              // written, even when the build is interrupted.
              auto file = files::AtomicFile::create(path);
              if (!file) return fail(file.error().wrap("man-pages"));
              if (auto r = file->write(page.text); !r) return fail(r.error().wrap("man-pages"));
              if (auto r = file->chmod(0644); !r) return fail(r.error().wrap("man-pages"));
              // Pages are committed one by one, so a failure stops the loop with the earlier pages
              // already in place.
              if (auto r = file->commit(); !r) return fail(r.error().wrap("man-pages"));
            }
            return {};
          },
          .hidden = true};
}

}  // namespace orvane::cli
