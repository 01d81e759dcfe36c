/*
 * Implements the desktop helpers: opening a target with xdg-open, running $EDITOR on the terminal,
 * and starting a Chromium app window. For the window, findAppWindow picks the first browser from
 * the candidate list and prepares the profile directory. openAppWindow then measures the screen
 * with xrandr or xdpyinfo, builds arguments for a quarter-width, full-height window at the right
 * edge, and starts the browser detached. The browser lookup and the screen probe take the
 * environment, the PATH search and the program runner as functions, so tests can supply their own.
 */
#include "base/desktop.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"

namespace orvane::desktop {
namespace {

// Tried in this order, and the first one found wins. Each entry passes through expandEnv, so an
// entry may reference a variable or expand to an absolute path.
constexpr const char* kBrowsers[] = {
    "google-chrome",  "google-chrome-stable",  "chromium",      "chromium-browser",
    "microsoft-edge", "microsoft-edge-stable", "brave-browser", "brave",
};

// $VAR and ${VAR} replaced by their values (empty when unset).
std::string expandEnv(std::string_view text,
                      const std::function<const char*(const char*)>& getenv) {
  auto isName = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '$' that ends the text is copied as plain text.
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    std::string name;
    size_t end = i + 1;
    // ${...} takes everything up to the first '}' as the name, with no character check. Without
    // any '}' the '$' is kept and scanning resumes at the '{'.
    if (text[end] == '{') {
      size_t close = text.find('}', end);
      if (close == std::string_view::npos) {
        out += text[i];
        continue;
      }
      name = std::string(text.substr(end + 1, close - end - 1));
      end = close + 1;
    } else {
      while (end < text.size() && isName(text[end])) ++end;
      name = std::string(text.substr(i + 1, end - i - 1));
    }
    // An empty name, as in "$/" or "${}", leaves the '$' in the output, and the characters after
    // it are copied by later iterations.
    if (name.empty()) {
      out += text[i];
      continue;
    }
    // An unset variable expands to nothing, but its reference is still consumed: "a$X/b" with X
    // unset gives "a/b".
    if (const char* v = getenv(name.c_str())) out += v;
    // end is one past the reference, and the loop's ++i moves there.
    i = end - 1;
  }
  return out;
}

// "WxH" with positive numbers.
std::optional<ScreenSize> parseSize(std::string_view field) {
  size_t x = field.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<int> {
    // A limit of six digits keeps v well inside int range, since 999999 is the largest value.
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    int v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  // Like a scan of "%dx%d": trailing text after the height is ignored.
  std::string_view h = field.substr(x + 1);
  // digits counts only the height's leading digits. "2560x1440+0+0" splits at the first 'x' into
  // width 2560 and height 1440, while "x1440" fails because its width is empty.
  size_t digits = 0;
  while (digits < h.size() && h[digits] >= '0' && h[digits] <= '9') ++digits;
  auto w = number(field.substr(0, x));
  auto height = number(h.substr(0, digits));
  if (!w || !height) return std::nullopt;
  return ScreenSize{*w, *height};
}

// Splits on runs of whitespace and drops empty pieces, so "  dimensions:    800x600 pixels" gives
// three words.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The default ProgramOutput. A run error and a nonzero exit both give none.
std::optional<std::string> programOutput(const std::vector<std::string>& argv) {
  auto r = proc::run(argv);
  if (!r || r->exitCode != 0) return std::nullopt;
  return r->out;
}

}  // namespace

// Success needs a zero exit and no signal. On failure the trimmed standard error is preferred, and
// describeFailure explains the exit or signal only when that error text is empty.
Result<> openTarget(const std::string& target) {
  auto r = proc::run({"xdg-open", target});
  std::string why;
  if (!r) {
    why = r.error().message();
  } else if (r->exitCode != 0 || r->signal != 0) {
    std::string_view err = trimSpace(r->err);
    why = err.empty() ? proc::describeFailure(*r, std::chrono::milliseconds(0)) : std::string(err);
  } else {
    return {};
  }
  return fail(fmt::format("open {}: {}", quote(target), why));
}

Result<> runEditor(const std::string& path) {
  // The path is the shell's first parameter, one word whatever it holds;
  // only $EDITOR itself is read by the shell.
  auto r = proc::runAttached({"sh", "-c", "$EDITOR \"$1\"", "orvane-open", path});
  if (!r) return fail(r.error().wrap("run $EDITOR"));
  return {};
}

// An absolute candidate is accepted only if stat succeeds and the path is not a directory, and
// otherwise the next candidate is tried. Any other expansion, even an empty one, goes to lookPath.
std::optional<std::string> findChromiumBrowser(
    const std::function<std::optional<std::string>(const std::string&)>& lookPath,
    const std::function<const char*(const char*)>& getenv) {
  for (const char* candidate : kBrowsers) {
    std::string name = expandEnv(candidate, getenv);
    if (!name.empty() && name.front() == '/') {
      struct stat st {};
      if (::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return name;
      continue;
    }
    if (auto found = lookPath(name)) return found;
  }
  return std::nullopt;
}

// Both creation steps use the same context, so a failure at either one reads "create webapp dir:
// ...".
Result<std::string> desktopUserDataDir() {
  auto home = paths::home();
  if (!home) return fail(home.error().wrap("resolve home dir"));
  const std::string base = paths::orvaneDirOf(*home);
  // The per-user directory keeps its own mode when this creates it.
  if (!files::exists(base)) {
    if (auto r = files::makeDirs(base, 0700); !r) return fail(r.error().wrap("create webapp dir"));
  }
  const std::string dir = files::joinPath(base, "webapp");
  if (auto r = files::makeDirs(dir, 0750); !r) return fail(r.error().wrap("create webapp dir"));
  return dir;
}

// In xrandr output the current mode is a line containing '*', and its first word is WxH:
// "2560x1440 59.95* 74.97" gives 2560 x 1440. A starred line that does not parse is skipped and
// the search goes on. In xdpyinfo output, "dimensions: 3000x2000 pixels" gives its second word.
ScreenSize detectScreenSize(const ProgramOutput& output) {
  if (auto out = output({"xrandr"})) {
    for (auto raw : splitView(*out, '\n')) {
      std::string_view line = trimSpace(raw);
      if (line.find('*') == std::string_view::npos) continue;
      auto f = fields(line);
      if (f.empty()) continue;
      if (auto size = parseSize(f[0])) return *size;
    }
  }
  if (auto out = output({"xdpyinfo"})) {
    for (auto raw : splitView(*out, '\n')) {
      std::string_view line = trimSpace(raw);
      if (!line.starts_with("dimensions:")) continue;
      auto f = fields(line);
      if (f.size() < 2) continue;
      if (auto size = parseSize(f[1])) return *size;
    }
  }
  // Nothing parsed, so ScreenSize's defaults are used.
  return ScreenSize{};
}

ScreenSize detectScreenSize() { return detectScreenSize(programOutput); }

std::vector<std::string> desktopBrowserArgs(const std::string& url, const std::string& dataDir,
                                            ScreenSize screen) {
  // The window is a quarter of the screen wide, by integer division, and full height. It is placed
  // so its right edge meets the screen's: 2560 wide gives w = 640 at x = 1920.
  const int w = screen.width / 4;
  return {"--app=" + url,
          "--user-data-dir=" + dataDir,
          "--no-first-run",
          "--no-default-browser-check",
          fmt::format("--window-size={},{}", w, screen.height),
          fmt::format("--window-position={},0", screen.width - w)};
}

Result<AppWindow> findAppWindow() {
  auto browser =
      findChromiumBrowser(proc::lookPath, [](const char* name) { return std::getenv(name); });
  if (!browser) {
    return fail(
        "no Chromium-based browser found (tried Chrome, Edge, Brave, Chromium, Arc) — install one "
        "or use `orvane open browser`");
  }
  auto dataDir = desktopUserDataDir();
  // desktopUserDataDir's error is passed on without extra context.
  if (!dataDir) return fail(dataDir.error());
  return AppWindow{.browser = *browser, .dataDir = *dataDir};
}

Result<> openAppWindow(const AppWindow& window, const std::string& url) {
  std::vector<std::string> argv{window.browser};
  // The screen is measured at each launch, not when the window was found.
  for (auto& a : desktopBrowserArgs(url, window.dataDir, detectScreenSize())) {
    argv.push_back(std::move(a));
  }
  if (auto r = proc::startDetached(window.browser, argv); !r) {
    return fail(r.error().wrap("launch " + files::baseName(window.browser)));
  }
  return {};
}

}  // namespace orvane::desktop
