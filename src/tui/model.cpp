/*
 * Implements the board model's update rules. update() branches on the message type and routes keys
 * by mode. Snapshot and action-error frames re-arm the frame wait, and a stream error schedules a
 * reconnect tick that restarts the connection. Each snapshot rebuilds `flat` as pointers into the
 * new `state` and moves the cursor back to the remembered task id. Board actions run as task
 * commands that report back as ActionResultMsg. Clearing `detailTaskID` or replacing `mdCache` is
 * what makes refreshDetailViewport render the description again.
 */
#include "tui/model.h"

#include <fmt/format.h>

#include <algorithm>

#include "tui/markdown.h"
#include "tui/text.h"
#include "tui/view.h"

namespace orvane::tui {
namespace {

// Descriptions are never wrapped narrower than this; a narrower window still renders at 20 cells.
constexpr int kMinMarkdownWidth = 20;

// A board action run off the loop, reported as an ActionResultMsg.
using Action = std::function<Result<>(const Client&, std::stop_token)>;

// The lambda holds its own reference to the client and copies of kind and task id, which it echoes
// in the result; `err` is set only when the action fails.
Cmd actionCmd(std::shared_ptr<const Client> client, std::string kind, std::string taskID,
              Action action) {
  return Cmd::task(kind,
                   [client = std::move(client), kind, taskID,
                    action = std::move(action)](std::stop_token stop) -> std::optional<Msg> {
                     auto r = action(*client, stop);
                     ActionResultMsg msg{.kind = kind, .taskID = taskID};
                     if (!r) msg.err = r.error();
                     return msg;
                   });
}

// Whether `now` is still the task as `then` showed it. Its line number
// alone does not count: an edit above it moves it without changing it.
bool sameTask(const Task& then, const Task& now) {
  Task moved = then;
  moved.lineNumber = now.lineNumber;
  return moved == now;
}

}  // namespace

// Returns 0 for an empty list and treats a zero step as +1. With only headers, the loop gives up
// after n steps and may return a header. Example: rows [H, A, H, B] with from -1 and step -1 clamp
// to 0, bounce off the top to step +1 and stop at 1 (task A).
int nextTask(const std::vector<FlatItem>& flat, int from, int step) {
  const int n = static_cast<int>(flat.size());
  if (n == 0) return 0;
  from = std::clamp(from, 0, n - 1);
  if (step == 0) step = 1;
  int i = from;
  auto onTask = [&] { return i >= 0 && i < n && !flat[static_cast<size_t>(i)].isHeader; };
  // Movement stops at the first and last task: stepping off an end turns
  // back inwards.
  for (int k = 0; k < n && !onTask(); ++k) {
    i += step;
    if (i < 0) {
      i = 0;
      step = 1;
    } else if (i >= n) {
      i = n - 1;
      step = -1;
    }
  }
  return i;
}

// A frame with neither a snapshot nor an action error counts as a closed stream. A missing frame
// yields no message when the program is stopping.
Cmd waitFrameCmd(std::shared_ptr<FrameChannel> frames) {
  return Cmd::task("waitFrame",
                   [frames = std::move(frames)](std::stop_token stop) -> std::optional<Msg> {
                     std::optional<Frame> frame;
                     if (frames) frame = frames->receive(stop);
                     if (!frame) {
                       if (stop.stop_requested()) return std::nullopt;
                       return StreamErrorMsg{Error("frame channel closed")};
                     }
                     if (frame->snapshot) return SnapshotMsg{frame->snapshot};
                     if (frame->actionError) return ActionErrorMsg{*frame->actionError};
                     return StreamErrorMsg{Error("stream closed")};
                   });
}

Model::Model(std::shared_ptr<const Client> c, std::shared_ptr<Connection> connection, Painter p)
    : client(std::move(c)), conn(std::move(connection)), painter(p) {}

Model Model::forClient(std::shared_ptr<const Client> client, Painter painter) {
  auto conn = std::make_shared<Connection>([client](std::stop_token stop, FrameChannel& frames) {
    return client->stream(stop, frames);
  });
  return Model(std::move(client), std::move(conn), painter);
}

Cmd Model::init() {
  // The connection starts before the first wait, so the first frame is awaited on a running
  // stream.
  conn->start();
  return waitFrameCmd(conn->frames());
}

const Task* Model::cursorTask() const {
  if (cursor < 0 || cursor >= static_cast<int>(flat.size())) return nullptr;
  const FlatItem& item = flat[static_cast<size_t>(cursor)];
  return item.isHeader ? nullptr : item.task;
}

void Model::setError(std::string text) {
  statusMsg = std::move(text);
  statusErr = true;
}

Cmd Model::update(const Msg& msg) {
  if (const auto* size = std::get_if<WindowSizeMsg>(&msg)) {
    width = size->width;
    height = size->height;
    // A width change invalidates the cache by replacing the map, so copies of the model keep the
    // old one. Clearing the task id makes the next refresh render again.
    const int w = std::max(width, kMinMarkdownWidth);
    if (w != detailVP.width()) {
      mdCache = std::make_shared<MarkdownCache>();
      detailTaskID.clear();
    }
    // The window height less 7 rows, never below 3; for example height 8 gives 3 and height 30
    // gives 23.
    const int h = std::max(height - 7, 3);
    // The first size creates the viewport; later ones resize it in place.
    if (detailVP.width() > 0) {
      detailVP.setWidth(w);
      detailVP.setHeight(h);
    } else {
      detailVP = Viewport(w, h);
    }
    // An open description is wrapped again for the new width at once.
    if (mode != Mode::Normal) refreshDetailViewport();
    return {};
  }
  if (const auto* key = std::get_if<KeyMsg>(&msg)) return handleKey(key->key);
  if (const auto* snap = std::get_if<SnapshotMsg>(&msg)) {
    applySnapshot(snap->snapshot);
    return waitFrameCmd(conn->frames());
  }
  if (const auto* ae = std::get_if<ActionErrorMsg>(&msg)) {
    setError(fmt::format("{} failed: {}", ae->err.kind, ae->err.error));
    return waitFrameCmd(conn->frames());
  }
  // Results come from separate task commands, so no frame wait is started here; the one already
  // waiting stays.
  if (const auto* result = std::get_if<ActionResultMsg>(&msg)) {
    if (result->err) {
      setError(fmt::format("{} failed: {}", result->kind, result->err->message()));
    } else {
      statusMsg = fmt::format("{} queued for {} — runs in your chat, not here", result->kind,
                              result->taskID);
      statusErr = false;
    }
    return {};
  }
  // No frame wait is started here; the tick after kReconnectDelay restarts the connection and
  // waits again.
  if (std::holds_alternative<StreamErrorMsg>(msg)) {
    connected = false;
    setError(kDisconnected);
    return Cmd::timer("reconnect", kReconnectDelay, [](std::stop_token) -> std::optional<Msg> {
      return ReconnectTickMsg{std::chrono::system_clock::now()};
    });
  }
  if (std::holds_alternative<ReconnectTickMsg>(msg)) {
    conn->start();
    return waitFrameCmd(conn->frames());
  }
  return {};
}

void Model::applySnapshot(std::shared_ptr<const Snapshot> snapshot) {
  if (!snapshot) snapshot = std::make_shared<const Snapshot>();
  std::string rememberedID;
  // Read before `state` is replaced: the old rows point into the old snapshot, which may be freed
  // by the assignment below.
  if (const Task* t = cursorTask()) rememberedID = t->id;
  // Taken before `connected` is set, to tell a first or renewed connection from a steady one.
  const bool wasConnected = connected;

  state = std::move(snapshot);
  connected = true;

  // One header row per list, then its tasks, each pointing into the new snapshot.
  flat.clear();
  for (const auto& list : state->lists) {
    flat.push_back({.isHeader = true, .listName = list.name});
    for (const auto& task : list.tasks) {
      flat.push_back({.isHeader = false, .listName = list.name, .task = &task});
    }
  }

  mdCache = std::make_shared<MarkdownCache>();
  // The description may have changed: whatever the viewport holds is stale,
  // also while the board list is showing.
  detailTaskID.clear();

  // An error survives later snapshots; a notice, and everything after a
  // (re)connection, is cleared.
  if (!(wasConnected && statusErr)) {
    statusMsg.clear();
    statusErr = false;
  }

  // The cursor follows the remembered task by id to its new row.
  if (!rememberedID.empty()) {
    for (size_t i = 0; i < flat.size(); ++i) {
      if (!flat[i].isHeader && flat[i].task->id == rememberedID) {
        cursor = static_cast<int>(i);
        break;
      }
    }
  }
  // If the task is gone and the cursor is past the end, it moves to the last task row, or to -1
  // when there is none.
  if (cursor >= static_cast<int>(flat.size())) {
    cursor = -1;
    for (size_t i = flat.size(); i-- > 0;) {
      if (!flat[i].isHeader) {
        cursor = static_cast<int>(i);
        break;
      }
    }
  }
  if (cursor < 0) cursor = 0;
  // Snap onto a task row, searching forward and turning back at the end.
  cursor = nextTask(flat, cursor, +1);

  if ((mode == Mode::Picker || mode == Mode::Confirm) && dialogTask) {
    const Task* now = nullptr;
    for (const auto& item : flat) {
      // The loop does not break, so the last row with that id is the one compared.
      if (!item.isHeader && item.task->id == dialogTask->id) now = item.task;
    }
    if (now == nullptr || !sameTask(*dialogTask, *now)) {
      // The id is copied first because closeDialog resets `dialogTask`. The notice does not
      // replace an error that is showing.
      std::string id = dialogTask->id;
      closeDialog();
      if (!statusErr) statusMsg = fmt::format(fmt::runtime(kDialogTaskChanged), id);
    }
  }

  // The task id was cleared above, so an open detail view renders the new description.
  if (mode != Mode::Normal) refreshDetailViewport();
}

void Model::openDialog(Mode dialog, const Task& task) {
  mode = dialog;
  dialogTask = task;
}

void Model::closeDialog() {
  // Dialogs are opened from the detail view, so closing one returns there and resets the
  // confirmation state.
  mode = Mode::Detail;
  dialogTask.reset();
  confirm = PendingConfirm{};
  confirmCursor = 0;
}

void Model::refreshDetailViewport() {
  // Nothing is done before the first window size, or when the viewport already holds this task; an
  // empty description gives empty content.
  if (detailVP.width() == 0) return;
  const Task* task = cursorTask();
  if (task == nullptr || detailTaskID == task->id) return;
  std::string content;
  if (!task->description.empty())
    content = renderMarkdownCached(task->description, detailVP.width());
  detailVP.setContent(content);
  detailVP.gotoTop();
  detailTaskID = task->id;
}

std::string Model::renderMarkdownCached(const std::string& text, int w) {
  // Clamped before keying, so widths 5 and 20 share an entry; the key for width 40 and "# Title"
  // is "40|# Title".
  w = std::max(w, kMinMarkdownWidth);
  std::string key = fmt::format("{}|{}", w, text);
  if (auto it = mdCache->find(key); it != mdCache->end()) return it->second;
  auto rendered = renderMarkdown(text, w, painter);
  if (!rendered) return printableLines(text);
  std::string out = std::move(*rendered);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  mdCache->emplace(std::move(key), out);
  return out;
}

Cmd Model::quit() {
  // The connection is stopped before the quit command is returned.
  conn->stop();
  return Cmd::quit();
}

Cmd Model::handleKey(const Key& key) {
  // This quit key works in every mode; the soft one is handled per mode and only closes a dialog.
  if (keys.quit.matches(key)) return quit();
  switch (mode) {
    case Mode::Normal:
      return normalKey(key);
    case Mode::Detail:
      return detailKey(key);
    case Mode::Picker:
      return pickerKey(key);
    case Mode::Confirm:
      return confirmKey(key);
  }
  return {};
}

Cmd Model::normalKey(const Key& key) {
  if (keys.quitSoft.matches(key)) return quit();
  if (keys.up.matches(key)) {
    cursor = nextTask(flat, cursor - 1, -1);
  } else if (keys.down.matches(key)) {
    cursor = nextTask(flat, cursor + 1, +1);
  } else if (keys.detail.matches(key)) {
    // Opening the detail view on a header row does nothing.
    if (cursorTask() != nullptr) {
      mode = Mode::Detail;
      refreshDetailViewport();
    }
  }
  return {};
}

Cmd Model::detailKey(const Key& key) {
  if (keys.quitSoft.matches(key)) return quit();
  if (keys.cancel.matches(key)) {
    mode = Mode::Normal;
    return {};
  }
  if (keys.nextTask.matches(key)) {
    cursor = nextTask(flat, cursor + 1, +1);
    refreshDetailViewport();
    return {};
  }
  if (keys.prevTask.matches(key)) {
    cursor = nextTask(flat, cursor - 1, -1);
    refreshDetailViewport();
    return {};
  }
  if (keys.detail.matches(key) || keys.approve.matches(key) || keys.discard.matches(key)) {
    return actionKey(key);
  }
  // Any other key scrolls the description.
  detailVP.handleKey(key);
  return {};
}

Cmd Model::actionKey(const Key& key) {
  // Nothing happens while disconnected. Dispatch checks `canDispatch` before the task's status,
  // while approve and discard check status first, so only the dispatch key reports the error on
  // any row.
  if (!connected) return {};
  const Task* task = cursorTask();
  if (keys.detail.matches(key)) {
    if (!state->canDispatch) {
      setError(kActionsDisabled);
      return {};
    }
    return startDispatch();
  }
  if (keys.approve.matches(key)) {
    if (task == nullptr || task->status != "review") return {};
    if (!state->canDispatch) {
      setError(kActionsDisabled);
      return {};
    }
    return actionCmd(
        client, "approve", task->id,
        [id = task->id](const Client& c, std::stop_token stop) { return c.approve(stop, id); });
  }
  if (task == nullptr || (task->status != "doing" && task->status != "review")) return {};
  if (!state->canDispatch) {
    setError(kActionsDisabled);
    return {};
  }
  // The confirmation starts on choice 0, so pressing enter at once does not discard.
  confirm = {.kind = ConfirmKind::Discard, .taskID = task->id};
  confirmCursor = 0;
  openDialog(Mode::Confirm, *task);
  return {};
}

Cmd Model::startDispatch() {
  const Task* task = cursorTask();
  if (task == nullptr || task->status != "todo") return {};
  // An empty agent list would leave the picker without a row to choose.
  if (state->agents.empty()) {
    setError(kNoAgents);
    return {};
  }
  pickerCursor = 0;
  openDialog(Mode::Picker, *task);
  return {};
}

Cmd Model::pickerKey(const Key& key) {
  if (keys.cancel.matches(key) || keys.quitSoft.matches(key)) {
    closeDialog();
  } else if (keys.up.matches(key)) {
    if (pickerCursor > 0) --pickerCursor;
  } else if (keys.down.matches(key)) {
    if (pickerCursor < static_cast<int>(state->agents.size()) - 1) ++pickerCursor;
  } else if (key.name == "enter") {
    return confirmPicker();
  }
  return {};
}

Cmd Model::confirmPicker() {
  // Moved out before closeDialog resets it. Connection and agents are checked again because
  // snapshots may have changed them while the picker was open.
  std::optional<Task> task = std::move(dialogTask);
  closeDialog();
  if (!connected) return {};
  if (state->agents.empty()) {
    setError(kNoAgents);
    return {};
  }
  // The agent list may have shrunk since the cursor was moved; the chosen agent id is copied into
  // the command now.
  pickerCursor = std::clamp(pickerCursor, 0, static_cast<int>(state->agents.size()) - 1);
  if (!task) return {};
  return actionCmd(
      client, "dispatch", task->id,
      [id = task->id, agent = state->agents[static_cast<size_t>(pickerCursor)].id](
          const Client& c, std::stop_token stop) { return c.dispatch(stop, id, agent); });
}

Cmd Model::confirmKey(const Key& key) {
  if (keys.cancel.matches(key) || keys.quitSoft.matches(key)) {
    closeDialog();
  } else if (keys.up.matches(key)) {
    if (confirmCursor > 0) --confirmCursor;
  } else if (keys.down.matches(key)) {
    if (confirmCursor < 1) ++confirmCursor;
  } else if (key.name == "enter") {
    // The pending state and choice are taken and reset before the dialog closes; only choice 1
    // while connected sends the discard.
    PendingConfirm pending = std::exchange(confirm, PendingConfirm{});
    int choice = std::exchange(confirmCursor, 0);
    closeDialog();
    if (choice == 1 && connected && pending.kind == ConfirmKind::Discard) {
      return actionCmd(client, "discard", pending.taskID,
                       [id = pending.taskID](const Client& c, std::stop_token stop) {
                         return c.discard(stop, id);
                       });
    }
  }
  return {};
}

std::string Model::view() const { return renderView(*this); }

}  // namespace orvane::tui
