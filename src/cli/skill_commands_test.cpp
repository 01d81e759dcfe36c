// The skills are what an agent in the developer's chat runs: every orvane
// command line they contain (in shell blocks and in inline code) must be one
// the command table accepts, and every slash command they name must exist.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <charconv>
#include <map>

#include "base/strings.h"
#include "cli/command.h"
#include "setup/skills.h"

namespace orvane::cli {
namespace {

// Stands in for the resolved orchestrator host in filled-in lines.
constexpr std::string_view kHost = "tmux:main:1.0";

// What the chat fills in for the skill's arguments, per skill.
const std::map<std::string, std::string>& sampleArguments() {
  // An entry is needed only for skills whose lines pass $ARGUMENTS. The test stops with a prompt
  // when one is missing.
  static const std::map<std::string, std::string> samples = {
      {"orvane-approve", "a1b2c3"},         {"orvane-discard", "a1b2c3"},
      {"orvane-dispatch", "a1b2c3 claude"}, {"orvane-review", "a1b2c3"},
      {"orvane-logs", "--lines 20"},
  };
  return samples;
}

// Placeholders the texts use for what the agent fills in.
const std::pair<std::string_view, std::string_view> kPlaceholders[] = {
    {"<taskId>", "a1b2c3"},
    {"[taskId]", "a1b2c3"},
    {"<agentId>", "claude"},
    {"<message...>", "fix it"},
    {"<description>", "boom"},
    {"<email>", "ada@example.com"},
    {"<n>", "20"},
    {"[path]", "TODO.md"},
};

// A command line together with the skill it came from, so failures can name both.
struct Found {
  std::string skill;
  std::string line;
};

// Builds a new string from left to right and resumes searching after each replacement. A
// replacement that contains `from` is therefore not replaced again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos).append(to);
  }
  s = out.append(s, pos);
}

// `orvane <word> ...` where the word is a command name, not a message such as
// "orvane daemon: ...".
bool looksLikeCommand(std::string_view text) {
  // Requires "orvane ", a lowercase word, then whitespace or the end. "orvane init" matches;
  // "orvane daemon: x" does not, because a colon follows the word. A bare "orvane" also counts.
  return RE2::PartialMatch(text, R"(^orvane [a-z][a-z-]*(\s|$))") || RE2::FullMatch(text, "orvane");
}

// Command lines of one skill: lines of shell blocks, the $(orvane ...) inside
// them, and inline code spans.
std::vector<std::string> commandLines(std::string_view text) {
  // Lines inside fences are examined directly. All other lines are collected into prose, which is
  // then scanned for code spans.
  std::vector<std::string> found;
  std::string prose;
  bool inFence = false;
  for (auto line : splitView(text, '\n')) {
    // Any trimmed line starting with ``` toggles the fence, whatever language tag follows it.
    if (trimSpace(line).starts_with("```")) {
      inFence = !inFence;
      prose += "\n\n";  // a fence ends any open code span
      continue;
    }
    if (!inFence) {
      prose.append(line).append("\n");
      continue;
    }
    std::string_view code = trimSpace(line);
    // A fenced line starting with "orvane " is taken whole, without the looksLikeCommand filter.
    if (code.starts_with("orvane ")) found.emplace_back(code);
    // Each $(orvane …) yields the text up to the first ')' without the "$(". With no ')', the rest
    // of the line is taken. "host=$(orvane resolve-orchestrator-host)" gives "orvane
    // resolve-orchestrator-host".
    for (size_t at = code.find("$(orvane "); at != std::string_view::npos;
         at = code.find("$(orvane ", at + 1)) {
      size_t close = code.find(')', at);
      found.emplace_back(code.substr(at + 2, close - at - 2));
    }
  }
  // Code spans: a run of backticks up to the next run of the same length.
  for (size_t i = 0; i < prose.size();) {
    if (prose[i] != '`') {
      ++i;
      continue;
    }
    // run is the length of the opening backtick run. The span closes only at a run of exactly that
    // length, so ``a `b` c`` is a single span.
    size_t run = prose.find_first_not_of('`', i) - i;
    std::string fence(run, '`');
    size_t close = prose.find(fence, i + run);
    while (close != std::string::npos && close + run < prose.size() && prose[close + run] == '`') {
      // A longer run is skipped as a whole before searching again.
      close = prose.find(fence, prose.find_first_not_of('`', close));
    }
    // An unclosed backtick run ends the scan.
    if (close == std::string::npos) break;
    std::string span = prose.substr(i + run, close - i - run);
    // Spans may cross lines. "`orvane\nlint`" becomes "orvane lint".
    replaceAll(span, "\n", " ");
    std::string_view content = trimSpace(span);
    if (looksLikeCommand(content)) found.emplace_back(content);
    i = close + run;
  }
  return found;
}

// Shell words of a filled-in command line; an error for anything the shell
// would still have to expand.
Result<std::vector<std::string>> shellWords(std::string_view line) {
  // Splits on spaces and tabs. A quoted part joins the current word without its quotes, so a'b c'd
  // is the single word "ab cd".
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'' || c == '"') {
      size_t end = line.find(c, i + 1);
      if (end == std::string_view::npos) return fail("unclosed quote");
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    // These characters would still need the shell: expansion, redirection, a pipe, or a
    // placeholder such as "[taskId]" left unfilled. The error gives the character's position.
    if (c == '$' || c == '`' || c == '<' || c == '>' || c == '[' || c == '|' || c == ';') {
      return fail(fmt::format("unfilled or unexpected {} at {}", quote(std::string(1, c)), i));
    }
    word += c;
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// The command table's verdict on `orvane <words>`, without running anything.
Result<> dryParse(const std::vector<std::string>& words) {
  // Walks the words against the table. Flags are checked against the current command. A non-flag
  // word names a subcommand only until the first positional has been seen. checkArgs judges the
  // positionals of the command reached.
  if (words.empty() || words[0] != "orvane") return fail("not an orvane command");
  const CommandSpec* target = &rootCommand();
  std::string path = "orvane";
  std::vector<std::string> positionals;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {  // the end of the options: the rest are arguments
      positionals.insert(positionals.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         words.end());
      break;
    }
    if (w.starts_with("-")) {
      // Help is accepted at any level, before or after a command.
      if (w == "-h" || w == "--help") continue;
      std::string name = w.starts_with("--") ? w.substr(2) : w.substr(1);
      std::optional<std::string> inlineValue;
      if (size_t eq = name.find('='); eq != std::string::npos) {
        inlineValue = name.substr(eq + 1);
        name.resize(eq);
      }
      const FlagSpec* flag = nullptr;
      for (const auto& f : target->flags) {
        // A single dash matches only a one-letter shortName. "-fu" therefore matches no flag.
        bool match =
            w.starts_with("--") ? f.name == name : name.size() == 1 && f.shortName == name[0];
        if (match) flag = &f;
      }
      if (flag == nullptr) return fail(fmt::format("{} has no flag {}", path, w));
      // Bool flags consume no value, and any inline value they carry is not checked.
      if (flag->kind == FlagKind::Bool) continue;
      std::string value;
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < words.size()) {
        // A flag without "=" takes the next word as its value, so that word is not read as a
        // positional or a command.
        value = words[++i];
      } else {
        return fail("flag needs an argument: " + w);
      }
      // "many" fails here because no digits parse.
      int n = 0;
      if (flag->kind == FlagKind::Int &&
          std::from_chars(value.data(), value.data() + value.size(), n).ec != std::errc()) {
        return fail(fmt::format("{} wants an integer, got {}", w, value));
      }
      continue;
    }
    const CommandSpec* sub = nullptr;
    // Once a positional has been seen, words that spell command names stay arguments. "follow-up
    // a1b2c3 lint the code" keeps lint as an argument.
    if (positionals.empty()) {
      for (const auto& s : target->subcommands) {
        if (s.name == w) sub = &s;
      }
    }
    if (sub != nullptr) {
      target = sub;
      path += " " + w;
    } else {
      positionals.push_back(w);
    }
  }
  // Words naming no command at all, including a bare "orvane", fail.
  if (target == &rootCommand()) return fail("no command");
  return checkArgs(target->args, positionals, path);
}

// Every command line of every skill, in skill order and then in the order commandLines finds them.
std::vector<Found> allCommandLines() {
  std::vector<Found> all;
  for (const auto& name : setup::skillNames()) {
    for (auto& line : commandLines(setup::skillText(name))) all.push_back({name, line});
  }
  return all;
}

TEST(SkillCommands, EveryCommandLineIsAcceptedByTheCommandTable) {
  auto all = allCommandLines();
  ASSERT_FALSE(all.empty());
  for (const auto& [skill, raw] : all) {
    std::string line = raw;
    // The longer shell forms are rewritten before the bare $host. Otherwise
    // "${host:+--orchestrator \"$host\"}" would be cut apart. That form becomes "--orchestrator
    // $host", which the next step fills with kHost.
    replaceAll(line, "2>&1", "");
    replaceAll(line, "\"$(orvane resolve-orchestrator-host)\"", kHost);
    replaceAll(line, "${host:+--orchestrator \"$host\"}", "--orchestrator $host");
    replaceAll(line, "$host", kHost);
    if (line.find("$ARGUMENTS") != std::string::npos) {
      auto sample = sampleArguments().find(skill);
      ASSERT_NE(sample, sampleArguments().end()) << skill << " passes $ARGUMENTS: add a sample";
      replaceAll(line, "$ARGUMENTS", sample->second);
    }
    // Placeholders come last, after the shell forms that could contain them.
    for (auto [placeholder, value] : kPlaceholders) replaceAll(line, placeholder, value);
    auto words = shellWords(line);
    ASSERT_TRUE(words) << skill << ": " << raw << ": " << words.error().message();
    auto verdict = dryParse(*words);
    EXPECT_TRUE(verdict) << skill << ": " << raw << ": " << verdict.error().message();
  }
}

// Checks the checker: every line in the first list must fail dryParse, and every line in the
// second must pass. The passing lines include an inline "--lines=5" and follow-up's trailing
// words.
TEST(SkillCommands, TheCheckRejectsWhatTheProgramRejects) {
  for (const char* bad : {"orvane dispatch a b c", "orvane review --ack", "orvane frobnicate",
                          "orvane logs --lines many", "orvane subscribe", "orvane clean x",
                          "orvane start --orchestrator", "orvane"}) {
    auto words = shellWords(bad);
    ASSERT_TRUE(words);
    EXPECT_FALSE(dryParse(*words)) << bad;
  }
  for (const char* good : {"orvane stop --all", "orvane init -f --update", "orvane path url",
                           "orvane follow-up a1b2c3 lint the code", "orvane logs --lines=5"}) {
    EXPECT_TRUE(dryParse(*shellWords(good))) << good;
  }
  // Fenced lines are found first, then spans. The host= line gives only its $(…) part. The
  // double-backtick span fails looksLikeCommand because a colon follows "orvane", so the `orvane
  // x` inside it is not counted.
  EXPECT_EQ(commandLines("run `orvane init` or ``orvane: no `orvane x` here``, then\n"
                         "```bash\nhost=$(orvane resolve-orchestrator-host)\n"
                         "orvane follow-up x ${host}\n```\n`orvane\nlint`"),
            (std::vector<std::string>{"orvane resolve-orchestrator-host",
                                      "orvane follow-up x ${host}", "orvane init", "orvane lint"}));
}

TEST(SkillCommands, SlashCommandsNamedInSkillsExist) {
  auto names = setup::skillNames();
  for (const auto& skill : names) {
    std::string_view text = setup::skillText(skill);
    re2::StringPiece input(text.data(), text.size());
    std::string slash;
    // A name counts only after whitespace, a backtick or '(', so a path such as a/orvane-x is not
    // matched. Each name found must be one of the skills.
    while (RE2::FindAndConsume(&input, R"((?:^|[\s`(])/(orvane-[a-z-]+))", &slash)) {
      EXPECT_NE(std::find(names.begin(), names.end(), slash), names.end())
          << skill << " names /" << slash;
    }
  }
}

}  // namespace
}  // namespace orvane::cli
