/*
 * Exercises the pane messaging code against fakes: parsing orchestrator tokens and rendering slash
 * commands, the verified sender's wait for a quiet pane, its typing and its on-screen
 * confirmation, and the channel's choice between one inline line and a slot file. Sleeps records
 * each requested wait instead of sleeping, so the tests can assert the exact timing schedule.
 * FakePane plays back scripted captures and records what is typed. Channel tests use a temporary
 * home and a recording send function, so both the typed lines and the slot files can be checked
 * byte for byte.
 */
#include "core/pane_messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "core/errors.h"
#include "core/orchestrator.h"
#include "core/test_doubles.h"
#include "support/test_support.h"

namespace orvane::core {
namespace {

// Collects the duration of every wait the sender asks for, in milliseconds, in call order; fn()
// captures this object by pointer.
struct Sleeps {
  std::vector<int> ms;
  SleepFunc fn() {
    return [this](std::chrono::milliseconds d) { ms.push_back(static_cast<int>(d.count())); };
  }
};

// A token is trimmed first, so " cmux:workspace:7 " keeps the colon inside its handle
// "workspace:7". A blank token gives an empty value rather than an error, and only the kinds cmux,
// tmux and zellij are accepted.
TEST(Orchestrator, ParseTokens) {
  EXPECT_EQ(parseOrchestrator("tmux:main")->str(), "tmux:main");
  EXPECT_EQ(parseOrchestrator(" cmux:workspace:7 ")->handle, "workspace:7");
  EXPECT_TRUE(parseOrchestrator("   ")->empty());
  // Each of these lacks a kind, a handle or the separating colon.
  for (const char* bad : {":x", "tmux:", "tmux"}) {
    EXPECT_EQ(parseOrchestrator(bad).error().message(),
              std::string("orchestrator: invalid token \"") + bad + "\", want `kind:handle`");
  }
  EXPECT_EQ(parseOrchestrator("screen:1").error().message(),
            "orchestrator: unknown kind \"screen\" (want cmux|tmux|zellij)");
}

// Dispatch also needs an agent id, and a notify action never renders as a slash command.
TEST(Orchestrator, SlashCommands) {
  EXPECT_EQ(*slashCommand({ActionKind::Approve, "a1", ""}), "/orvane-approve a1");
  EXPECT_EQ(*slashCommand({ActionKind::Discard, "a1", ""}), "/orvane-discard a1");
  EXPECT_EQ(*slashCommand({ActionKind::Dispatch, "a1", "claude-2"}),
            "/orvane-dispatch a1 claude-2");
  EXPECT_EQ(slashCommand({ActionKind::Dispatch, "a1", ""}).error().message(),
            "board action: agentID required for dispatch");
  EXPECT_EQ(slashCommand({ActionKind::Approve, "", ""}).error().message(),
            "board action: taskID required");
  EXPECT_EQ(slashCommand({ActionKind::Notify, "a1", ""}).error().message(),
            "board action: a review notice is not a board action");
  // Nothing that could run a second command reaches the chat.
  EXPECT_EQ(slashCommand({ActionKind::Approve, "a1; rm -rf ~", ""}).error().message(),
            "board action: invalid task id \"a1; rm -rf ~\"");
  // An agent id holding a space is refused as well; only the failure is checked here.
  EXPECT_FALSE(slashCommand({ActionKind::Dispatch, "a1", "x y"}));
}

// For codex, the leading '/' of a skill command becomes '$'. A line that does not start with a
// slash command, such as the notify pointer, passes through forChat unchanged.
TEST(Orchestrator, CodexInvokesSkillsWithADollar) {
  EXPECT_EQ(*slashCommand({ActionKind::Dispatch, "a1", "pi"}, "codex"), "$orvane-dispatch a1 pi");
  EXPECT_EQ(*slashCommand({ActionKind::Approve, "a1", ""}, "claude-code"), "/orvane-approve a1");
  EXPECT_EQ(forChat("/orvane-review a1", "codex"), "$orvane-review a1");
  EXPECT_EQ(forChat("/orvane-review a1", "pi"), "/orvane-review a1");
  EXPECT_EQ(forChat("a1 notify: read ~/.orvane/tasks/a1/notify-1.md", "codex"),
            "a1 notify: read ~/.orvane/tasks/a1/notify-1.md");
}

// Tab, no-break space, newline and box or geometric characters all vanish, leaving only "abcd".
TEST(VerifiedSend, NeedlesAndStripping) {
  EXPECT_EQ(stripForMatch(" a\tb\u00a0c ─│█▲ d\n"), "abcd");
  auto shortOne = verifyNeedles("hello world");
  EXPECT_EQ(shortOne.head, "helloworld");
  EXPECT_EQ(shortOne.tail, "helloworld");
  std::string longText;
  // Fifty two-byte characters make 100 bytes. The head keeps 40 characters (80 bytes) and the tail
  // keeps 24 characters (48 bytes), so the needles count characters rather than bytes.
  for (int i = 0; i < 50; ++i) longText += "é";
  auto longOne = verifyNeedles(longText);
  EXPECT_EQ(longOne.head.size(), 80u);  // 40 characters of two bytes
  EXPECT_EQ(longOne.tail.size(), 48u);
  // Text made only of white space and box characters strips to nothing, so its needles are empty.
  EXPECT_TRUE(verifyNeedles("  ─── ").head.empty());
}

// Nine scripted captures cost eight 25 ms waits between looks. The three equal "idle" looks would
// have counted toward quiet, but the change to "redraw" restarts the count, so typing happens only
// after all four redraw captures are used up.
TEST(VerifiedSend, WaitsForQuietTypesAndConfirms) {
  fakes::FakePane pane;
  Sleeps sleeps;
  // Quiet means three looks in a row without a change: a redraw seen
  // between two equal looks starts the count again.
  pane.screens = {std::string("spinner 1"), std::string("spinner 2"), std::string("idle"),
                  std::string("idle"),      std::string("idle"),      std::string("redraw"),
                  std::string("redraw"),    std::string("redraw"),    std::string("redraw")};
  // With echo on, the typed text shows on the next capture, so confirmation succeeds at the first
  // look after typing and adds no wait.
  pane.echo = true;
  VerifiedSender sender(pane, nullptr, sleeps.fn());
  ASSERT_TRUE(sender.send("h", "do the thing"));
  EXPECT_EQ(pane.typed, std::vector<std::string>{"do the thing"});
  EXPECT_TRUE(pane.screens.empty());  // typed only after the last redraw settled
  EXPECT_EQ(sleeps.ms, std::vector<int>(8, 25));

  // An idle pane is typed into after three short looks.
  fakes::FakePane idle;
  Sleeps idleSleeps;
  idle.screens = {std::string("idle")};
  idle.echo = true;
  ASSERT_TRUE(VerifiedSender(idle, nullptr, idleSleeps.fn()).send("h", "go"));
  // A single capture is repeated for every look, so quiet is reached after three waits of 25 ms.
  EXPECT_EQ(idleSleeps.ms, (std::vector<int>{25, 25, 25}));
}

// 81 distinct frames mean every look sees a change and quiet never comes.
TEST(VerifiedSend, BusyPaneIsTypedIntoAfterTwoSeconds) {
  fakes::FakePane pane;
  Sleeps sleeps;
  std::vector<std::string> log;
  for (int i = 0; i <= 80; ++i) pane.screens.push_back("frame " + std::to_string(i));
  pane.echo = true;
  VerifiedSender sender(
      pane, [&](std::string_view l) { log.emplace_back(l); }, sleeps.fn());
  ASSERT_TRUE(sender.send("h", "go"));
  EXPECT_EQ(pane.typed, std::vector<std::string>{"go"});
  // 80 waits of 25 ms make 2000 ms, the cap, after which one warning is logged and the text is
  // typed anyway.
  EXPECT_EQ(sleeps.ms, std::vector<int>(80, 25));  // 2 s of looking
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "verified send: pane h still busy after 2s — sending anyway");
}

TEST(VerifiedSend, UnconfirmedWhenTheTextNeverShows) {
  fakes::FakePane pane;
  Sleeps sleeps;
  // The needle is already on screen once; one more occurrence is needed.
  pane.screens = {std::string("old: retry"), std::string("old: retry")};
  VerifiedSender sender(pane, nullptr, sleeps.fn());
  auto r = sender.send("%3", "retry");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r.error(), ErrMessageUnconfirmed));
  EXPECT_EQ(r.error().message(), "message sent but not confirmed in the target pane (handle %3)");
  // The text was typed once even though the send reports failure.
  EXPECT_EQ(pane.typed.size(), 1u);
  // Three looks for quiet, then a look at once and one every 50 ms for 0.4 s.
  std::vector<int> want{25, 25, 25};
  want.insert(want.end(), 8, 50);
  // The schedule is 3 × 25 ms to reach quiet, then confirmation looks with 8 × 50 ms = 400 ms of
  // waiting.
  EXPECT_EQ(sleeps.ms, want);

  // The same sender is reused; with echo the capture after typing holds a second "retry" and
  // confirms.
  pane.echo = true;  // a second occurrence confirms
  pane.typed.clear();
  EXPECT_TRUE(sender.send("%3", "retry"));
}

// Three capture outcomes: a capture of only white space is logged and sent unverified,
// ErrPaneCaptureUnsupported is sent without verification, and any other capture error stops the
// send before anything is typed.
TEST(VerifiedSend, UnreadablePanes) {
  fakes::FakePane blank;
  blank.screens = {std::string("  \n ")};
  std::vector<std::string> log;
  VerifiedSender s1(
      blank, [&](std::string_view l) { log.emplace_back(l); }, Sleeps{}.fn());
  EXPECT_TRUE(s1.send("h", "x"));
  EXPECT_EQ(log.at(0), "verified send: blank capture from h — sending unverified");

  fakes::FakePane unsupported;
  unsupported.screens = {Result<std::string>(fail(ErrPaneCaptureUnsupported))};
  EXPECT_TRUE(VerifiedSender(unsupported, nullptr, Sleeps{}.fn()).send("h", "x"));
  EXPECT_EQ(unsupported.typed.size(), 1u);

  fakes::FakePane gone;
  gone.screens = {Result<std::string>(fail("tmux capture-pane failed: can't find pane"))};
  auto r = VerifiedSender(gone, nullptr, Sleeps{}.fn()).send("h", "x");
  EXPECT_EQ(r.error().message(),
            "target pane h unreachable: tmux capture-pane failed: can't find pane");
  EXPECT_TRUE(gone.typed.empty());
}

// A tmux channel of task k3x9q2 whose typed lines land in `typed`.
Channel recordingChannel(std::string direction, const std::string& home,
                         std::vector<std::string>& typed, Logger logger = {}) {
  // The send function captures `typed` by reference and appends every line the channel would type.
  return Channel{"k3x9q2",
                 std::move(direction),
                 "pane",
                 "tmux",
                 [&typed](const std::string&, const std::string& t) -> Result<> {
                   typed.push_back(t);
                   return {};
                 },
                 home,
                 std::move(logger)};
}

TEST(Channel, InlineOrSlot) {
  testing::TempDir home;
  std::vector<std::string> lines;
  auto channel = [&](std::string direction) {
    return recordingChannel(std::move(direction), home.path(), lines);
  };
  // 98 bytes of frame around the body: 302 bytes still go inline.
  ASSERT_TRUE(channel("followup").send(std::string(302, 'a')));
  EXPECT_EQ(lines.back().size(), 400u);
  EXPECT_EQ(lines.back(), "Follow-up on task k3x9q2: " + std::string(302, 'a') +
                              " — when done, set the task to doing, then review, in the main "
                              "TODO.md.");
  // 303 + 98 = 401 bytes, one too many, so the body goes to followup-1.md and the typed line
  // points to that file.
  ASSERT_TRUE(channel("followup").send(std::string(303, 'a')));
  EXPECT_EQ(lines.back(),
            "Read ~/.orvane/tasks/k3x9q2/followup-1.md and apply it. Commit, then set the task to "
            "doing, then review, in the main TODO.md.");
  // A follow-up slot holds the body followed by a closing paragraph on how to mark the task,
  // ending in a newline.
  EXPECT_EQ(home.read(".orvane/tasks/k3x9q2/followup-1.md"),
            std::string(303, 'a') +
                "\n\nWhen done, set the task to `[~]` (doing) then `[?]` (ready for review) in "
                "the main project TODO.md. The orchestrator will be notified automatically on "
                "the new readiness.\n");
  // Slot files are created readable and writable by the owner only.
  EXPECT_EQ(testing::fileMode(home.file(".orvane/tasks/k3x9q2/followup-1.md")), 0600u);
  // A multi-line body takes a slot whatever its length. It gets n = 2 because followup-1.md
  // already exists.
  ASSERT_TRUE(channel("followup").send("two\nlines"));
  EXPECT_NE(lines.back().find("followup-2.md"), std::string::npos);

  // Slot numbers are counted per direction, so the first notice is notify-1 even though follow-up
  // files exist. A notice slot holds only the body and a newline.
  ASSERT_TRUE(channel("notify").send("ready\nfor review"));
  EXPECT_EQ(lines.back(), "k3x9q2 notify: read ~/.orvane/tasks/k3x9q2/notify-1.md");
  EXPECT_EQ(home.read(".orvane/tasks/k3x9q2/notify-1.md"), "ready\nfor review\n");
  // A short single-line notice is typed as it is, with no frame around it.
  ASSERT_TRUE(channel("notify").send("/orvane-review k3x9q2"));
  EXPECT_EQ(lines.back(), "/orvane-review k3x9q2");

  // A board action never uses a slot. "/orvane-approve a\nb" is 15 + 2 + 1 + 1 = 19 bytes, and the
  // multi-line body is refused without typing.
  size_t before = lines.size();
  auto tooLong = channel("board-action").send("/orvane-approve a\nb");
  EXPECT_EQ(tooLong.error().message(),
            "board-action body too long or multi-line; must fit on a single keystroke line (got "
            "19 bytes)");
  EXPECT_EQ(lines.size(), before);
}

// Should the pane be a shell after all, the words around a body run nothing:
// no quoting, substitution, glob, redirection or command separator. The one
// '~' is the slot path's, which a shell only expands to the home folder.
TEST(Channel, FixedWordsHoldNothingAShellActsOn) {
  testing::TempDir home;
  std::vector<std::string> lines;
  Channel channel = recordingChannel("followup", home.path(), lines);
  ASSERT_TRUE(channel.send("BODY"));
  ASSERT_TRUE(channel.send("two\nlines"));
  ASSERT_EQ(lines.size(), 2u);
  // Cutting "BODY" out of the inline line leaves only its fixed words.
  std::string fixed = lines[0];
  fixed.erase(fixed.find("BODY"), 4);
  const std::string slot = "~/.orvane/tasks/k3x9q2/followup-1.md";
  // The slot path must sit between spaces, so that it stands as a single word of its own.
  ASSERT_NE(lines[1].find(" " + slot + " "), std::string::npos) << lines[1];
  // The slot line without its path is appended, so one scan below covers the fixed words of both
  // the inline line and the slot line.
  fixed += lines[1].erase(lines[1].find(slot), slot.size());
  // This set holds the characters a shell quotes, substitutes, globs, redirects or chains commands
  // on.
  EXPECT_EQ(fixed.find_first_of("`$[]?*~;&|<>(){}!#\\'\"="), std::string::npos) << fixed;
}

TEST(Channel, ControlBytesAreRefusedBeforeAnythingHappens) {
  testing::TempDir home;
  std::vector<std::string> typed, logged;
  // Board-action, which would otherwise fail for being multi-line, reports the control character
  // instead, so that check runs first for every direction.
  for (const char* direction : {"followup", "notify", "board-action"}) {
    Channel channel = recordingChannel(direction, home.path(), typed,
                                       [&](std::string_view line) { logged.emplace_back(line); });
    // Multi-line, so that a follow-up or notice would otherwise take a slot.
    auto r = channel.send("ok\nthen \x1b[201~rm -rf ~");
    ASSERT_FALSE(r) << direction;
    EXPECT_TRUE(errors::is(r.error(), ErrUntypableText));
    EXPECT_EQ(r.error().message(),
              fmt::format("message: the {} text holds control character \"\\x1b\" at byte 8, "
                          "which a terminal would act on rather than show; nothing was sent",
                          direction));
    // The log line escapes the quotes and the backslash of the error's own quoted character once
    // more.
    EXPECT_EQ(logged.back(),
              fmt::format("level=warn component=message event=refused direction={} task=k3x9q2 "
                          "reason=\"control character \\\"\\\\x1b\\\" at byte 8\"",
                          direction));
  }
  EXPECT_TRUE(typed.empty());
  // The refusal comes before any slot is written, so not even the task folder is created.
  EXPECT_FALSE(files::exists(home.file(".orvane/tasks/k3x9q2")));
}

// Checks each input refusal in turn, then a send failure, which is wrapped with the direction and
// the handle.
TEST(Channel, Refusals) {
  testing::TempDir home;
  auto make = [&](std::string id, std::string dir, std::string handle) {
    return Channel{std::move(id),
                   std::move(dir),
                   std::move(handle),
                   "tmux",
                   [](const std::string&, const std::string&) -> Result<> {
                     // Every send fails here; only the last case gets far enough to call it.
                     return fail("tmux send-keys failed: no pane");
                   },
                   home.path()};
  };
  EXPECT_EQ(make("a", "shout", "h").send("x").error().message(),
            "message: unknown direction \"shout\"");
  EXPECT_EQ(make("", "notify", "h").send("x").error().message(), "message: TaskID required");
  EXPECT_EQ(make("a", "notify", "h").send("").error().message(), "message: body required");
  // An empty handle is refused for a follow-up, naming the direction and the task.
  EXPECT_EQ(make("a", "followup", "").send("x").error().message(),
            "message: no followup handle for task a");
  // A task id that would climb out of its folder in the slot path is refused.
  EXPECT_EQ(make("../x", "notify", "h").send("x").error().message(),
            "message: invalid task id \"../x\"");
  EXPECT_EQ(make("a", "notify", "h").send("x").error().message(),
            "send notify to h: tmux send-keys failed: no pane");
}

}  // namespace
}  // namespace orvane::core
