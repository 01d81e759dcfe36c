#include "cli/shell.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <memory>
#include <span>

#include "base/settings.h"
#include "base/strings.h"
#include "cli/help.h"

namespace orvane::cli {
namespace {

// One command of the parsed tree: its spec, its parser node and the values
// the parser writes into (bound by reference, so the maps are filled first).
struct Node {
  const CommandSpec* spec = nullptr;
  CLI::App* app = nullptr;
  std::string path;
  Invocation inv;
  std::map<std::string, std::string> intText;
  bool help = false;
  bool version = false;
  std::vector<std::unique_ptr<Node>> children;
};

std::string flagNames(const FlagSpec& f) {
  std::string names;
  if (f.shortName != 0) names = fmt::format("-{},", f.shortName);
  return names + "--" + f.name;
}

// Binds `node` and, below it, only the commands named in `chosen`: building
// parser nodes for the whole table would cost more than the rest of a start.
void bindNode(Node& node, CLI::App& app, std::span<const CommandSpec* const> chosen) {
  node.app = &app;
  app.set_help_flag();
  app.allow_extras();
  app.add_flag("-h,--help", node.help);
  for (const auto& f : node.spec->flags) {
    switch (f.kind) {
      case FlagKind::Bool:
        app.add_flag(flagNames(f), node.inv.bools[f.name], f.help);
        break;
      case FlagKind::String:
        app.add_option(flagNames(f), node.inv.strings[f.name], f.help);
        break;
      case FlagKind::Int:
        node.inv.ints[f.name] = f.intDefault;
        app.add_option(flagNames(f), node.intText[f.name], f.help);
        break;
    }
  }
  app.add_option("args", node.inv.args);
  // At most one subcommand per level: once a command is chosen, later words
  // are its arguments even when they spell a command name
  // (orvane follow-up k3x9q2 lint the code).
  if (!node.spec->subcommands.empty()) app.require_subcommand(0, 1);
  if (!chosen.empty()) {
    auto child = std::make_unique<Node>();
    child->spec = chosen.front();
    child->path = node.path + " " + child->spec->name;
    bindNode(*child, *app.add_subcommand(child->spec->name, child->spec->shortHelp),
             chosen.subspan(1));
    node.children.push_back(std::move(child));
  }
}

// The commands the arguments name, outermost first: at each level the first
// word that is not a flag selects a subcommand when it names one. Flags seen
// on the way take no values (only -h and -v stand before a command).
std::vector<const CommandSpec*> selectedCommands(const CommandSpec& root,
                                                 const std::vector<std::string>& args) {
  std::vector<const CommandSpec*> chain;
  const CommandSpec* level = &root;
  for (const auto& word : args) {
    if (word == "--") break;
    if (!word.empty() && word[0] == '-') continue;
    const CommandSpec* next = nullptr;
    for (const auto& sub : level->subcommands) {
      if (sub.name == word) next = &sub;
    }
    if (next == nullptr) break;
    chain.push_back(next);
    level = next;
  }
  return chain;
}

// A parser error in the program's own words.
Error translate(const CLI::ParseError& e) {
  std::string text = e.what();
  if (e.get_name() == "ArgumentMismatch") {
    auto colon = text.find(':');
    return Error("flag needs an argument: " + text.substr(0, colon));
  }
  return Error(text);
}

Result<> rejectUnknownFlags(const Node& node) {
  for (const auto& extra : node.app->remaining(false)) {
    // The parser keeps the end-of-options mark itself among the extras.
    if (extra == "--") continue;
    if (extra.rfind("--", 0) == 0) {
      return fail("unknown flag: " + extra.substr(0, extra.find('=')));
    }
    if (extra.size() > 1 && extra[0] == '-') {
      return fail(fmt::format("unknown shorthand flag: '{}' in {}", extra[1], extra));
    }
    return fail(fmt::format("unknown command {} for {}", quote(extra), quote(node.path)));
  }
  return {};
}

Result<> parseInts(Node& node) {
  for (const auto& [name, text] : node.intText) {
    if (node.app->count("--" + name) == 0) continue;
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return fail(fmt::format("invalid argument {} for {} flag: not an integer", quote(text),
                              quote("--" + name)));
    }
    node.inv.ints[name] = value;
  }
  return {};
}

}  // namespace

Result<> execute(const std::vector<std::string>& args) {
  const CommandSpec& root = rootCommand();
  Node top;
  top.spec = &root;
  top.path = root.name;
  CLI::App app(root.shortHelp, root.name);
  auto chosen = selectedCommands(root, args);
  bindNode(top, app, chosen);
  app.add_flag("-v,--version", top.version);

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return fail(translate(e));
  }

  std::vector<Node*> chain{&top};
  while (true) {
    Node* next = nullptr;
    for (auto& child : chain.back()->children) {
      if (child->app->parsed()) next = child.get();
    }
    if (next == nullptr) break;
    chain.push_back(next);
  }
  Node& target = *chain.back();

  for (Node* n : chain) {
    if (n->help) {
      fmt::print("{}", helpText(*target.spec, target.path));
      return {};
    }
  }
  if (top.version && chain.size() == 1) {
    fmt::print("{}\n", settings::kVersion);
    return {};
  }
  for (Node* n : chain) {
    if (auto r = rejectUnknownFlags(*n); !r) return r;
    if (auto r = parseInts(*n); !r) return r;
  }
  if (auto r = checkArgs(target.spec->args, target.inv.args, target.path); !r) return r;
  if (!target.spec->run) {
    if (chain.size() == 1) {
      fmt::print("{}", helpText(*target.spec, target.path));
      return {};
    }
    return fail(fmt::format("`{}` is not available yet in this build of orvane", target.path));
  }
  return target.spec->run(target.inv);
}

}  // namespace orvane::cli
