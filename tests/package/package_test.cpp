// The Debian package as a user gets it: its control fields and file list,
// then the program, manual pages and completion scripts unpacked from it into
// a private root and used the way man, bash-completion, zsh and fish use them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "base/settings.h"
#include "base/strings.h"
#include "support/test_support.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

std::string trimmed(const std::string& s) { return std::string(trimSpace(s)); }

// Runs of white space as one space: rendered pages wrap lines anywhere.
std::string collapsed(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (isSpace(c)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return trimmed(out);
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The commands and one-line helps an `orvane help` page lists.
std::map<std::string, std::string> listedCommands(const std::string& help) {
  std::map<std::string, std::string> out;
  bool inList = false;
  for (const auto& line : lines(help)) {
    if (line == "Available Commands:") {
      inList = true;
    } else if (inList && line.rfind("  ", 0) == 0) {
      auto text = trimmed(line);
      auto gap = text.find("  ");
      out[text.substr(0, text.find(' '))] = trimmed(text.substr(gap));
    } else {
      inList = false;
    }
  }
  return out;
}

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> debs;
    for (const auto& entry : fs::directory_iterator(PACKAGE_DIR)) {
      if (entry.path().extension() == ".deb") debs.push_back(entry.path().string());
    }
    ASSERT_EQ(debs.size(), 1u) << "expected the one package the package_build test makes";
    deb_ = debs[0];
    home_ = std::make_unique<TempDir>();
    root_ = std::make_unique<TempDir>();
    sh("dpkg-deb -x '" + deb_ + "' '" + root_->path() + "'");
    pages_ = std::make_unique<TempDir>();
    sh(std::string("'") + ORVANE_BIN + "' man-pages '" + pages_->path() + "'");
  }
  static void TearDownTestSuite() {
    root_.reset();
    home_.reset();
    pages_.reset();
  }

  // Runs `script` with the unpacked package first on PATH and a private home.
  static testing::Run inRoot(const std::string& script, bool check = true) {
    const std::string& home = home_->path();
    return sh("export HOME='" + home + "' ORVANE_HOME='" + home + "' XDG_CONFIG_HOME='" + home +
                  "/.config' XDG_DATA_HOME='" + home + "/.local/share' PATH='" + root_->path() +
                  "/usr/bin':\"$PATH\"; " + script,
              root_->path(), check);
  }

  static std::string field(const std::string& name) {
    return trimmed(sh("dpkg-deb -f '" + deb_ + "' " + name).out);
  }

  static inline std::string deb_;
  static inline std::unique_ptr<TempDir> home_;
  static inline std::unique_ptr<TempDir> root_;   // the unpacked package
  static inline std::unique_ptr<TempDir> pages_;  // the pages of the program under test
};

TEST_F(Package, ControlFields) {
  const std::string arch = trimmed(sh("dpkg --print-architecture").out);
  EXPECT_EQ(fs::path(deb_).filename().string(),
            std::string("orvane_") + settings::kVersion + "_" + arch + ".deb");
  EXPECT_NE(sh("dpkg-deb -I '" + deb_ + "'").out.find(" Package: orvane\n"), std::string::npos);
  EXPECT_EQ(field("Package"), "orvane");
  EXPECT_EQ(field("Version"), settings::kVersion);
  EXPECT_EQ(field("Architecture"), arch);
  EXPECT_EQ(field("Section"), "devel");
  EXPECT_EQ(field("Recommends"), "tmux");
  EXPECT_TRUE(std::regex_match(field("Maintainer"), std::regex(".+ <[^ ]+@[^ ]+>")))
      << field("Maintainer");
  EXPECT_FALSE(lines(field("Description")).empty());

  std::set<std::string> depends;
  for (const auto& dep : split(field("Depends"), ',')) {
    auto name = trimmed(dep);
    depends.insert(name.substr(0, name.find(' ')));
  }
  EXPECT_TRUE(depends.contains("git")) << field("Depends");
  // Found by dpkg-shlibdeps in the binary; a sanitizer or shared-libstdc++
  // build would bring more.
  EXPECT_TRUE(depends.contains("libc6")) << field("Depends");
  for (const auto& dep : depends) {
    EXPECT_EQ(dep.find("san"), std::string::npos) << dep;
    EXPECT_NE(dep, "libstdc++6");
  }
}

TEST_F(Package, HoldsTheProgramCompletionsAndEveryManualPage) {
  std::map<std::string, std::string> expected{
      {"./usr/bin/orvane", "-rwxr-xr-x"},
      {"./usr/share/bash-completion/completions/orvane", "-rw-r--r--"},
      {"./usr/share/zsh/vendor-completions/_orvane", "-rw-r--r--"},
      {"./usr/share/fish/vendor_completions.d/orvane.fish", "-rw-r--r--"},
  };
  for (const auto& page : fs::directory_iterator(pages_->path())) {
    expected["./usr/share/man/man1/" + page.path().filename().string() + ".gz"] = "-rw-r--r--";
  }
  ASSERT_GT(expected.size(), 20u);

  std::map<std::string, std::string> files;
  for (const auto& line : lines(sh("dpkg-deb -c '" + deb_ + "'").out)) {
    std::istringstream in(line);
    std::string mode, owner, size, day, time, path;
    in >> mode >> owner >> size >> day >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    EXPECT_TRUE(path.rfind("./usr/", 0) == 0 || path == "./") << line;
    if (mode[0] != 'd') files[path] = mode;
  }
  EXPECT_EQ(files, expected);
}

TEST_F(Package, InstalledProgramRuns) {
  auto version = inRoot("orvane version");
  EXPECT_EQ(version.out, std::string(settings::kVersion) + "\n");
  EXPECT_EQ(inRoot("command -v orvane").out, root_->path() + "/usr/bin/orvane\n");
  auto help = inRoot("orvane help");
  EXPECT_EQ(help.out, sh(std::string("'") + ORVANE_BIN + "' help").out);
  EXPECT_TRUE(listedCommands(help.out).contains("dispatch"));
  // Stripped, as a package ships it.
  EXPECT_EQ(sh("readelf -S usr/bin/orvane", root_->path()).out.find(".symtab"), std::string::npos);
}

TEST_F(Package, ManualPagesShowEveryCommand) {
  const std::string man1 = root_->path() + "/usr/share/man/man1";
  // Exactly the pages the program writes from its command table.
  for (const auto& page : fs::directory_iterator(pages_->path())) {
    const std::string name = page.path().filename().string();
    EXPECT_EQ(sh("gzip -dc '" + man1 + "/" + name + ".gz'").out, slurp(page.path().string()))
        << name;
    // man-db's own reader of the NAME line, as mandb indexes it for whatis.
    auto whatis = sh("lexgrog '" + man1 + "/" + name + ".gz'");
    EXPECT_NE(whatis.out.find(": \"" + name.substr(0, name.size() - 2) + " - "), std::string::npos)
        << whatis.out;
  }

  auto render = [&](const std::string& page) {
    return collapsed(sh("LC_ALL=C.UTF-8 MANWIDTH=80 man ./" + page + " | col -b", man1).out);
  };
  const std::string rendered = render("orvane.1.gz");
  auto top = listedCommands(inRoot("orvane help").out);
  ASSERT_GT(top.size(), 15u);
  for (const auto& [name, help] : top) {
    EXPECT_NE(rendered.find("orvane " + name), std::string::npos) << name;
    EXPECT_NE(rendered.find(collapsed(help)), std::string::npos) << name << ": " << help;
    for (const auto& [sub, subHelp] : listedCommands(inRoot("orvane help " + name).out)) {
      EXPECT_NE(rendered.find("orvane " + name + " " + sub), std::string::npos) << sub;
      EXPECT_NE(rendered.find(collapsed(subHelp)), std::string::npos) << subHelp;
    }
  }
  // Flags and their help as `orvane help` words them, dashes intact.
  for (const std::string& text :
       {std::string("--orchestrator string orchestrator pane as `kind:handle` (e.g. "
                    "cmux:workspace:7, tmux:main)"),
        std::string("--lines int number of trailing lines to show (default 50)"),
        std::string("-f, --force overwrite existing skill files")}) {
    EXPECT_NE(rendered.find(text), std::string::npos) << text;
  }
  const std::string dispatch = render("orvane-dispatch.1.gz");
  EXPECT_NE(dispatch.find("orvane dispatch <taskID> <agentID> [flags]"), std::string::npos)
      << dispatch;
}

TEST_F(Package, CompletionsLoadFromTheInstalledFiles) {
  const std::string share = root_->path() + "/usr/share";
  struct Case {
    std::string line;  // what was typed before Tab
    std::string words;
  };
  for (const auto& c :
       std::vector<Case>{{"orvane dis", "discard dispatch"}, {"orvane path t", "tasks"}}) {
    // bash-completion's own loader finds the file by the command's name.
    auto bash =
        inRoot("XDG_DATA_DIRS='" + share +
               "' bash --norc --noprofile -c '"
               "source /usr/share/bash-completion/bash_completion; "
               "COMP_LINE=\"" +
               c.line +
               "\"; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<<\"$COMP_LINE\"; "
               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
               "_completion_loader orvane; spec=$(complete -p orvane) || exit 3; "
               "fn=${spec##*-F }; fn=${fn%% *}; "
               "\"$fn\" orvane \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"; "
               "echo \"${COMPREPLY[*]}\"'");
    EXPECT_EQ(bash.out, c.words + "\n") << c.line << "\n" << bash.err;

    // zsh autoloads the function from fpath and runs the file as its body;
    // the stand-in compadd filters by the typed prefix as zsh would.
    auto zsh = inRoot(
        "zsh -f -c '"
        "fpath=(" +
        share +
        "/zsh/vendor-completions $fpath); autoload -Uz _orvane; "
        "words=(" +
        c.line +
        "); CURRENT=${#words}; PREFIX=${words[CURRENT]}; "
        "compadd() { shift; for w in \"$@\"; do [[ $w == ${PREFIX}* ]] && print -rn -- \"$w \"; "
        "done; }; "
        "_orvane; print'");
    EXPECT_EQ(zsh.out, c.words + " \n") << c.line << "\n" << zsh.err;

    // fish loads a command's completions from its completion path once the
    // command is on PATH (the unpacked one is).
    auto fish = inRoot("fish -c 'set -p fish_complete_path " + share +
                       "/fish/vendor_completions.d; complete -C \"" + c.line + "\"' | cut -f1");
    std::string words;
    for (const auto& w : lines(fish.out)) words += (words.empty() ? "" : " ") + w;
    EXPECT_EQ(words, c.words) << c.line << "\n" << fish.err;
  }
}

}  // namespace
}  // namespace orvane::testing
