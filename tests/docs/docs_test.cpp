// The README and the pages of docs/ as a reader follows them: every relative
// link leads to a file that exists (and a link to a heading, to a heading of
// that page), and every script that they show as scripts/NAME.sh exists.
#include "workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::Workspace;

namespace {

// The lines of text, each line of a fenced code block (fences included)
// left empty: what stands there is shown, not linked or headed.
std::vector<std::string> lines_outside_fences(const std::string &text) {
  std::vector<std::string> lines;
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
      lines.emplace_back();
    } else if (fenced) {
      fenced = rest.rfind(fence, 0) != 0;
      lines.emplace_back();
    } else {
      lines.push_back(line);
    }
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

struct Findings {
  std::vector<std::string> problems;
  int links = 0;       // relative links followed
  int scriptCalls = 0; // scripts/NAME.sh looked up
};

// Checks one Markdown file, named by its path below root.
void check_page(const fs::path &root, const std::string &page, Findings &findings) {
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
  for (const auto &page : pages) {
    check_page(root, page, findings);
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
}
