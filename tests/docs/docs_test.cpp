// The README and the pages of docs/ as a reader follows them: every relative
// link leads to a file that exists (and a link to a heading, to a heading of
// that page), every script that they show as scripts/NAME.sh exists, a
// script shown with arguments is shown as its usage line allows, and every
// CMake setting shown as -DNAME= is one that the build declares. The
// harness's man page explains every status of the key store.
#include "workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::Workspace;

namespace {

// The lines of text, and whether each is a fence of a fenced code block or
// a line inside one.
struct Line {
  std::string text;
  bool fence = false;
  bool fenced = false;
};

std::vector<Line> page_lines(const std::string &text) {
  std::vector<Line> lines;
  bool fenced = false;
  std::string fence;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    const std::size_t indent = line.find_first_not_of(' ');
    const std::string rest = indent == std::string::npos || indent > 3 ? "" : line.substr(indent);
    if (!fenced && (rest.rfind("```", 0) == 0 || rest.rfind("~~~", 0) == 0)) {
      fenced = true;
      fence = rest.substr(0, 3);
      lines.push_back({line, true, false});
    } else if (fenced) {
      fenced = rest.rfind(fence, 0) != 0;
      lines.push_back({line, !fenced, fenced});
    } else {
      lines.push_back({line, false, false});
    }
  }
  return lines;
}

// The lines of text, each line of a fenced code block (fences included)
// left empty: what stands there is shown, not linked or headed.
std::vector<std::string> lines_outside_fences(const std::string &text) {
  std::vector<std::string> lines;
  for (const auto &line : page_lines(text)) {
    lines.push_back(line.fence || line.fenced ? "" : line.text);
  }
  return lines;
}

// The prose of text: outside fenced code blocks, with code spans (a run of
// backticks up to the next run of the same length) left out.
std::string prose(const std::string &text) {
  std::string out;
  for (const auto &line : lines_outside_fences(text)) {
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] != '`') {
        out += line[i++];
        continue;
      }
      std::size_t run = line.find_first_not_of('`', i);
      run = (run == std::string::npos ? line.size() : run) - i;
      const std::string ticks(run, '`');
      const std::size_t close = line.find(ticks, i + run);
      if (close == std::string::npos) {
        out += ticks;
        i += run;
      } else {
        i = close + run;
      }
    }
    out += '\n';
  }
  return out;
}

// The anchors of text's headings: lower case, every character but letters,
// digits, blanks, hyphens and underscores dropped (a code span's text stays),
// blanks made hyphens; a repeated one gets -1, -2 and so on.
std::set<std::string> heading_anchors(const std::string &text) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  const std::regex heading(R"(^ {0,3}#{1,6}[ \t]+(.*?)[ \t#]*$)");
  std::smatch m;
  for (const auto &line : lines_outside_fences(text)) {
    if (!std::regex_match(line, m, heading)) {
      continue;
    }
    std::string anchor;
    for (const unsigned char c : m[1].str()) {
      if (std::isalnum(c) != 0) {
        anchor += static_cast<char>(std::tolower(c));
      } else if (c == ' ') {
        anchor += '-';
      } else if (c == '-' || c == '_') {
        anchor += static_cast<char>(c);
      }
    }
    const int n = seen[anchor]++;
    anchors.insert(n == 0 ? anchor : anchor + "-" + std::to_string(n));
  }
  return anchors;
}


// A script's arguments as its usage line gives them ("[--trace] BUILD_DIR
// [PROCESSES [AT_ONCE]]"), or as a page shows them: words and optional
// groups, either followed by "..." when it may repeat. A word that starts
// with a capital letter is a placeholder, any other a literal ("--arch",
// "start|stop" for one of them).
struct Item {
  std::string word; // empty for a group
  std::vector<Item> group;
  bool repeat = false;
};
using Items = std::vector<Item>;

// The items of text; false when its brackets do not pair.
bool parse_items(const std::string &text, Items &items) {
  std::vector<Items> open(1);
  std::string word;
  const auto end_word = [&] {
    if (!word.empty()) {
      Item item;
      item.repeat = word.size() > 3 && word.compare(word.size() - 3, 3, "...") == 0;
      item.word = item.repeat ? word.substr(0, word.size() - 3) : word;
      open.back().push_back(item);
      word.clear();
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[') {
      end_word();
      open.emplace_back();
    } else if (c == ']') {
      end_word();
      if (open.size() < 2) {
        return false;
      }
      Item group;
      group.group = open.back();
      open.pop_back();
      if (text.compare(i + 1, 3, "...") == 0) {
        group.repeat = true;
        i += 3;
      }
      open.back().push_back(group);
    } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      end_word();
    } else {
      word += c;
    }
  }
  end_word();
  items = open.front();
  return open.size() == 1;
}

bool is_placeholder(const std::string &word) {
  return !word.empty() && std::isupper(static_cast<unsigned char>(word[0])) != 0;
}

// Whether a word shown fits a word of the usage line: the same word; one of
// the literal's alternatives; or, for a placeholder, a value (an option such
// as -DNAME=VALUE only where the placeholder names an option).
bool word_fits(const Item &usage, const Item &shown) {
  if (shown.word == usage.word) {
    return usage.repeat || !shown.repeat;
  }
  if (shown.repeat) {
    return false;
  }
  if (!is_placeholder(usage.word)) {
    std::size_t start = 0;
    for (std::size_t bar; (bar = usage.word.find('|', start)) != std::string::npos; start = bar + 1) {
      if (usage.word.compare(start, bar - start, shown.word) == 0) {
        return true;
      }
    }
    return start > 0 && usage.word.compare(start, std::string::npos, shown.word) == 0;
  }
  if (is_placeholder(shown.word)) {
    return false;
  }
  return shown.word[0] != '-' || usage.word.find("OPTION") != std::string::npos;
}

// Whether usage[i..] fits shown from j on, then done(the index after them).
// An optional group is left out, shown as a group that fits it, or shown in
// place (once, or more often when it repeats).
bool fits(const Items &usage, std::size_t i, const Items &shown, std::size_t j,
          const std::function<bool(std::size_t)> &done) {
  if (i == usage.size()) {
    return done(j);
  }
  const Item &item = usage[i];
  const auto rest = [&](std::size_t next) { return fits(usage, i + 1, shown, next, done); };
  if (!item.word.empty()) {
    std::function<bool(std::size_t)> from = [&](std::size_t at) {
      return at < shown.size() && !shown[at].word.empty() && word_fits(item, shown[at]) &&
             (rest(at + 1) || (item.repeat && from(at + 1)));
    };
    return from(j);
  }
  if (rest(j)) {
    return true;
  }
  if (j < shown.size() && shown[j].word.empty() && (item.repeat || !shown[j].repeat) &&
      fits(item.group, 0, shown[j].group, 0, [&](std::size_t end) { return end == shown[j].group.size(); }) &&
      rest(j + 1)) {
    return true;
  }
  std::function<bool(std::size_t)> inPlace = [&](std::size_t at) {
    return fits(item.group, 0, shown, at, [&](std::size_t end) {
      return end > at && (rest(end) || (item.repeat && inPlace(end)));
    });
  };
  return inPlace(j);
}

// The usage lines of a script: "#   NAME.sh ARGUMENTS   comment" in its
// first comment block, and "usage: $0 ARGUMENTS" in its body.
std::vector<std::string> usage_lines(const std::string &scriptText, const std::string &name) {
  std::vector<std::string> found;
  std::string dotted;
  for (const char c : name) {
    dotted += c == '.' ? std::string("\\.") : std::string(1, c);
  }
  const std::regex header("^#[ \t]+" + dotted + "(?:[ \t]+(.*?))?(?:[ \t]{3,}.*)?$");
  std::size_t start = scriptText.find('\n') + 1; // after #!/bin/sh
  for (std::size_t end; start != 0 && start < scriptText.size() && scriptText[start] == '#'; start = end + 1) {
    end = scriptText.find('\n', start);
    const std::string line = scriptText.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      found.push_back(m[1].str());
    }
    if (end == std::string::npos) {
      break;
    }
  }
  const std::regex message(R"re(usage: \$0 ?([^"]*)")re");
  for (std::sregex_iterator it(scriptText.begin(), scriptText.end(), message), end; it != end; ++it) {
    if (std::find(found.begin(), found.end(), (*it)[1].str()) == found.end()) {
      found.push_back((*it)[1].str());
    }
  }
  return found;
}

// A piece of code that a page shows: a line of a code block or a code span.
// A code span in the first cell of a table row names a script to run as it
// stands, also without arguments.
struct Code {
  std::string text;
  bool firstCell = false;
};

std::string unescape_bars(std::string text) {
  for (std::size_t at; (at = text.find("\\|")) != std::string::npos;) {
    text.erase(at, 1);
  }
  return text;
}

std::vector<Code> code_of(const std::string &text) {
  std::vector<Code> code;
  bool inBlock = false; // the line before was blank or of an indented code block
  bool afterBlank = true;
  for (const auto &pageLine : page_lines(text)) {
    const std::string &line = pageLine.text;
    if (pageLine.fence || pageLine.fenced) {
      if (pageLine.fenced) {
        code.push_back({line});
      }
      inBlock = false;
      afterBlank = true;
      continue;
    }
    const std::size_t indent = line.find_first_not_of(' ');
    const bool blank = indent == std::string::npos;
    inBlock = !blank && indent >= 4 && (afterBlank || inBlock);
    afterBlank = blank;
    if (inBlock) {
      code.push_back({line});
      continue;
    }
    const bool tableRow = !blank && line[indent] == '|';
    std::size_t firstCellEnd = std::string::npos;
    if (tableRow) {
      for (std::size_t i = indent + 1; i < line.size(); ++i) {
        if (line[i] == '\\') {
          ++i;
        } else if (line[i] == '|') {
          firstCellEnd = i;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] != '`') {
        ++i;
        continue;
      }
      std::size_t run = line.find_first_not_of('`', i);
      run = (run == std::string::npos ? line.size() : run) - i;
      const std::size_t close = line.find(std::string(run, '`'), i + run);
      if (close == std::string::npos) {
        break;
      }
      const std::string span = line.substr(i + run, close - i - run);
      code.push_back({tableRow ? unescape_bars(span) : span, tableRow && close < firstCellEnd});
      i = close + run;
    }
  }
  return code;
}

// The arguments shown after a script in a piece of code: up to the end of
// the command (a list or pipe operator, a redirection, a comment, the end of
// a command substitution or of quoted text).
std::string shown_arguments(const std::string &code, std::size_t from) {
  std::string args = code.substr(from);
  std::size_t stop = args.find_first_of(";<>)\"`");
  for (const char *op : {" #", " |", " &"}) {
    stop = std::min(stop, args.find(op));
  }
  args = args.substr(0, stop);
  const std::size_t first = args.find_first_not_of(" \t");
  const std::size_t last = args.find_last_not_of(" \t");
  return first == std::string::npos ? "" : args.substr(first, last + 1 - first);
}

// The CMake settings that the build declares: option(NAME ...) and
// set(NAME ... CACHE ...) in its CMake files (build trees left out).
std::set<std::string> cmake_settings(const fs::path &root) {
  std::set<std::string> names;
  const std::regex declared(R"(\b(?:option\(\s*([A-Za-z0-9_]+)|set\(\s*([A-Za-z0-9_]+)[^)]*\bCACHE\b))");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name.rfind("build", 0) == 0 || name[0] == '.')) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || (name != "CMakeLists.txt" && it->path().extension() != ".cmake")) {
      continue;
    }
    const std::string text = testsupport::read_file(it->path().string());
    for (std::sregex_iterator m(text.begin(), text.end(), declared), end; m != end; ++m) {
      names.insert((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
    }
  }
  return names;
}

struct Findings {
  std::vector<std::string> problems;
  int links = 0;          // relative links followed
  int scriptCalls = 0;    // scripts/NAME.sh looked up
  int usagesChecked = 0;  // scripts shown with arguments, or in a table, checked against their usage
  int settingsChecked = 0; // -DNAME= looked up among the build's settings
};

// Checks one Markdown file, named by its path below root, against the CMake
// settings of the build.
void check_page(const fs::path &root, const std::string &page, const std::set<std::string> &settings,
                Findings &findings) {
  const std::string text = testsupport::read_file((root / page).string());
  const fs::path folder = (root / page).parent_path();

  std::vector<std::string> targets;
  const std::string linked = prose(text);
  const std::regex inline_link(R"(!?\[[^\]]*\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\))");
  for (std::sregex_iterator it(linked.begin(), linked.end(), inline_link), end; it != end; ++it) {
    targets.push_back((*it)[1].str());
  }
  const std::regex definition(R"((?:^|\n) {0,3}\[[^\]]+\]:[ \t]*<?([^\s>]+)>?)");
  for (std::sregex_iterator it(linked.begin(), linked.end(), definition), end; it != end; ++it) {
    targets.push_back((*it)[1].str());
  }
  const std::regex scheme(R"(^[A-Za-z][A-Za-z0-9+.-]*:)");
  for (const auto &target : targets) {
    if (std::regex_search(target, scheme)) {
      continue; // another site, mail: not ours to check
    }
    ++findings.links;
    const std::size_t hash = target.find('#');
    const std::string path = target.substr(0, hash);
    const std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
    const fs::path file = path.empty() ? root / page : folder / path;
    if (!fs::exists(file)) {
      findings.problems.push_back(page + ": link " + target + ": no such file");
      continue;
    }
    if (!anchor.empty() && file.extension() == ".md" &&
        heading_anchors(testsupport::read_file(file.string())).count(anchor) == 0) {
      findings.problems.push_back(page + ": link " + target + ": no such heading");
    }
  }

  // Script calls count wherever they stand, in code too: that is where
  // commands are shown.
  const std::regex script_call(R"((?:^|[^A-Za-z0-9_./-])(scripts/[A-Za-z0-9_.-]+\.sh))");
  for (std::sregex_iterator it(text.begin(), text.end(), script_call), end; it != end; ++it) {
    ++findings.scriptCalls;
    const std::string script = (*it)[1].str();
    if (!fs::is_regular_file(root / script)) {
      findings.problems.push_back(page + ": " + script + ": no such script");
    }
  }

  // In code, a script shown with arguments, or in the first cell of a table
  // (as it is run), is shown as its usage line allows; a -DNAME= setting is
  // one that the build declares (CMAKE_ ones are CMake's own).
  const std::regex setting(R"(-D([A-Z][A-Z0-9_]*)=)");
  for (const auto &piece : code_of(text)) {
    for (std::sregex_iterator it(piece.text.begin(), piece.text.end(), script_call), end; it != end; ++it) {
      const std::string script = (*it)[1].str();
      const std::string args = shown_arguments(piece.text, static_cast<std::size_t>(it->position(1) + it->length(1)));
      if ((args.empty() && !piece.firstCell) || !fs::is_regular_file(root / script)) {
        continue;
      }
      ++findings.usagesChecked;
      const std::string shown = script + (args.empty() ? "" : " " + args);
      const auto usages = usage_lines(testsupport::read_file((root / script).string()), script.substr(8));
      Items shownItems;
      if (!parse_items(args, shownItems)) {
        findings.problems.push_back(page + ": " + shown + ": brackets that do not pair");
        continue;
      }
      bool fitting = false;
      for (const auto &usage : usages) {
        Items usageItems;
        fitting = fitting || (parse_items(usage, usageItems) &&
                              fits(usageItems, 0, shownItems, 0, [&](std::size_t end) { return end == shownItems.size(); }));
      }
      if (usages.empty()) {
        findings.problems.push_back(page + ": " + shown + ": the script has no usage line");
      } else if (!fitting) {
        std::string all;
        for (const auto &usage : usages) {
          all += (all.empty() ? "" : " | ") + usage;
        }
        findings.problems.push_back(page + ": " + shown + ": not as its usage says: " + all);
      }
    }
    for (std::sregex_iterator it(piece.text.begin(), piece.text.end(), setting), end; it != end; ++it) {
      const std::string name = (*it)[1].str();
      if (name.rfind("CMAKE_", 0) == 0) {
        continue;
      }
      ++findings.settingsChecked;
      if (settings.count(name) == 0) {
        findings.problems.push_back(page + ": -D" + name + ": no such CMake setting");
      }
    }
  }
}

// The README and every page of docs/.
Findings check_tree(const fs::path &root) {
  Findings findings;
  std::vector<std::string> pages = {"README.md"};
  if (fs::is_directory(root / "docs")) {
    for (const auto &entry : fs::directory_iterator(root / "docs")) {
      if (entry.path().extension() == ".md") {
        pages.push_back("docs/" + entry.path().filename().string());
      }
    }
  }
  std::sort(pages.begin() + 1, pages.end());
  const std::set<std::string> settings = cmake_settings(root);
  for (const auto &page : pages) {
    check_page(root, page, settings, findings);
  }
  return findings;
}

void write(const fs::path &path, const std::string &content) {
  fs::create_directories(path.parent_path());
  testsupport::write_file(path.string(), content);
}

} // namespace

TEST(Docs, CheckFindsEveryBrokenLinkAndScriptCallAndNothingElse) {
  const std::string fence = "```";
  const struct {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files; // README.md and its neighbours
    std::vector<std::string> expected;
  } cases[] = {
      {"a link to a file that exists", {{"README.md", "See [the lock](docs/lock.md).\n"}, {"docs/lock.md", "# Lock\n"}}, {}},
      {"a link to a file that does not", {{"README.md", "See [the lock](docs/lock.md).\n"}},
       {"README.md: link docs/lock.md: no such file"}},
      {"a page's link counts from its own folder",
       {{"README.md", ""}, {"docs/a.md", "[up](../man/x.1.in) and [here](man/x.1.in)\n"}, {"man/x.1.in", ""}},
       {"docs/a.md: link man/x.1.in: no such file"}},
      {"a link to a heading of another page",
       {{"README.md", "[a](docs/a.md#on-a-tpm-20) [b](docs/a.md#retries-1) [c](docs/a.md#off-a-tpm)\n"},
        {"docs/a.md", "# Key store\n## On a `TPM` 2.0\n### Retries\n### Retries\n"}},
       {"README.md: link docs/a.md#off-a-tpm: no such heading"}},
      {"a link to a heading of the same page",
       {{"README.md", "# Top\n## Scripts and times\n[s](#scripts-and-times) [t](#times)\n"}},
       {"README.md: link #times: no such heading"}},
      {"a heading inside a code block is none",
       {{"README.md", fence + "\n# Shown\n" + fence + "\n[s](#shown)\n"}},
       {"README.md: link #shown: no such heading"}},
      {"an image and a link definition",
       {{"README.md", "![run](docs/run.png)\n\n[lock]: docs/lock.md\n"}},
       {"README.md: link docs/run.png: no such file", "README.md: link docs/lock.md: no such file"}},
      {"a link shown in code is none",
       {{"README.md", "`[a](gone.md)` and ``[b](gone.md)``\n" + fence + "md\n[c](gone.md)\n" + fence + "\n"}},
       {}},
      {"links to other sites are not followed",
       {{"README.md", "[x](https://example.invalid/a.md) [m](mailto:someone@example.invalid)\n"}}, {}},
      {"script calls in prose and in code",
       {{"README.md", "Run `scripts/demo.sh`, then\n\n    scripts/test-arm128.sh\n"}, {"scripts/demo.sh", ""}},
       {"README.md: scripts/test-arm128.sh: no such script"}},
      {"script calls in a page of docs/",
       {{"README.md", ""}, {"docs/a.md", "(scripts/gone.sh) and /usr/share/x/scripts/y.sh\n"}},
       {"docs/a.md: scripts/gone.sh: no such script"}},
      {"a path that merely ends in scripts/NAME.sh is no script call",
       {{"README.md", "tests/scripts/scripts_test.sh and packaging-scripts/x.sh\n"}}, {}},
      {"a table row against the script's usage line",
       {{"README.md", "| script | what |\n|---|---|\n"
                      "| `scripts/p.sh STORE PIN SO_PIN` | old |\n"
                      "| `scripts/p.sh STORE PIN_FILE SO_PIN_FILE` | as it is |\n"
                      "| `scripts/p.sh [--label LABEL] STORE PIN_FILE SO_PIN_FILE` | whole |\n"
                      "| `scripts/p.sh [--label] STORE PIN_FILE SO_PIN_FILE` | half a group |\n"},
        {"scripts/p.sh", "#!/bin/sh\n# Makes a token.\n#\n#   p.sh [--label LABEL] STORE PIN_FILE SO_PIN_FILE\n"}},
       {"README.md: scripts/p.sh STORE PIN SO_PIN: not as its usage says: [--label LABEL] STORE PIN_FILE SO_PIN_FILE",
        "README.md: scripts/p.sh [--label] STORE PIN_FILE SO_PIN_FILE: not as its usage says: [--label LABEL] STORE "
        "PIN_FILE SO_PIN_FILE"}},
      {"a table row without arguments, and escaped bars",
       {{"README.md", "| `scripts/b.sh` | needs one |\n| `scripts/o.sh`, `scripts/f.sh start\\|stop DIR` | ok |\n"
                      "| `scripts/f.sh begin\\|end DIR` | no |\n"},
        {"scripts/b.sh", "#!/bin/sh\n#   b.sh BUILD_DIR   (required)\n"},
        {"scripts/o.sh", "#!/bin/sh\n#   o.sh [BUILD_DIR]   (default: build)\n"},
        {"scripts/f.sh", "#!/bin/sh\n# A fixture.\nset -eu\nusage() { echo \"usage: $0 start|stop DIR\" >&2; }\n"}},
       {"README.md: scripts/b.sh: not as its usage says: BUILD_DIR",
        "README.md: scripts/f.sh begin|end DIR: not as its usage says: start|stop DIR"}},
      {"commands shown with values, up to the end of the command",
       {{"README.md", "    scripts/t.sh build -DENABLE_X=ON && cd x\n    scripts/t.sh -DENABLE_X=ON\n\n"
                      "`eval \"$(scripts/f.sh start /tmp/f)\"`, `scripts/f.sh halt /tmp/f # not so`,\n"
                      "`scripts/t.sh --fast build`, `scripts/r.sh host arm64 armhf`, `scripts/r.sh x86`\n"
                      "and, mentioned, `scripts/t.sh`\n"},
        {"scripts/t.sh", "#!/bin/sh\n#   t.sh [BUILD_DIR [CMAKE_OPTION...]]   (default: build)\n"},
        {"scripts/f.sh", "#!/bin/sh\n#   f.sh start DIR   starts\n#   f.sh stop DIR    stops\n"},
        {"scripts/r.sh", "#!/bin/sh\n#   r.sh [ARCH...]\ncase $1 in *) echo \"usage: $0 [host|arm64|armhf]...\" ;; esac\n"},
        {"CMakeLists.txt", "option(ENABLE_X \"x\" OFF)\n"}},
       {"README.md: scripts/t.sh -DENABLE_X=ON: not as its usage says: [BUILD_DIR [CMAKE_OPTION...]]",
        "README.md: scripts/f.sh halt /tmp/f: not as its usage says: start DIR | stop DIR",
        "README.md: scripts/t.sh --fast build: not as its usage says: [BUILD_DIR [CMAKE_OPTION...]]"}},
      {"a script shown with arguments needs a usage line",
       {{"README.md", "`scripts/n.sh`, then `scripts/n.sh x`\n"}, {"scripts/n.sh", "#!/bin/sh\necho n.sh\n"}},
       {"README.md: scripts/n.sh x: the script has no usage line"}},
      {"CMake settings shown are those the build declares",
       {{"README.md", "| `-DENABLE_X=ON` | x |\n|`-DGONE=1`|\n\n    cmake -DCMAKE_BUILD_TYPE=Debug -DSTORE_DIR=/s -DNDEBUG\n"},
        {"docs/a.md", "`-DENABLE_Y=ON`, and in prose -DENABLE_Z=ON\n"},
        {"CMakeLists.txt", "option(ENABLE_X \"x\" OFF)\n"},
        {"cmake/Store.cmake", "set(STORE_DIR \"/var/lib/x\" CACHE PATH\n  \"where\")\n"},
        {"build/CMakeCache.txt", "ENABLE_Y:BOOL=ON\n"}, {"build/x/CMakeLists.txt", "option(ENABLE_Y \"y\" ON)\n"}},
       {"README.md: -DGONE: no such CMake setting", "docs/a.md: -DENABLE_Y: no such CMake setting"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const fs::path root = fs::path(ws.root()) / "tree";
    for (const auto &[path, content] : c.files) {
      write(root / path, content);
    }
    EXPECT_EQ(check_tree(root).problems, c.expected);
  }
}

TEST(Docs, ReadmeAndDocsLinksAndScriptCallsLeadSomewhere) {
  const Findings findings = check_tree(DOCS_SOURCE_DIR);
  EXPECT_EQ(findings.problems, std::vector<std::string>{});
  // The check looked at something: the README links to docs/ and shows
  // its scripts.
  EXPECT_GE(findings.links, 10);
  EXPECT_GE(findings.scriptCalls, 10);
  EXPECT_GE(findings.usagesChecked, 10);
  EXPECT_GE(findings.settingsChecked, 5);
}

// The installed harness page decodes each status of the stand-in key store
// ("returned 6" on a device without the source): one entry per status that
// harness/vaultcrypt.h names, and none besides.
TEST(Docs, HarnessManPageExplainsEveryKeyStoreStatus) {
  const std::string header = testsupport::read_file(DOCS_SOURCE_DIR "/harness/vaultcrypt.h");
  std::set<std::string> named;
  const std::regex status(R"(\bVAULTCRYPT_(?:OK|ERR_[A-Z_]+) = ([0-9]+),)");
  for (std::sregex_iterator it(header.begin(), header.end(), status), end; it != end; ++it) {
    named.insert((*it)[1].str());
  }
  const std::string page = testsupport::read_file(DOCS_SOURCE_DIR "/man/VaultCryptoProbe_Suite.1.in");
  const std::size_t start = page.find("\n.SH KEY-STORE STATUSES\n");
  ASSERT_NE(start, std::string::npos) << "no section KEY-STORE STATUSES";
  const std::string section = page.substr(start, page.find("\n.SH ", start + 1) - start);
  std::set<std::string> explained;
  const std::regex entry(R"(\n\.TP\n\.B ([0-9]+)\n)");
  for (std::sregex_iterator it(section.begin(), section.end(), entry), end; it != end; ++it) {
    explained.insert((*it)[1].str());
  }
  EXPECT_GE(named.size(), 7u) << "harness/vaultcrypt.h read wrongly";
  EXPECT_EQ(explained, named);
}
