#include "core/pane_messages.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "backlog/ids.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/errors.h"
#include "core/meta.h"
#include "core/orchestrator.h"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

constexpr size_t kInlineLimit = 400;

// A pane is quiet once its screen has stayed the same for kQuietRounds
// captures kQuietInterval apart: short looks, so an idle chat is typed into
// at once, and several of them, so a redraw between two looks is not
// mistaken for stillness. A pane that never settles is typed into after
// kBusyLimit of looking.
constexpr auto kQuietInterval = 25ms;
constexpr int kQuietRounds = 3;
constexpr auto kBusyLimit = 2s;
// Confirmation: a look at once, then one every kConfirmInterval for up to
// kConfirmLimit.
constexpr auto kConfirmInterval = 50ms;
constexpr auto kConfirmLimit = 400ms;

// The code points of `text` as (start, length) byte spans; an invalid byte
// is a span of its own.
template <class Fn>
void forEachChar(std::string_view text, Fn&& fn) {
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    fn(n > 0 ? cp : -1, text.substr(i, len));
    i += len;
  }
}

bool isUnicodeSpace(utf8proc_int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (cp < 0x100) return false;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

size_t countOf(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string_view::npos;
       p = haystack.find(needle, p + needle.size())) {
    ++n;
  }
  return n;
}

bool newlyVisible(std::string_view baseline, std::string_view capture, const Needles& needles) {
  for (const std::string& needle : {needles.head, needles.tail}) {
    if (!needle.empty() && countOf(capture, needle) > countOf(baseline, needle)) return true;
  }
  return false;
}

}  // namespace

std::string stripForMatch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachChar(text, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (cp >= 0 && (isUnicodeSpace(cp) || (cp >= 0x2500 && cp <= 0x25FF))) return;
    out.append(bytes);
  });
  return out;
}

Needles verifyNeedles(std::string_view text) {
  std::string stripped = stripForMatch(text);
  std::vector<std::string_view> chars;
  forEachChar(stripped, [&](utf8proc_int32_t, std::string_view bytes) { chars.push_back(bytes); });
  if (chars.size() <= 40) return {stripped, stripped};
  auto joinRange = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s.append(chars[i]);
    return s;
  };
  return {joinRange(0, 40), joinRange(chars.size() - 24, chars.size())};
}

VerifiedSender::VerifiedSender(runners::Runner& runner, Logger logger, SleepFunc sleep,
                               std::function<bool()> stop)
    : runner_(runner),
      logger_(std::move(logger)),
      sleep_(std::move(sleep)),
      stop_(std::move(stop)) {
  if (!logger_) logger_ = [](std::string_view) {};
  if (!sleep_) {
    // Waits in short steps, so that a stop is seen within 50 ms.
    sleep_ = [this](std::chrono::milliseconds d) {
      auto until = std::chrono::steady_clock::now() + d;
      while (!stopped() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(50ms, until - std::chrono::steady_clock::now()));
      }
    };
  }
}

Result<> VerifiedSender::send(const std::string& handle, const std::string& text) const {
  if (stopped()) return fail(ErrTypingStopped);
  auto first = runner_.capturePane(handle);
  if (!first) {
    if (errors::is(first.error(), ErrPaneCaptureUnsupported)) {
      if (stopped()) return fail(ErrTypingStopped);
      return runner_.sendCommand(handle, text);
    }
    return fail(first.error().wrap(fmt::format("target pane {} unreachable", handle)));
  }
  if (trimSpace(*first).empty()) {
    logger_(fmt::format("verified send: blank capture from {} — sending unverified", handle));
    if (stopped()) return fail(ErrTypingStopped);
    return runner_.sendCommand(handle, text);
  }

  // Typing into a pane that is still redrawing can interleave with its output.
  std::string baseline = *first;
  int still = 0;
  for (auto waited = 0ms; still < kQuietRounds && waited < kBusyLimit && !stopped();
       waited += kQuietInterval) {
    sleep_(kQuietInterval);
    auto next = runner_.capturePane(handle);
    if (!next) break;
    still = *next == baseline ? still + 1 : 0;
    baseline = std::move(*next);
  }
  const bool quiet = still >= kQuietRounds;
  if (!quiet) {
    logger_(
        fmt::format("verified send: pane {} still busy after {} — sending anyway", handle, "2s"));
  }

  if (stopped()) return fail(ErrTypingStopped);
  Needles needles = verifyNeedles(text);
  std::string base = stripForMatch(baseline);
  // Whether the text has newly shown up, looking for up to kConfirmLimit.
  auto appeared = [&] {
    if (needles.head.empty()) return true;
    for (auto waited = 0ms;; waited += kConfirmInterval) {
      auto capture = runner_.capturePane(handle);
      if (capture && newlyVisible(base, stripForMatch(*capture), needles)) return true;
      if (waited >= kConfirmLimit) return false;
      sleep_(kConfirmInterval);
    }
  };
  // Where the runner can, the line is checked in the input before Enter:
  // some chats replace it with what the command expands to once sent.
  auto typed = runner_.typeText(handle, text);
  if (typed) {
    // The pause counts from the moment the chat shows the line, not from
    // the typing: a busy chat reads the keys late, and takes an Enter read
    // right behind them as part of the paste.
    const bool seen = appeared();
    sleep_(runners::kEnterAfterText);
    if (auto r = runner_.pressEnter(handle); !r) return r;
    if (seen) return {};
  } else if (!errors::is(typed.error(), runners::ErrSplitSendUnsupported)) {
    return typed;
  } else if (auto r = runner_.sendCommand(handle, text); !r) {
    return r;
  }
  if (appeared()) return {};
  return fail(Error(fmt::format("{} (handle {})", ErrMessageUnconfirmed.message(), handle),
                    ErrMessageUnconfirmed));
}

Result<int> writeMessageSlot(const std::string& home, const std::string& taskID,
                             const std::string& direction, std::string_view content) {
  std::string dir = taskDir(home, taskID);
  if (auto r = files::makeDirs(dir, 0750); !r) return fail(r.error());
  for (int n = 1;; ++n) {
    std::string path = files::joinPath(dir, fmt::format("{}-{}.md", direction, n));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return fail(errors::lastErrno().wrap("open " + path));
    }
    std::string_view rest = content;
    while (!rest.empty()) {
      ssize_t w = ::write(fd.get(), rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errors::lastErrno().wrap("write " + path));
      rest.remove_prefix(static_cast<size_t>(w));
    }
    if (::close(fd.release()) != 0) return fail(errors::lastErrno().wrap("close " + path));
    return n;
  }
}

Result<> Channel::send(const std::string& body) const {
  const bool boardAction = direction == "board-action";
  if (direction != "followup" && direction != "notify" && !boardAction) {
    return fail(fmt::format("message: unknown direction {}", quote(direction)));
  }
  if (!boardAction && taskID.empty()) return fail("message: TaskID required");
  // The id names the slot directory and is typed into the pane.
  if (!taskID.empty() && !backlog::isValidTaskID(taskID)) {
    return fail(fmt::format("message: invalid task id {}", quote(taskID)));
  }
  if (body.empty()) return fail("message: body required");
  if (handle.empty())
    return fail(fmt::format("message: no {} handle for task {}", direction, taskID));
  if (auto c = findControlChar(body, LineBreaks::Allow)) {
    dbg::warn(logger, "message", "refused", "direction={} task={} reason={}", direction, taskID,
              quote(describe(*c)));
    return fail(Error(fmt::format("message: the {} text holds {}, which a terminal would act on "
                                  "rather than show; nothing was sent",
                                  direction, describe(*c)),
                      ErrUntypableText));
  }

  std::string line =
      direction == "followup"
          ? fmt::format(
                "Follow-up on task {}: {} — when done, set the task to doing, then review, "
                "in the main TODO.md.",
                taskID, body)
          : body;
  if (line.find_first_of("\r\n") != std::string::npos || line.size() > kInlineLimit) {
    if (boardAction) {
      return fail(fmt::format(
          "board-action body too long or multi-line; must fit on a single keystroke line (got "
          "{} bytes)",
          line.size()));
    }
    std::string content =
        direction == "followup"
            ? body +
                  "\n\nWhen done, set the task to `[~]` (doing) then `[?]` (ready for review) "
                  "in the main project TODO.md. The orchestrator will be notified "
                  "automatically on the new readiness.\n"
            : body + "\n";
    auto slot = writeMessageSlot(home, taskID, direction, content);
    if (!slot) return fail(slot.error().wrap(fmt::format("write {} slot", direction)));
    line =
        direction == "notify"
            ? fmt::format("{} notify: read ~/.orvane/tasks/{}/notify-{}.md", taskID, taskID, *slot)
            : fmt::format(
                  "Read ~/.orvane/tasks/{}/followup-{}.md and apply it. Commit, then set the "
                  "task to doing, then review, in the main TODO.md.",
                  taskID, *slot);
  }
  if (auto r = sendLine(handle, line); !r) {
    return fail(r.error().wrap(fmt::format("send {} to {}", direction, handle)));
  }
  return {};
}

}  // namespace orvane::core
