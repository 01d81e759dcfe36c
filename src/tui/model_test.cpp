#include "tui/model.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "support/test_http_server.h"
#include "tui/test_board.h"

namespace orvane::tui {
namespace {

using namespace std::chrono_literals;
using testing::boardModel;
using testing::boardSnapshot;

// The id of the task under the cursor, or "" when no task is under it, as in the board whose lists
// have no tasks, so expectations compare plain strings.
std::string cursorID(const Model& m) {
  const Task* t = m.cursorTask();
  return t != nullptr ? t->id : "";
}

// Sends each space-separated key name as one KeyMsg and returns only the last command, so a test
// checks what its final key did; earlier commands are dropped without being run.
Cmd press(Model& m, const std::string& keys) {
  Cmd last;
  for (const auto& k : split(keys, ' ')) last = m.update(KeyMsg{Key{k}});
  return last;
}

// Each case gives a start index and a direction. The expectations show an out-of-range start
// clamped into the list (5 becomes 4, -3 becomes 0), a task row kept as is (2 stays 2), a header
// skipped in the step's direction (3 gives 4 with +1 and 2 with -1) or, when no task lies that
// way, in the other (0 with -1 gives 1), and step 0 looking forward. A list of only headers
// expects 1 and an empty list 0.
TEST(NextTask, StopsAtTheEndsAndSkipsHeaders) {
  auto item = [](bool header) { return FlatItem{.isHeader = header}; };
  const std::vector<FlatItem> flat{item(true), item(false), item(false), item(true), item(false)};
  const std::vector<FlatItem> headers{item(true), item(true)};
  struct Case {
    const std::vector<FlatItem>* flat;
    int from, step, want;
  };
  const std::vector<FlatItem> empty;
  const Case cases[] = {
      {&flat, 0, 1, 1},    {&flat, 0, -1, 1}, {&flat, 2, 1, 2},   {&flat, 3, 1, 4},
      {&flat, 3, -1, 2},   {&flat, 5, 1, 4},  {&flat, -3, -1, 1}, {&flat, 3, 0, 4},
      {&headers, 0, 1, 1}, {&empty, 3, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextTask(*c.flat, c.from, c.step), c.want) << c.from << " " << c.step;
  }
}

// Cursor traces start on a1b2c3. In the detail, "enter n right right N" goes a1b2c3, b2c3d4,
// c3d4e5, then over the header to d4e5f6 and back with N to c3d4e5, so n and right step forward
// and N steps back across headers.
TEST(Model, KeySequences) {
  struct Case {
    const char* name;
    std::string keys;
    Mode mode;
    std::string cursor;
    std::string status;  // empty: none
    bool statusErr;
    std::string cmd;  // name of the last key's command
    // Edits the fixture snapshot before the model is built, for example to clear canDispatch or
    // the agent list.
    std::function<void(Snapshot&)> change = nullptr;
    // When set, one StreamErrorMsg is applied before any key, so the keys meet a disconnected
    // model.
    bool disconnected = false;
  };
  // The confirmation opens on Cancel, so "d enter" sends nothing and moving down before enter
  // discards. Without a router (canDispatch false), dispatch, approve and discard report
  // kActionsDisabled as an error, but only where the action would otherwise apply: a on a doing
  // task stays silent.
  const Case cases[] = {
      {"first snapshot puts the cursor on the first task", "", Mode::Normal, "a1b2c3", "", false,
       ""},
      {"down crosses headers", "j j j", Mode::Normal, "d4e5f6", "", false, ""},
      {"down stops at the last task", "down down down down down down", Mode::Normal, "e5f6a7", "",
       false, ""},
      {"up stops at the first task", "up k", Mode::Normal, "a1b2c3", "", false, ""},
      {"q quits from the board", "q", Mode::Normal, "a1b2c3", "", false, "quit"},
      {"ctrl+c quits from the picker", "enter enter ctrl+c", Mode::Picker, "a1b2c3", "", false,
       "quit"},
      {"enter opens the detail", "j enter", Mode::Detail, "b2c3d4", "", false, ""},
      {"esc closes it", "enter esc", Mode::Normal, "a1b2c3", "", false, ""},
      {"q quits from the detail", "enter q", Mode::Detail, "a1b2c3", "", false, "quit"},
      {"n and N move in the detail", "enter n right right N", Mode::Detail, "c3d4e5", "", false,
       ""},
      {"shift+n and left move back", "enter n n shift+n left", Mode::Detail, "a1b2c3", "", false,
       ""},
      {"enter on todo opens the picker", "enter enter", Mode::Picker, "a1b2c3", "", false, ""},
      {"picker cursor stays within the agents", "enter enter down down j up", Mode::Picker,
       "a1b2c3", "", false, ""},
      {"esc and q leave the picker for the detail", "enter enter esc enter q", Mode::Detail,
       "a1b2c3", "", false, ""},
      {"enter in the picker dispatches", "enter enter down enter", Mode::Detail, "a1b2c3", "",
       false, "dispatch"},
      {"enter on a doing task does nothing", "j enter enter", Mode::Detail, "b2c3d4", "", false,
       ""},
      {"a approves a task in review", "j j enter a", Mode::Detail, "c3d4e5", "", false, "approve"},
      {"a on a doing task does nothing", "j enter a", Mode::Detail, "b2c3d4", "", false, ""},
      {"d on a todo task does nothing", "enter d", Mode::Detail, "a1b2c3", "", false, ""},
      {"d asks before discarding", "j enter d", Mode::Confirm, "b2c3d4", "", false, ""},
      {"enter on Cancel sends nothing", "j enter d enter", Mode::Detail, "b2c3d4", "", false, ""},
      {"down then enter discards", "j enter d down down enter", Mode::Detail, "b2c3d4", "", false,
       "discard"},
      {"esc leaves the confirmation", "j j enter d j esc", Mode::Detail, "c3d4e5", "", false, ""},
      {"other keys scroll the description", "enter j k pgdown", Mode::Detail, "a1b2c3", "", false,
       ""},
      {"actions disabled without a router", "enter enter", Mode::Detail, "a1b2c3", kActionsDisabled,
       true, "", [](Snapshot& s) { s.canDispatch = false; }},
      {"approve disabled too", "j j enter a", Mode::Detail, "c3d4e5", kActionsDisabled, true, "",
       [](Snapshot& s) { s.canDispatch = false; }},
      {"but only for a task in review", "j enter a", Mode::Detail, "b2c3d4", "", false, "",
       [](Snapshot& s) { s.canDispatch = false; }},
      {"discard disabled too", "j enter d", Mode::Detail, "b2c3d4", kActionsDisabled, true, "",
       [](Snapshot& s) { s.canDispatch = false; }},
      {"no agents", "enter enter", Mode::Detail, "a1b2c3", kNoAgents, true, "",
       [](Snapshot& s) { s.agents.clear(); }},
      {"actions ignored while disconnected", "enter enter", Mode::Detail, "a1b2c3", kDisconnected,
       true, "", nullptr, true},
      {"lists without tasks: cursor on a header, enter does nothing", "enter j", Mode::Normal, "",
       "", false, "",
       [](Snapshot& s) {
         // Every list keeps its header but loses its tasks, so no row can hold the cursor task and
         // enter has nothing to open.
         for (auto& l : s.lists) l.tasks.clear();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = boardSnapshot();
    // The snapshot is edited before boardModel so the model's first state already reflects it.
    if (c.change) c.change(s);
    Model m = boardModel(s);
    if (c.disconnected) m.update(StreamErrorMsg{Error("stream closed")});
    // An empty key list gives a default Cmd, whose name is expected to be empty.
    Cmd cmd = c.keys.empty() ? Cmd{} : press(m, c.keys);
    EXPECT_EQ(m.mode, c.mode);
    EXPECT_EQ(cursorID(m), c.cursor);
    EXPECT_EQ(m.statusMsg, c.status);
    EXPECT_EQ(m.statusErr, c.statusErr);
    EXPECT_EQ(cmd.name, c.cmd);
  }
}

TEST(Model, SnapshotKeepsTheCursorTaskAndClampsWhenItIsGone) {
  Model m = boardModel(boardSnapshot());
  press(m, "j j");  // c3d4e5
  // The task moves to the end of another list: the cursor follows it.
  Snapshot moved = boardSnapshot();
  // c3d4e5 moves to the end of the second list, so the rows become header, a1b2c3, b2c3d4, header,
  // d4e5f6, e5f6a7, c3d4e5 and the cursor follows it to index 6.
  Task t = moved.lists[0].tasks[2];
  moved.lists[0].tasks.pop_back();
  moved.lists[1].tasks.push_back(t);
  m.update(SnapshotMsg{std::make_shared<const Snapshot>(moved)});
  EXPECT_EQ(cursorID(m), "c3d4e5");
  EXPECT_EQ(m.cursor, 6);

  // The task is gone: same index, clamped to the last task.
  Snapshot gone = boardSnapshot();
  // With the second list emptied and c3d4e5 removed, the rows are header, a1b2c3, b2c3d4, header;
  // index 6 is past the end and clamps to the last task, b2c3d4.
  gone.lists[1].tasks.clear();
  gone.lists[0].tasks.pop_back();
  m.update(SnapshotMsg{std::make_shared<const Snapshot>(gone)});
  EXPECT_EQ(cursorID(m), "b2c3d4");

  // Gone from the middle: the same index, then the next task row.
  Model n = boardModel(boardSnapshot());
  press(n, "j j");  // index 3
  Snapshot middle = boardSnapshot();
  middle.lists[0].tasks.pop_back();  // index 3 is now the Frontend header
  n.update(SnapshotMsg{std::make_shared<const Snapshot>(middle)});
  EXPECT_EQ(cursorID(n), "d4e5f6");
}

// A dialog answers for the task it was opened for: a snapshot that changes
// or removes that task closes it, so "Discard B?" can never post A.
TEST(Model, DialogsCloseWhenTheirTaskChangesOrGoes) {
  struct Case {
    const char* name;
    std::string open;  // keys that open the dialog
    Mode dialog;
    std::function<void(Snapshot&)> change;
    bool closes;
  };
  auto taskOf = [](Snapshot& s, const std::string& id) -> Task& {
    for (auto& l : s.lists) {
      for (auto& t : l.tasks) {
        if (t.id == id) return t;
      }
    }
    // A case naming a missing id fails with an exception instead of editing some other task.
    throw std::runtime_error("no task " + id);
  };
  // Only a change to the dialog's own task closes it: its status, its title or its removal. An
  // identical snapshot, another task changing, another list emptied or the agent list shrinking
  // leaves it open with no status text.
  const Case cases[] = {
      {"picker, same snapshot again", "enter enter", Mode::Picker, [](Snapshot&) {}, false},
      {"picker, another task changes", "enter enter", Mode::Picker,
       [&](Snapshot& s) { taskOf(s, "b2c3d4").status = "review"; }, false},
      {"picker, agents change", "enter enter", Mode::Picker,
       [](Snapshot& s) { s.agents.pop_back(); }, false},
      {"picker, its task is dispatched", "enter enter", Mode::Picker,
       [&](Snapshot& s) { taskOf(s, "a1b2c3").status = "doing"; }, true},
      {"picker, its title is edited", "enter enter", Mode::Picker,
       [&](Snapshot& s) { taskOf(s, "a1b2c3").title = "Add the API"; }, true},
      {"picker, its task is gone", "enter enter", Mode::Picker,
       [](Snapshot& s) { s.lists[0].tasks.erase(s.lists[0].tasks.begin()); }, true},
      {"confirmation, another task goes", "j enter d", Mode::Confirm,
       [](Snapshot& s) { s.lists[1].tasks.clear(); }, false},
      {"confirmation, its task is gone", "j enter d", Mode::Confirm,
       [](Snapshot& s) { s.lists[0].tasks.erase(s.lists[0].tasks.begin() + 1); }, true},
      {"confirmation, its task is in review now", "j enter d", Mode::Confirm,
       [&](Snapshot& s) { taskOf(s, "b2c3d4").status = "review"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = boardModel(boardSnapshot());
    press(m, c.open);
    ASSERT_EQ(m.mode, c.dialog);
    // Taken before the new snapshot, since the status shown after closing names this id.
    const std::string id = cursorID(m);
    Snapshot next = boardSnapshot();
    c.change(next);
    m.update(SnapshotMsg{std::make_shared<const Snapshot>(next)});
    if (!c.closes) {
      EXPECT_EQ(m.mode, c.dialog);
      EXPECT_EQ(m.statusMsg, "");
      continue;
    }
    EXPECT_EQ(m.mode, Mode::Detail);
    EXPECT_EQ(m.statusMsg, fmt::format(fmt::runtime(kDialogTaskChanged), id));
    EXPECT_FALSE(m.statusErr);
    // An empty confirmation task id means no stale target is left for a later key.
    EXPECT_EQ(m.confirm.taskID, "");
    // Choosing now acts on nothing the closed dialog offered: Enter in a
    // picker still open would dispatch.
    Cmd cmd = press(m, c.dialog == Mode::Picker ? "enter" : "down enter");
    EXPECT_FALSE(cmd);
  }
}

// Enter in the picker dispatches the task the picker was opened for.
TEST(Model, ThePickerDispatchesItsOwnTask) {
  // Every request is accepted with 202 and a queued body.
  orvane::testing::TestHttpServer server([](const orvane::testing::RecordedRequest&) {
    return orvane::testing::TestHttpServer::reply(202, R"({"ok":true,"queued":true})");
  });
  // The width and height come before the API base that action commands post under.
  Model m = boardModel(boardSnapshot(), 80, 24, server.url("/api/shop"));
  // Four j presses go a1b2c3, b2c3d4, c3d4e5, over the header to d4e5f6, then e5f6a7; the two
  // enters open its detail and then its picker.
  press(m, "j j j j enter enter");  // the picker of e5f6a7, the last task
  ASSERT_EQ(m.mode, Mode::Picker);
  Snapshot grown = boardSnapshot();  // a task added above moves the rows and lines
  grown.lists[0].tasks.insert(grown.lists[0].tasks.begin(),
                              testing::task("f6a7b8", "New", "todo", "", "Backend"));
  // e5f6a7 is the second task of the second list; its shifted line number and the inserted row
  // above must not close the picker, as the next assertion checks.
  grown.lists[1].tasks[1].lineNumber += 1;
  m.update(SnapshotMsg{std::make_shared<const Snapshot>(grown)});
  ASSERT_EQ(m.mode, Mode::Picker);
  Cmd dispatch = press(m, "enter");
  ASSERT_TRUE(dispatch);
  m.update(*dispatch.fn({}));
  // No down in the picker picks its first agent, claude, and the task id is the one the picker was
  // opened for, not whatever row now sits at the old index.
  EXPECT_EQ(server.requests().at(0).body, R"({"agentId":"claude","taskId":"e5f6a7"})");
}

TEST(Model, StatusTextRules) {
  Model m = boardModel(boardSnapshot());
  auto snapshot = [&] { m.update(SnapshotMsg{std::make_shared<const Snapshot>(boardSnapshot())}); };

  // A successful result reads as a notice, not an error, naming the action kind and the task.
  m.update(ActionResultMsg{.kind = "dispatch", .taskID = "a1b2c3"});
  EXPECT_EQ(m.statusMsg, "dispatch queued for a1b2c3 — runs in your chat, not here");
  EXPECT_FALSE(m.statusErr);
  snapshot();  // a notice goes with the next snapshot
  EXPECT_EQ(m.statusMsg, "");

  m.update(ActionResultMsg{.kind = "approve", .taskID = "c3d4e5", .err = Error("HTTP 409")});
  EXPECT_EQ(m.statusMsg, "approve failed: HTTP 409");
  EXPECT_TRUE(m.statusErr);
  snapshot();  // an error stays
  EXPECT_EQ(m.statusMsg, "approve failed: HTTP 409");

  // An action error frame is reported as an error, and update returns the waitFrame command, so
  // reading frames goes on after it.
  Cmd wait = m.update(ActionErrorMsg{ActionError{
      .taskId = "a1b2c3", .kind = "dispatch", .error = "task not found or not in todo state"}});
  EXPECT_EQ(m.statusMsg, "dispatch failed: task not found or not in todo state");
  EXPECT_TRUE(m.statusErr);
  EXPECT_EQ(wait.name, "waitFrame");

  // A lost stream: disconnected, and a reconnect in 2 s.
  Cmd timer = m.update(StreamErrorMsg{Error("stream closed")});
  EXPECT_FALSE(m.connected);
  EXPECT_EQ(m.statusMsg, kDisconnected);
  EXPECT_EQ(timer.kind, Cmd::Kind::Timer);
  EXPECT_EQ(timer.delay, 2000ms);
  // The timer's fn is called directly instead of waiting 2 s; it yields the tick that starts a
  // reconnect.
  auto tick = timer.fn(std::stop_token{});
  ASSERT_TRUE(tick);
  EXPECT_TRUE(std::holds_alternative<ReconnectTickMsg>(*tick));

  // The first snapshot after a reconnection clears even the error.
  snapshot();
  EXPECT_TRUE(m.connected);
  EXPECT_EQ(m.statusMsg, "");
  EXPECT_FALSE(m.statusErr);
}

TEST(Model, WaitFrameTurnsFramesIntoMessages) {
  auto frames = std::make_shared<FrameChannel>(kFrameBuffer);
  auto snap = std::make_shared<const Snapshot>(boardSnapshot());
  frames->send(Frame{.snapshot = snap}, {});
  frames->send(Frame{.actionError = std::make_shared<const ActionError>(ActionError{.kind = "x"})},
               {});
  frames->send(Frame{}, {});
  // Each Frame kind maps to one message: a snapshot to SnapshotMsg with the same pointer, an
  // action error to ActionErrorMsg, an empty frame to StreamErrorMsg "stream closed", and a closed
  // channel to StreamErrorMsg "frame channel closed". All three frames are queued before the first
  // read, and the same command is called four times.
  Cmd wait = waitFrameCmd(frames);
  auto first = wait.fn({});
  ASSERT_TRUE(first && std::holds_alternative<SnapshotMsg>(*first));
  EXPECT_EQ(std::get<SnapshotMsg>(*first).snapshot, snap);
  auto second = wait.fn({});
  ASSERT_TRUE(second && std::holds_alternative<ActionErrorMsg>(*second));
  auto third = wait.fn({});
  ASSERT_TRUE(third && std::holds_alternative<StreamErrorMsg>(*third));
  EXPECT_EQ(std::get<StreamErrorMsg>(*third).err.message(), "stream closed");
  frames->close();
  auto closed = wait.fn({});
  ASSERT_TRUE(closed && std::holds_alternative<StreamErrorMsg>(*closed));
  EXPECT_EQ(std::get<StreamErrorMsg>(*closed).err.message(), "frame channel closed");
}

TEST(Model, ActionCommandsPostAndReport) {
  orvane::testing::TestHttpServer server([](const orvane::testing::RecordedRequest& r) {
    // Only /approve is refused, with 409 and a JSON error, so the status shows the body's error
    // text rather than the HTTP code.
    if (r.target.ends_with("/approve")) {
      return orvane::testing::TestHttpServer::reply(
          409, R"({"ok":false,"error":"no orchestrator registered"})");
    }
    return orvane::testing::TestHttpServer::reply(202, R"({"ok":true,"queued":true})");
  });
  Model m = boardModel(boardSnapshot(), 80, 24, server.url("/api/shop"));
  // down in the picker selects the second agent, codex, as the recorded body shows.
  Cmd dispatch = press(m, "enter enter down enter");
  auto result = dispatch.fn({});
  ASSERT_TRUE(result);
  m.update(*result);
  EXPECT_EQ(m.statusMsg, "dispatch queued for a1b2c3 — runs in your chat, not here");
  EXPECT_EQ(server.requests().at(0).body, R"({"agentId":"codex","taskId":"a1b2c3"})");

  // After the dispatch the model is back in the detail of a1b2c3; n n moves to c3d4e5, in review,
  // which a approves.
  Cmd approve = press(m, "n n a");
  m.update(*approve.fn({}));
  EXPECT_EQ(m.statusMsg, "approve failed: no orchestrator registered");
  EXPECT_TRUE(m.statusErr);

  // j moves the confirmation off Cancel; the discard is the third request and goes to the base URL
  // plus /discard.
  Cmd discard = press(m, "d j enter");
  m.update(*discard.fn({}));
  EXPECT_EQ(m.statusMsg, "discard queued for c3d4e5 — runs in your chat, not here");
  EXPECT_EQ(server.requests().at(2).target, "/api/shop/discard");
}

// The stream is lost while the picker is open: enter then closes the picker back to the detail and
// returns no command.
TEST(Model, EnterInThePickerWhileDisconnectedSendsNothing) {
  Model m = boardModel(boardSnapshot());
  press(m, "enter enter");
  m.update(StreamErrorMsg{Error("stream closed")});
  Cmd cmd = press(m, "enter");
  EXPECT_EQ(m.mode, Mode::Detail);
  EXPECT_FALSE(cmd);
}

// At width 60 the description is rendered with a two-column indent and cached under the key
// "width|markdown source".
TEST(Model, DescriptionIsRenderedOncePerTaskAndWidth) {
  Model m = boardModel(boardSnapshot(), 60, 20);
  press(m, "enter");
  EXPECT_EQ(m.detailTaskID, "a1b2c3");
  EXPECT_EQ(m.detailVP.view().substr(0, 21), "  Build the endpoint.");
  EXPECT_EQ(m.mdCache->size(), 1u);
  EXPECT_EQ(m.mdCache->begin()->first, "60|Build the **endpoint**.");
  // N returns to a1b2c3, whose entry is already cached, so the size stays 1.
  press(m, "n N");  // an empty description renders nothing and caches nothing
  EXPECT_EQ(m.mdCache->size(), 1u);

  // A new width drops the cache and wraps the open description again.
  m.update(WindowSizeMsg{30, 20});
  EXPECT_EQ(m.detailVP.width(), 30);
  // The viewport keeps the new width and is 13 rows tall on a 20-row terminal.
  EXPECT_EQ(m.detailVP.height(), 13);
  EXPECT_EQ(m.mdCache->size(), 1u);
  EXPECT_EQ(m.mdCache->begin()->first, "30|Build the **endpoint**.");

  // A snapshot re-renders the open description, and a changed one is seen
  // after leaving and re-entering the detail.
  press(m, "esc");
  // The description is changed while the board is shown, and the new text appears once the detail
  // is entered again.
  Snapshot changed = boardSnapshot();
  changed.lists[0].tasks[0].description = "New text";
  m.update(SnapshotMsg{std::make_shared<const Snapshot>(changed)});
  press(m, "enter");
  EXPECT_EQ(m.detailVP.view().substr(0, 10), "  New text");

  // Narrow terminals still wrap at 20 cells at least.
  m.update(WindowSizeMsg{10, 3});
  EXPECT_EQ(m.detailVP.width(), 20);
  // The height gets no such floor: a 3-row terminal gives a 3-row viewport.
  EXPECT_EQ(m.detailVP.height(), 3);
}

TEST(Model, ReconnectStartsANewStream) {
  // Each stream sends one snapshot, then ends.
  std::atomic<int> streams = 0;
  // The Connection runs this function once per stream with a stop token and the channel to fill;
  // the returned error ends that stream, and the counter ends at 2 after one reconnect.
  auto conn = std::make_shared<Connection>([&](std::stop_token stop, FrameChannel& frames) {
    ++streams;
    frames.send(Frame{.snapshot = std::make_shared<const Snapshot>(boardSnapshot())}, stop);
    return Error("EOF");
  });
  Model m(std::make_shared<const Client>("http://127.0.0.1:1/api/x"), conn, Painter());
  m.update(WindowSizeMsg{80, 24});
  // Each step below calls the returned command's fn and feeds its message back: the snapshot, the
  // stream's end, the reconnect tick, then the new stream's snapshot.
  Cmd wait = m.init();
  Cmd afterSnapshot = m.update(*wait.fn({}));
  EXPECT_TRUE(m.connected);
  Cmd next = m.update(*afterSnapshot.fn({}));  // the stream's end
  EXPECT_FALSE(m.connected);
  EXPECT_EQ(next.name, "reconnect");
  // The reconnect message makes update start a second stream and return a waitFrame command for
  // it.
  Cmd again = m.update(*next.fn({}));
  EXPECT_EQ(again.name, "waitFrame");
  m.update(*again.fn({}));
  EXPECT_TRUE(m.connected);
  EXPECT_EQ(streams.load(), 2);
  // The stream function holds `streams` by reference, so the connection is stopped before the test
  // returns.
  m.conn->stop();
}

}  // namespace
}  // namespace orvane::tui
