/*
 * Runs the terminal board: it opens the terminal on standard input and output, picks a colour
 * profile from NO_COLOR, TERM and COLORTERM, and finds the background colour. The background is
 * asked of the terminal only for 256-colour or true-colour profiles; otherwise COLORFGBG is used,
 * with dark as the fallback. It then builds the board model over a Client for `baseURL`, runs the
 * program loop, and stops the model's connection once the loop returns.
 */
#include "tui/board.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "tui/model.h"
#include "tui/program.h"
#include "tui/terminal.h"

namespace orvane::tui {
namespace {

// Long enough for a terminal across a slow link; a terminal that does not
// know the question answers the device-attributes one at once.
constexpr std::chrono::milliseconds kQueryTimeout{200};

}  // namespace

Result<> runTerminalBoard(const std::string& baseURL) {
  auto term = Terminal::open(STDIN_FILENO, STDOUT_FILENO);
  if (!term) return fail(term.error().wrap("terminal board"));

  const ColorProfile profile =
      colorProfileFromEnv(std::getenv("NO_COLOR"), std::getenv("TERM"), std::getenv("COLORTERM"));
  std::string typed;
  std::optional<Background> background;
  if (profile == ColorProfile::Ansi256 || profile == ColorProfile::TrueColor) {
    // Whatever the query leaves in `typed` is passed to runProgram along with the terminal.
    background = (*term)->queryBackground(kQueryTimeout, typed);
  }
  if (!background) {
    // COLORFGBG is consulted only when the terminal gave no answer or was never asked.
    if (const char* fgbg = std::getenv("COLORFGBG")) background = backgroundFromColorFgBg(fgbg);
  }
  Painter painter(profile, background.value_or(Background::Dark));

  // The three App callbacks share one model through the shared_ptr, so state changed by update is
  // what view sees.
  auto model =
      std::make_shared<Model>(Model::forClient(std::make_shared<const Client>(baseURL), painter));
  App app{.init = [model] { return model->init(); },
          .update = [model](const Msg& msg) { return model->update(msg); },
          .view = [model] { return model->view(); }};
  auto result = runProgram(app, **term, std::move(typed));
  // Runs whether the program succeeded or failed, so the model's connection is stopped before
  // returning.
  model->conn->stop();
  return result;
}

}  // namespace orvane::tui
