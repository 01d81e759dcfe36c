// The terminal board's state and its update rules: the last snapshot and its
// flattened rows, the cursor, the screen (board, detail, agent picker,
// discard confirmation), the connection state and the status text, the
// description viewport and the rendered-description cache. update() takes
// one message and returns at most one command; view() (view.h) draws it.
// Not thread-safe: owned by the update loop; `conn` and `mdCache` are
// shared with copies of the model.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tui/client.h"
#include "tui/connection.h"
#include "tui/keymap.h"
#include "tui/messages.h"
#include "tui/style.h"
#include "tui/viewport.h"

namespace orvane::tui {

enum class Mode { Normal = 0, Picker = 1, Detail = 2, Confirm = 3 };

enum class ConfirmKind { Discard = 0 };

struct PendingConfirm {
  ConfirmKind kind = ConfirmKind::Discard;
  std::string taskID;
};

// One row of the flattened board. `task` points into the model's snapshot
// (null for a header).
struct FlatItem {
  bool isHeader = false;
  std::string listName;
  const Task* task = nullptr;
};

inline constexpr const char* kActionsDisabled =
    "actions disabled — run /orvane-start in a chat (Claude Code / Open Code / Pi; $orvane-start "
    "in Codex) to enable "
    "click-to-dispatch";
inline constexpr const char* kDisconnected =
    "disconnected — run /orvane-start in your chat to reconnect";
inline constexpr const char* kNoAgents = "no agents configured";
// A notice, {} the task id.
inline constexpr const char* kDialogTaskChanged = "{} changed on the board — dialog closed";
inline constexpr std::chrono::milliseconds kReconnectDelay{2000};

using MarkdownCache = std::unordered_map<std::string, std::string>;

struct Model {
  // A board for `client`, its stream read through `conn`; `painter` draws
  // for the terminal at hand.
  Model(std::shared_ptr<const Client> client, std::shared_ptr<Connection> conn, Painter painter);
  // A board whose connection streams from the client.
  static Model forClient(std::shared_ptr<const Client> client, Painter painter);

  Cmd init();
  Cmd update(const Msg& msg);
  [[nodiscard]] std::string view() const;

  void applySnapshot(std::shared_ptr<const Snapshot> snapshot);
  void refreshDetailViewport();
  // The description rendered for `width` (at least 20), from the cache when
  // it was rendered before; the raw text (made printable) when rendering
  // fails, which is not cached.
  std::string renderMarkdownCached(const std::string& text, int width);
  // The task under the cursor, or none.
  [[nodiscard]] const Task* cursorTask() const;

  std::shared_ptr<const Client> client;
  KeyMap keys = defaultKeyMap();
  std::shared_ptr<const Snapshot> state = std::make_shared<const Snapshot>();
  std::vector<FlatItem> flat;
  int cursor = 0;
  Mode mode = Mode::Normal;
  int pickerCursor = 0;
  PendingConfirm confirm;
  int confirmCursor = 0;
  // The task the picker or the confirmation was opened for, as it was then:
  // a snapshot that changes or removes it closes the dialog, so a choice is
  // never applied to a task other than the one on screen when it was made.
  std::optional<Task> dialogTask;
  bool connected = false;
  std::string statusMsg;
  bool statusErr = false;
  int width = 0;
  int height = 0;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<MarkdownCache> mdCache = std::make_shared<MarkdownCache>();
  Viewport detailVP;
  std::string detailTaskID;
  Painter painter;

 private:
  Cmd handleKey(const Key& key);
  Cmd normalKey(const Key& key);
  Cmd detailKey(const Key& key);
  Cmd pickerKey(const Key& key);
  Cmd confirmKey(const Key& key);
  Cmd actionKey(const Key& key);
  Cmd startDispatch();
  Cmd confirmPicker();
  void openDialog(Mode dialog, const Task& task);
  void closeDialog();
  Cmd quit();
  void setError(std::string text);
};

// The nearest task row from `from` in direction `step` (see model.cpp).
int nextTask(const std::vector<FlatItem>& flat, int from, int step);

// Waits for one frame on `frames` and turns it into the next message.
Cmd waitFrameCmd(std::shared_ptr<FrameChannel> frames);

}  // namespace orvane::tui
