// The bash completion (completion/chromav.bash), driven as bash-completion drives it: the words
// of a command line in COMP_WORDS, the function called, COMPREPLY read back. Its options are
// checked against the help text and its extensions against the format table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/formattable.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::TempDir;

const char* const kBashCompletion = "/usr/share/bash-completion/bash_completion";

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// What the completion offers for `words` (the last one is the word being completed), in `dir`.
std::vector<std::string> complete(const std::vector<std::string>& words, const std::string& dir) {
  std::string line, args;
  for (const auto& w : words) {
    line += (line.empty() ? "" : " ") + w;
    args += " " + quote(w);
  }
  const std::string script =
      ". " + quote(kBashCompletion) + "; . " + quote(testsupport::sourceDir() + "/completion/chromav.bash") +
      "; COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=" + quote(line) +
      "; COMP_POINT=${#COMP_LINE}; COMPREPLY=(); "
      "_chromav chromav \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"; "
      "printf '%s\\n' \"${COMPREPLY[@]}\"";
  const auto r = testsupport::runShell("bash --norc --noprofile -c " + quote(script) + " bash" + args, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The option of an entry: the entry up to the description beside it.
std::string optionOf(const std::string& entry) { return entry.substr(0, entry.find(' ')); }

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    if (::stat(kBashCompletion, &st) != 0) {
      if (testsupport::inCi()) FAIL() << "bash-completion missing in CI";
      GTEST_SKIP() << "bash-completion missing";
    }
  }
};

// Every option of the help text, the resolutions of -v written out, and nothing else; each
// with its line of description while there is a choice.
TEST_F(Completion, OffersEveryOptionOfTheHelpTextWithADescription) {
  TempDir dir;
  const auto help = testsupport::runChromav({"-h"}, dir.path());
  ASSERT_EQ(help.status, 0);
  std::set<std::string> expected;
  const std::regex optionLine(R"(^\s+-([^\s:\[]+)(\[[^\]]*\])?:)");
  std::istringstream in(help.out + help.err);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, optionLine)) continue;
    const std::string option = "-" + m[1].str();
    if (option == "-v" && m[2].matched) {
      for (const char* res : {"640", "1024", "1280"}) expected.insert("-v" + std::string(res));
    } else {
      expected.insert(option);
    }
  }
  ASSERT_GE(expected.size(), 20u) << "the help text was not read: " << help.out << help.err;
  std::set<std::string> offered;
  const std::regex described(R"(^(\S+) {2,}\S.*$)");
  for (const auto& entry : complete({"chromav", "-"}, dir.path())) {
    offered.insert(optionOf(entry));
    EXPECT_TRUE(std::regex_match(entry, described)) << "no description beside " << entry;
  }
  EXPECT_EQ(offered, expected);
}

// Once one option is left it is offered bare, so that bash inserts it; the values of -j, -t and
// -v follow their letters.
TEST_F(Completion, OffersTheValuesAttachedToTheirLetters) {
  TempDir dir;
  std::vector<std::string> quality = {"-j"};
  for (int q = 1; q <= 99; ++q) quality.push_back("-j" + std::to_string(q));
  const struct {
    const char* word;
    std::vector<std::string> options;  // offered, descriptions aside
    bool bare;                         // a single entry without description
  } cases[] = {
      {"-2", {"-24"}, true},
      {"-v6", {"-v640"}, true},
      {"-v1", {"-v1024", "-v1280"}, false},
      {"-v", {"-v", "-v1024", "-v1280", "-v640"}, false},
      {"-t", {"-t", "-t0", "-t1"}, false},
      {"-t1", {"-t1"}, true},
      {"-j", quality, false},
      {"-j9", {"-j9", "-j90", "-j91", "-j92", "-j93", "-j94", "-j95", "-j96", "-j97", "-j98", "-j99"}, false},
      {"-j55", {"-j55"}, true},
      {"-q", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto got = complete({"chromav", "-o", c.word}, dir.path());
    std::vector<std::string> options;
    for (const auto& entry : got) options.push_back(optionOf(entry));
    EXPECT_EQ(sorted(options), sorted(c.options));
    if (c.bare) {
      EXPECT_EQ(got, c.options);
    }
  }
}

// Every extension of every row is offered for the input, in either case; other files are not,
// folders are.
TEST_F(Completion, OffersInputsWithTheExtensionsChromavReads) {
  TempDir dir;
  std::vector<std::string> wanted = {"folder"};
  for (const FormatModule* m : formatModules()) {
    for (const char* ext : m->extensions) {
      if (ext == nullptr) continue;
      std::string upper = ext;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      for (const std::string& name : {"a" + std::string(ext), "B" + upper}) {
        testsupport::writeFile(dir.file(name), {});
        wanted.push_back(name);
      }
    }
  }
  for (const char* other : {"notes.txt", "picture.png", "gif", "raw.bak"}) testsupport::writeFile(dir.file(other), {});
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  EXPECT_EQ(complete({"chromav", ""}, dir.path()), sorted(wanted));
  // The number of -c is no name; the third name has nothing to complete.
  EXPECT_EQ(complete({"chromav", "-c", "16", "-d", ""}, dir.path()), sorted(wanted));
  EXPECT_EQ(complete({"chromav", "-c", ""}, dir.path()), std::vector<std::string>{});
  EXPECT_EQ(complete({"chromav", "-g", "in.tga", "out.gif", ""}, dir.path()), std::vector<std::string>{});
}

// The output: the default extension of the format chosen, of the one that wins when several
// are given (by the rows' precedence), and a number after -j or -t is not taken for a name.
TEST_F(Completion, OffersOutputsWithTheExtensionOfTheFormatChosen) {
  TempDir dir;
  std::vector<const FormatModule*> writers;
  for (const FormatModule* m : formatModules()) {
    if (m->optionLetter != 0) writers.push_back(m);
    testsupport::writeFile(dir.file(std::string("out") + m->extensions[0]), {});
  }
  testsupport::writeFile(dir.file("out.txt"), {});
  ASSERT_FALSE(writers.empty());
  auto offered = [&](const FormatModule& m) { return sorted({std::string("out") + m.extensions[0]}); };
  for (const FormatModule* m : writers) {
    const std::string letter = std::string("-") + m->optionLetter;
    SCOPED_TRACE(letter);
    EXPECT_EQ(complete({"chromav", letter, "in.tga", ""}, dir.path()), offered(*m));
    EXPECT_EQ(complete({"chromav", "-od" + std::string(1, m->optionLetter), "in.tga", ""}, dir.path()), offered(*m));
    if (m->writeOption != nullptr) {
      EXPECT_EQ(complete({"chromav", letter + "7", "in.tga", ""}, dir.path()), offered(*m));
      EXPECT_EQ(complete({"chromav", letter, "7", "in.tga", ""}, dir.path()), offered(*m));
    }
    for (const FormatModule* other : writers) {
      if (other == m || (m->exclusive && other->exclusive)) continue;
      const FormatModule& wins = m->precedence > other->precedence ? *m : *other;
      EXPECT_EQ(complete({"chromav", letter, std::string("-") + other->optionLetter, "in.tga", ""}, dir.path()), offered(wins))
          << "with -" << other->optionLetter;
    }
  }
  // No format yet: any extension a format writes.
  std::vector<std::string> any;
  for (const FormatModule* m : writers) any.push_back(std::string("out") + m->extensions[0]);
  EXPECT_EQ(complete({"chromav", "-x", "in.tga", ""}, dir.path()), sorted(any));
}

}  // namespace
