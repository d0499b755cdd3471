// Standard input and output: the lone '-' as input and output, piped and named streams as
// inputs, seeking and streaming writers bound for a pipe, a reader of the output that goes away.
// Every run goes through a real pipe made by the shell, and its results are compared with the
// same conversion between files.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "driver/formattable.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::readFile;
using testsupport::runChromav;
using testsupport::runShell;
using testsupport::TempDir;

const std::string kBroken = "Standard output was closed before the end of the picture\n";

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

std::string binary() { return quoted(CHROMAV_BINARY); }

std::string words(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += " " + quoted(a);
  return line;
}

Bytes rawOf(uint16_t w, uint16_t h, uint32_t seed = 1) {
  return testsupport::makeRaw(w, h, testsupport::photoPixels(w, h, seed));
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Temporary names differ from run to run.
std::string withoutTemporaryNames(const std::string& err) {
  return std::regex_replace(err, std::regex("tmp[0-9]{5}"), "tmpNNNNN");
}

// Replaces every `from` in `s` by `to`.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

struct PipedRun {
  int status = -1;
  Bytes out;
  std::string err;
};

// chromav with `args` in `dir`: standard input from the pipe of `cat input` (or /dev/null when
// `input` is empty), standard output into a pipe read by `cat` (or into "piped.out" directly
// when `pipeOut` is off); status and messages through files, so the pipes stay pipes.
PipedRun runPiped(const TempDir& dir, const std::vector<std::string>& args, const std::string& input,
                  bool pipeOut = true, const std::string& environment = "") {
  std::string command = input.empty() ? "" : "cat " + quoted(input) + " | ";
  command += "{ " + environment + " " + binary() + words(args) + " 2>piped.err" +
             (input.empty() ? " </dev/null" : "") + (pipeOut ? "" : " >piped.out") +
             "; echo $? >piped.status; }";
  if (pipeOut) command += " | cat >piped.out";
  const auto shell = runShell(command, dir.path());
  EXPECT_EQ(shell.status, 0) << command << "\n" << shell.err;
  PipedRun r;
  const Bytes status = readFile(dir.file("piped.status"));
  r.status = status.empty() ? -1 : std::stoi(text(status));
  r.out = readFile(dir.file("piped.out"));
  r.err = text(readFile(dir.file("piped.err")));
  return r;
}

// Every format's option letter with a writer option where it has one, and a name for its file.
struct FormatCase {
  std::string option;
  std::string file;
};
std::vector<FormatCase> everyFormat() {
  std::vector<FormatCase> cases;
  for (const FormatModule* m : formatModules()) {
    if (m->writeHeader == nullptr) continue;
    cases.push_back({std::string("-") + m->optionLetter, std::string("src") + m->extensions[0]});
  }
  return cases;
}

class StandardStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeFile(dir.file("in.raw"), rawOf(97, 61));
    // A palette picture too, so that every writer also takes the path of a palette input.
    ASSERT_EQ(runChromav({"-g", "in.raw", "pal.gif"}, dir.path()).status, 0);
  }
  TempDir dir;
};

// Every writer's file written into a pipe is the file it writes to disk, and so are its
// messages, but for the names; from a pipe too, and with both at once.
TEST_F(StandardStreams, EveryOutputFormatThroughAPipeBothWays) {
  for (const std::string input : {"in.raw", "pal.gif"}) {
    for (const auto& format : everyFormat()) {
      SCOPED_TRACE(format.option + " from " + input);
      const auto file = runChromav({"-o", format.option, input, "file.out"}, dir.path());
      ASSERT_EQ(file.status, 0) << file.err;
      const Bytes want = readFile(dir.file("file.out"));
      const std::string wantErr = withoutTemporaryNames(file.err);
      const std::string inputShown = "file " + input + "\n";

      const auto toPipe = runPiped(dir, {format.option, input, "-"}, "");
      EXPECT_EQ(toPipe.status, 0) << toPipe.err;
      EXPECT_TRUE(toPipe.out == want) << "to a pipe: " << toPipe.out.size() << " bytes, want " << want.size();
      EXPECT_EQ(withoutTemporaryNames(toPipe.err), replaced(wantErr, "file.out", "standard output"));

      const auto both = runPiped(dir, {format.option, "-", "-"}, input);
      EXPECT_EQ(both.status, 0) << both.err;
      EXPECT_TRUE(both.out == want) << "pipe to pipe: " << both.out.size() << " bytes, want " << want.size();
      EXPECT_EQ(withoutTemporaryNames(both.err),
                replaced(replaced(wantErr, "file.out", "standard output"), inputShown, "file standard input\n"));
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"file.out", "in.raw", "pal.gif", "piped.err", "piped.out",
                                                      "piped.status"}))
          << "a temporary file or a misnamed output left behind";
    }
  }
}

// Every reader takes its file from a pipe (the TARGA footer, the PCX palette at the end, TIFF's
// directory: all found by seeking in the copy).
TEST_F(StandardStreams, EveryInputFormatFromAPipe) {
  for (const auto& format : everyFormat()) {
    SCOPED_TRACE(format.option);
    ASSERT_EQ(runChromav({"-o", format.option, "in.raw", format.file}, dir.path()).status, 0);
    const auto file = runChromav({"-o", "-r", format.file, "want.raw"}, dir.path());
    ASSERT_EQ(file.status, 0) << file.err;
    const auto piped = runPiped(dir, {"-o", "-r", "-", "got.raw"}, format.file, false);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(readFile(dir.file("got.raw")) == readFile(dir.file("want.raw")));
    EXPECT_EQ(piped.err, replaced(replaced(file.err, format.file, "standard input"), "want.raw", "got.raw"));
  }
}

// Named streams: a FIFO, and /dev/stdin on a pipe, are copied and read; messages name them as
// given. Standard input that is a regular file is read from where it stands.
TEST_F(StandardStreams, FifoDevStdinAndRegularStandardInput) {
  ASSERT_EQ(runChromav({"-a", "in.raw", "in.tga"}, dir.path()).status, 0);
  ASSERT_EQ(runChromav({"-g", "in.tga", "want.gif"}, dir.path()).status, 0);
  const Bytes want = readFile(dir.file("want.gif"));
  testsupport::writeFile(dir.file("behind.tga"), testsupport::cat(Bytes{'j', 'u', 'n', 'k', '\n'},
                                                                 readFile(dir.file("in.tga"))));
  struct Case {
    const char* what;
    std::string command;
    std::string shown;
  };
  const Case cases[] = {
      {"a FIFO", "mkfifo fifo && { cat in.tga >fifo & } && " + binary() + " -g fifo got.gif 2>err", "fifo"},
      {"/dev/stdin on a pipe", "cat in.tga | " + binary() + " -g /dev/stdin got.gif 2>err", "/dev/stdin"},
      {"a lone - on a pipe", "cat in.tga | " + binary() + " -g - got.gif 2>err", "standard input"},
      {"a lone - on a regular file", binary() + " -g - got.gif <in.tga 2>err", "standard input"},
      {"a lone - on a regular file read past its first line",
       "{ read -r line; " + binary() + " -g - got.gif 2>err; } <behind.tga", "standard input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = runShell("rm -f fifo got.gif && " + c.command, dir.path());
    EXPECT_EQ(r.status, 0) << text(readFile(dir.file("err")));
    EXPECT_TRUE(readFile(dir.file("got.gif")) == want);
    const std::string err = text(readFile(dir.file("err")));
    EXPECT_NE(err.find("Reading Targa file " + c.shown + "\nWriting Gif file got.gif\n"), std::string::npos) << err;
    for (const auto& name : dir.list()) EXPECT_FALSE(std::regex_match(name, std::regex("tmp[0-9]{5}"))) << name;
  }
}

// A reader that stops reading early: the run ends with status 255 and one message, and leaves
// no temporary file (the spool of a quantization pass, a seeking writer's copy, the piped input).
TEST_F(StandardStreams, AReaderThatGoesAwayEndsTheRunWithOneMessage) {
  testsupport::writeFile(dir.file("big.raw"), rawOf(512, 512));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {"a writer writing straight to the pipe", {"-r", "big.raw", "-"}, ""},
      {"a seeking writer's copy", {"-t2", "big.raw", "-"}, ""},
      {"a quantizing run with its spool", {"-g", "big.raw", "-"}, ""},
      {"a piped input", {"-a", "-", "-"}, "big.raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string feed = c.input.empty() ? "" : "cat " + c.input + " | ";
    const std::string command = feed + "{ TMP=" + quoted(tmp.path()) + " " + binary() + words(c.args) +
                                " 2>err; echo $? >status; } | head -c 100 >head.out";
    ASSERT_EQ(runShell(command, dir.path()).status, 0);
    EXPECT_EQ(text(readFile(dir.file("status"))), "255\n");
    const std::string err = text(readFile(dir.file("err")));
    ASSERT_GE(err.size(), kBroken.size());
    EXPECT_EQ(err.substr(err.size() - kBroken.size()), kBroken) << err;
    EXPECT_EQ(err.find(kBroken), err.size() - kBroken.size()) << "more than one message: " << err;
    EXPECT_EQ(readFile(dir.file("head.out")).size(), 100u);
    EXPECT_TRUE(tmp.list().empty()) << "left in TMP: " << tmp.list().front();
  }
}

// What a lone '-' is on the command line, and what the rest stays.
TEST_F(StandardStreams, CommandLinesWithALoneDash) {
  ASSERT_EQ(runChromav({"-a", "in.raw", "in.tga"}, dir.path()).status, 0);
  const std::string banner = "Chromavelline (v1.1)\n";
  const std::string xRefused =
      "Option -x prints on standard output: it can't be given with - (standard output) as the output file\n";
  const std::string stats = "  Width x Height:  97 x 61\n  Number of Colours: True Colour\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool stdinIsPicture;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"-x with a lone - as the only name only prints", {"-x", "-"}, true, 0, "File Name: standard input\n" + stats,
       banner + "Reading Targa file standard input\n"},
      {"-x with - named as the output", {"-x", "in.tga", "-"}, false, 255, "", banner + xRefused},
      {"-x with - for both", {"-x", "-", "-"}, true, 255, "", banner + xRefused},
      {"-x with an output format and - as the only name", {"-x", "-g", "-"}, true, 255, "", banner + xRefused},
      {"a lone - and no output format", {"-"}, true, 255, "",
       banner + "You must specify output file type or -v to view the file.  -h for more help\n"},
      {"- after -c is its number, as ever", {"-c", "-", "in.tga"}, false, 0, "",
       banner + "illegal option:  type \"chromav -h\" for help\n"},
      {"nothing on standard input", {"-g", "-", "out.gif"}, false, 255, "",
       banner + "Can't identify file standard input as a jpeg, gif, tiff, pcx, ilbm, targa, raw,\n"
                "sun raster, pict, or macbinary file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = c.stdinIsPicture ? runPiped(dir, c.args, "in.tga", false) : runPiped(dir, c.args, "", false);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(text(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
    for (const auto& name : dir.list()) {
      EXPECT_TRUE(name == "in.raw" || name == "pal.gif" || name == "in.tga" || name.rfind("piped.", 0) == 0)
          << "left behind: " << name;
    }
  }
}

// With a lone '-' as the only name the picture goes to standard output; the output name is never
// completed into a file; a file named '-' is still reachable as ./-.
TEST_F(StandardStreams, ALoneDashAsTheOnlyName) {
  ASSERT_EQ(runChromav({"-g", "in.raw", "want.gif"}, dir.path()).status, 0);
  const auto r = runPiped(dir, {"-g", "-"}, "in.raw");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == readFile(dir.file("want.gif")));
  EXPECT_NE(r.err.find("Reading Raw file standard input\nWriting Gif file standard output\n"), std::string::npos);
  EXPECT_FALSE(testsupport::fileExists(dir.file("-.gif")));
  EXPECT_FALSE(testsupport::fileExists(dir.file("-")));

  // A file named '-': read as ./-, and a run writing standard output never touches it.
  testsupport::writeFile(dir.file("-"), readFile(dir.file("in.raw")));
  const auto named = runPiped(dir, {"-g", "./-", "-"}, "");
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(named.out == readFile(dir.file("want.gif")));
  EXPECT_TRUE(readFile(dir.file("-")) == readFile(dir.file("in.raw")));
}

// Standard output that is the input itself is refused as the same name is; a regular file
// taking standard output gets the picture where it stands (appended with >>).
TEST_F(StandardStreams, StandardOutputIntoFiles) {
  ASSERT_EQ(runChromav({"-g", "in.raw", "want.gif"}, dir.path()).status, 0);
  const Bytes want = readFile(dir.file("want.gif"));
  auto r = runShell("cp want.gif in.gif && " + binary() + " -o -a in.gif - >>in.gif", dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Input and output file names must be different\n"), std::string::npos) << r.err;
  EXPECT_TRUE(readFile(dir.file("in.gif")) == want);

  for (const std::string option : {"-g", "-t"}) {
    SCOPED_TRACE(option);
    ASSERT_EQ(runChromav({"-o", option, "in.raw", "alone.out"}, dir.path()).status, 0);
    r = runShell("printf head >appended && " + binary() + " " + option + " in.raw - >>appended", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(dir.file("appended")) == testsupport::cat(Bytes{'h', 'e', 'a', 'd'}, readFile(dir.file("alone.out"))));
  }
}

// A closed standard stream named by '-' is refused before any file is made (a file opened later
// would take its descriptor).
TEST_F(StandardStreams, ClosedStandardStreamsAreRefused) {
  struct Case {
    const char* what;
    std::string redirection;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"standard input", "<&-", {"-g", "-", "out.gif"}, "File standard input does not exist\n"},
      {"standard output", ">&-", {"-g", "in.raw", "-"}, "Can't write standard output: it is closed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = runShell(binary() + words(c.args) + " " + c.redirection, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Chromavelline (v1.1)\n" + c.message);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.raw", "pal.gif"}));
  }
}

// A picture on standard input is consumed: shown with -v it is not taken for keys (which would
// end the showing after the first band).
TEST_F(StandardStreams, APictureOnStandardInputIsNotReadAsKeys) {
  const std::string env =
      "env -u DISPLAY -u WAYLAND_DISPLAY -u CHROMAV_8514 -u CHROMAV_ADAPTER -u CHROMAV_VIDEO_TRACE "
      "CHROMAV_MONITOR=none CHROMAV_SCREEN=" +
                          quoted(dir.file("screen"));
  auto r = runShell(env + " CHROMAV_CAPTURE=want.png " + binary() + " -v -w in.raw </dev/null", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  r = runShell(env + " CHROMAV_CAPTURE=got.png " + binary() + " -v -w - <in.raw", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readFile(dir.file("got.png")) == readFile(dir.file("want.png")));
}

}  // namespace
