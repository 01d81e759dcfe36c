// Typing messages into panes: the verified sender (wait for the pane to go
// quiet, type, confirm on screen) and the channel that decides between one
// inline line and a pointer to a message slot file for long or multi-line
// messages. Stateless apart from the slot files it creates.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/debuglog.h"
#include "base/error.h"
#include "runners/runner.h"

namespace orvane::core {

using SendFunc = std::function<Result<>(const std::string& handle, const std::string& text)>;
using SleepFunc = std::function<void(std::chrono::milliseconds)>;

// Sends through `runner`, verified on screen where the runner can read panes.
// Fails with ErrMessageUnconfirmed (wrapped) when the text never showed up;
// the text has been typed all the same.
// With `stop`, a send that has not typed yet gives up with ErrTypingStopped
// as soon as `stop` answers true (its waits are cut short too).
class VerifiedSender {
 public:
  VerifiedSender(runners::Runner& runner, Logger logger, SleepFunc sleep = {},
                 std::function<bool()> stop = {});
  VerifiedSender(const VerifiedSender&) = delete;  // its default wait refers to it
  VerifiedSender& operator=(const VerifiedSender&) = delete;
  Result<> send(const std::string& handle, const std::string& text) const;

 private:
  [[nodiscard]] bool stopped() const { return stop_ && stop_(); }
  runners::Runner& runner_;
  Logger logger_;
  SleepFunc sleep_;
  std::function<bool()> stop_;
};

// Text without white space and box-drawing/geometric characters (U+2500..U+25FF),
// which terminal UIs redraw around typed text.
std::string stripForMatch(std::string_view text);

struct Needles {
  std::string head;
  std::string tail;
};
// Up to 40 characters: both the whole stripped text; longer: its first 40
// and last 24 characters.
Needles verifyNeedles(std::string_view text);

// Writes <home>/.orvane/tasks/<id>/<direction>-<n>.md with the first free n.
Result<int> writeMessageSlot(const std::string& home, const std::string& taskID,
                             const std::string& direction, std::string_view content);

// One destination: a task's agent (followup) or the orchestrator (notify,
// board-action).
struct Channel {
  std::string taskID;
  std::string direction;  // followup, notify or board-action
  std::string handle;
  std::string runnerKind;
  SendFunc sendLine;
  std::string home;
  Logger logger;  // refusals; may be empty

  // A body holding a control character (line breaks aside: they send it
  // through a slot) is refused, wrapping ErrUntypableText, before anything
  // is written or typed. The fixed words around a body hold nothing a shell
  // acts on, should the pane be a shell after all.
  Result<> send(const std::string& body) const;
};

}  // namespace orvane::core
