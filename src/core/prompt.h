// What a dispatched agent is given: the prompt text (prelude, task, where it
// works, how to finish) and the launcher script that starts its command in
// the worktree with the prompt as one shell argument.
#pragma once

#include <string>
#include <string_view>

namespace orvane::core {

struct PromptInput {
  std::string taskID;
  std::string title;
  std::string description;
  std::string priority;  // low, medium or high
  std::string listName;
  std::string listInstructions;
  std::string tasksPath;
  std::string worktreePath;
  std::string branch;
  std::string baseBranch;
  std::string sync;  // rebase, merge or empty
  std::string prelude;
};

std::string buildPrompt(const PromptInput& in);

// <home>/.orvane/prelude.md when readable (even empty), else the built-in
// guardrails.
std::string loadPrelude(const std::string& home);
std::string_view builtinPrelude();

// 'text' with every ' written as '\''.
std::string shellQuote(std::string_view text);
// `text` as one shell word for a command shown to the user: as it is when
// it holds only characters no shell treats specially, else shellQuote.
std::string shellWord(std::string_view text);

// The launcher: write its own pid to `pidFile`, cd into the worktree, read
// the prompt file into $prompt, run the template with its placeholder
// replaced by "$prompt", and write the agent's exit status to `exitFile`
// when it ends, so that dispatch can tell an agent that quit at once from
// one that runs, and a follow-up a running agent from a bare shell.
std::string buildAgentScript(const std::string& worktreePath, const std::string& promptFile,
                             std::string_view commandTemplate, const std::string& exitFile,
                             const std::string& pidFile);

}  // namespace orvane::core
