/*
 * Builds help pages and bash, zsh and fish completion scripts from the CommandSpec tree.
 * listCommands walks the tree depth first through collect, root first with no words, and drops
 * each hidden subcommand together with everything below it. Each script builder turns that list
 * into shell code: one branch that follows the typed words down the tree, and one that picks the
 * candidates for the command reached. helpText lines up command names and flag columns by padding
 * them to the widest visible entry.
 */
#include "cli/help.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace orvane::cli {
namespace {

// The left column of a flag line. With a short name it reads "-p, --port int"; without one, four
// spaces keep the long names aligned, as in "    --verbose".
std::string flagColumn(const FlagSpec& f) {
  std::string col = f.shortName != 0 ? fmt::format("-{}, ", f.shortName) : "    ";
  col += "--" + f.name;
  if (f.kind == FlagKind::String) col += " string";
  if (f.kind == FlagKind::Int) col += " int";
  return col;
}

}  // namespace

std::string flagHelp(const FlagSpec& f) {
  // Only an Int flag with a nonzero default names it. Help "port to use" with default 7 gives
  // "port to use (default 7)"; String and Bool flags, and a zero default, show the help alone.
  if (f.kind == FlagKind::Int && f.intDefault != 0) {
    return fmt::format("{} (default {})", f.help, f.intDefault);
  }
  return f.help;
}

std::vector<FlagSpec> shownFlags(const CommandSpec& spec, bool isRoot) {
  // A copy, so the stock --help and --version never enter the spec's own list; they always come
  // after the command's flags.
  std::vector<FlagSpec> flags = spec.flags;
  flags.push_back({"help", 'h', FlagKind::Bool, "help for " + spec.name, 0});
  if (isRoot) flags.push_back({"version", 'v', FlagKind::Bool, "version for " + spec.name, 0});
  return flags;
}

std::string helpText(const CommandSpec& spec, const std::string& path) {
  std::string out = (spec.longHelp.empty() ? spec.shortHelp : spec.longHelp) + "\n\n";
  // A path with no space is the root. For "orvane path tasks", parent is "orvane path " and the
  // command's usage fills in the last word. A usage of "tasks <dir>" gives "  orvane path tasks
  // <dir> [flags]".
  const bool isRoot = path.find(' ') == std::string::npos;
  std::string parent = isRoot ? "" : path.substr(0, path.rfind(' ') + 1);
  out += "Usage:\n";
  // A runnable command or a leaf gets the flags line, and a command with subcommands gets the
  // "[command]" line. A runnable group gets both.
  if (spec.run || spec.subcommands.empty()) {
    out += fmt::format("  {}{} [flags]\n", parent, isRoot ? path : spec.usage);
  }
  if (!spec.subcommands.empty()) out += fmt::format("  {} [command]\n", path);

  if (!spec.subcommands.empty()) {
    out += "\nAvailable Commands:\n";
    size_t width = 0;
    for (const auto& sub : spec.subcommands) {
      // Only visible names set the width, so a long hidden name cannot widen the column.
      if (!sub.hidden) width = std::max(width, sub.name.size());
    }
    for (const auto& sub : spec.subcommands) {
      if (!sub.hidden) out += fmt::format("  {:<{}}  {}\n", sub.name, width, sub.shortHelp);
    }
  }

  const std::vector<FlagSpec> flags = shownFlags(spec, isRoot);
  size_t width = 0;
  // The width includes the stock --help and --version entries, because they are printed in the
  // same column.
  for (const auto& f : flags) width = std::max(width, flagColumn(f).size());
  out += "\nFlags:\n";
  for (const auto& f : flags) {
    out += fmt::format("  {:<{}}   {}\n", flagColumn(f), width, flagHelp(f));
  }
  if (!spec.subcommands.empty()) {
    out +=
        fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", path);
  }
  return out;
}

namespace {

void collect(const CommandSpec& spec, const std::vector<std::string>& words,
             std::vector<ListedCommand>& out) {
  // The parent is pushed before its children, which gives the root-first, depth-first order that
  // listCommands promises. Each level copies the words so that siblings do not share a path.
  out.push_back({words, &spec});
  for (const auto& sub : spec.subcommands) {
    if (sub.hidden) continue;
    auto subWords = words;
    subWords.push_back(sub.name);
    collect(sub, subWords, out);
  }
}

// The candidates offered after a command: its visible subcommands, its own long flags, then
// --help. Short names and --version are never offered.
std::string words(const CommandSpec& spec) {
  std::string w;
  for (const auto& sub : spec.subcommands) {
    if (!sub.hidden) w += sub.name + " ";
  }
  for (const auto& f : spec.flags) w += "--" + f.name + " ";
  return w + "--help";
}

std::string bashScript(const CommandSpec& root) {
  std::string known;
  std::string cases;
  for (const auto& c : listCommands(root)) {
    const std::string path = join(c.words, " ");
    // Each known path maps the words typed so far to that path. A positional argument after a leaf
    // matches no arm, so path stays on the leaf. For "orvane path tasks fo", path becomes "path"
    // and then "path tasks", and opts come from that arm. The root's arm is the empty path.
    // Doubled braces are fmt escapes for literal shell braces.
    if (!path.empty()) known += fmt::format("      \"{}\") path=\"$next\" ;;\n", path);
    cases += fmt::format("    \"{}\") opts=\"{}\" ;;\n", path, words(*c.spec));
  }
  return fmt::format(R"(# bash completion for {0}; load with: source <({0} completion bash)
_{0}() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" path="" next w i opts=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    w="${{COMP_WORDS[i]}}"
    [[ "$w" == -* ]] && continue
    next="${{path:+$path }}$w"
    case "$next" in
{1}    esac
  done
  case "$path" in
{2}  esac
  COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}}
complete -o default -F _{0} {0}
)",
                     root.name, known, cases);
}

std::string zshScript(const CommandSpec& root) {
  std::string known;
  std::string cases;
  for (const auto& c : listCommands(root)) {
    const std::string path = join(c.words, " ");
    if (!path.empty()) known += fmt::format("      \"{}\") cmd=\"$next\" ;;\n", path);
    // zsh's words array starts at 1 with the program name, so the script's loop starts at 2 and
    // stops before CURRENT, the word being completed.
    cases += fmt::format("    \"{}\") opts=({}) ;;\n", path, words(*c.spec));
  }
  // Not "path": in zsh that is the array tied to PATH. Autoloaded from
  // $fpath, the file is the body of the completion function and must
  // complete at once; sourced, it registers the function.
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}; load with: source <({0} completion zsh)
_{0}() {{
  local cmd="" next w i
  local -a opts
  for ((i = 2; i < CURRENT; i++)); do
    w="${{words[i]}}"
    [[ "$w" == -* ]] && continue
    next="${{cmd:+$cmd }}$w"
    case "$next" in
{1}    esac
  done
  case "$cmd" in
{2}  esac
  compadd -- $opts
}}
if [[ "${{funcstack[1]}}" == _{0} ]]; then
  _{0} "$@"
else
  compdef _{0} {0}
fi
)",
                     root.name, known, cases);
}

std::string fishEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    // A backslash goes before each quote and backslash, so the description stays inside fish's
    // single quotes.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string fishScript(const CommandSpec& root) {
  std::string out = fmt::format(
      "# fish completion for {0}; load with: {0} completion fish | source\n"
      "complete -c {0} -f\n",
      root.name);
  for (const auto& e : listCommands(root)) {
    // Condition: exactly the words of this command's path have been typed.
    std::string cond =
        e.words.empty() ? "__fish_use_subcommand" : "__fish_seen_subcommand_from " + e.words.back();
    // Subcommands are offered as arguments with their short help as the description.
    for (const auto& sub : e.spec->subcommands) {
      if (sub.hidden) continue;
      out += fmt::format("complete -c {} -n '{}' -a {} -d '{}'\n", root.name, cond, sub.name,
                         fishEscape(sub.shortHelp));
    }
    for (const auto& f : e.spec->flags) {
      std::string shortPart = f.shortName ? fmt::format(" -s {}", f.shortName) : "";
      // Only Bool flags complete without -r. String and Int flags require a value after them.
      out += fmt::format("complete -c {} -n '{}' -l {}{}{} -d '{}'\n", root.name, cond, f.name,
                         shortPart, f.kind == FlagKind::Bool ? "" : " -r", fishEscape(f.help));
    }
  }
  return out;
}

}  // namespace

Result<std::string> completionScript(const CommandSpec& root, const std::string& shell) {
  // The shell name must match exactly; any other name, including an empty one, fails.
  if (shell == "bash") return bashScript(root);
  if (shell == "zsh") return zshScript(root);
  if (shell == "fish") return fishScript(root);
  return fail(fmt::format("unsupported shell \"{}\" (use bash, zsh or fish)", shell));
}

CommandSpec helpCommand() {
  return {
      .name = "help",
      .usage = "help [command]",
      .shortHelp = "Help about any command",
      .args = {ArgRule::Any, 0},
      .run = [](const Invocation& inv) -> Result<> {
        // The lookup starts at the root and follows one subcommand per argument, matching by name.
        // Hidden commands count too, so their help can be reached. No arguments gives the root's
        // page. The first unknown word fails the whole topic, which is quoted in full.
        const CommandSpec* spec = &rootCommand();
        std::string path = spec->name;
        for (const auto& word : inv.args) {
          auto it = std::find_if(spec->subcommands.begin(), spec->subcommands.end(),
                                 [&](const CommandSpec& s) { return s.name == word; });
          if (it == spec->subcommands.end()) {
            return fail(fmt::format("unknown help topic {}", quote(join(inv.args, " "))));
          }
          spec = &*it;
          path += " " + word;
        }
        fmt::print("{}", helpText(*spec, path));
        return {};
      },
  };
}

CommandSpec completionCommand() {
  return {
      .name = "completion",
      .usage = "completion bash|zsh|fish",
      .shortHelp = "Generate the autocompletion script for the specified shell",
      .longHelp =
          "Generate the autocompletion script for orvane for bash, zsh or fish.\n\n"
          "  bash:  source <(orvane completion bash)\n"
          "  zsh:   source <(orvane completion zsh)\n"
          "  fish:  orvane completion fish | source",
      .args = {ArgRule::Exactly, 1},
      .run = [](const Invocation& inv) -> Result<> {
        // The script goes to stdout unchanged, so the shell can source it directly.
        auto script = completionScript(rootCommand(), inv.args[0]);
        if (!script) return fail(script.error());
        fmt::print("{}", *script);
        return {};
      },
  };
}

std::vector<ListedCommand> listCommands(const CommandSpec& root) {
  std::vector<ListedCommand> out;
  // The root is pushed first with no words, and its descendants follow.
  collect(root, {}, out);
  return out;
}

}  // namespace orvane::cli
