// The built program run as a user runs it: messages, exit statuses and the files it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sys/stat.h>

#include "driver/tempfile.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::runChromav;
using testsupport::TempDir;

// Runs the converter with an argument list in a temporary directory and checks the exit status,
// standard error, standard output and the files it leaves. Input images are built in memory by
// rawOf and macBinary, so an output file can be compared with the very bytes that went in. Many
// messages are compared whole, which also fixes the order of the program's steps: names announced,
// checks made, bands saved. Within a test on the RawRun fixture the runs share one directory, so a
// later run may depend on a file an earlier one left.
const std::string kBanner = "Chromavelline (v1.1)\n";
const std::string kUsage = "usage:  chromav [-h28acdgijmopstuvwxz?] inFile [outFile] (-h for help)\n";
const std::string kIllegal = "illegal option:  type \"chromav -h\" for help\n";
// Begins with kUsage, which therefore has to stay defined above it: strings at namespace scope in
// one source file are initialised in the order of their definitions.
const std::string kHelp =
    kUsage +
    "        -h:  display this message\n"
    "\n"
    "        -a:  convert to TARGA file\n"
    "        -g:  convert to GIF file\n"
    "        -i:  convert to ILBM file\n"
    "        -j[1..99]:  convert to JPEG file, optional quality (default==32)\n"
    "        -m:  convert to Macintosh PICT file\n"
    "        -p:  convert to PCX file\n"
    "        -r:  convert to KVX Raw file\n"
    "        -s:  convert to Sun RASter File\n"
    "        -t[compressionType]:  convert to TIFF file, optional compression\n"
    "\n"
    "        -8:  write out paletted file (up to 8 bits)\n"
    "        -24: write out true colour file\n"
    "        -c[2..256]: specify palette size\n"
    "        -d:  do not dither image\n"
    "        -o:  overwrite existing file\n"
    "        -u:  use uniform palette\n"
    "        -x:  display image stats\n"
    "\n"
    "        -v:  display file\n"
    "        -v[640,1024,1280]: specify horizontal resolution [8514A]\n"
    "        -w:  do not wait for keypress after image is displayed\n"
    "        -z[n]:  offset display n pixels to the right\n"
    "\n"
    "        -?:  display about information\n";

// The result is a 12-byte header followed by three bytes per pixel, so 10 x 20 gives 12 + 600 =
// 612 bytes. The truncation tests below count on this layout.
Bytes rawOf(uint16_t w, uint16_t h, uint32_t seed = 1) {
  return testsupport::makeRaw(w, h, testsupport::photoPixels(w, h, seed));
}

// No temporary file of the program's naming is left in the directory.
void expectNoTemporaryFiles(const TempDir& dir) {
  for (const auto& name : dir.list()) {
    // regex_match wants the whole name to fit, so tmp01234 is reported while tmp01234.raw or
    // tmp123 would pass unnoticed. The check is an EXPECT, so one call reports all leftovers.
    EXPECT_FALSE(std::regex_match(name, std::regex("tmp[0-9]{5}"))) << "left behind: " << name;
  }
}

// Lists one level of a folder. A directory iterator gives its entries in no fixed order, so the
// names are sorted before they can be compared with a literal list.
std::vector<std::string> listOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One command line with its outcome. `err` is the complete standard error text, banner included
// where one is printed; standard output and the directory are expected to stay empty in all cases,
// so they have no field.
struct CliCase {
  const char* what;
  std::vector<std::string> args;
  int status;
  std::string err;
};

// The directory holds no input file, so a case that names in.raw passes only if its complaint
// comes before the search for the file; otherwise the text would be that of the "missing input"
// case. Usage, help and illegal options end with status 0, refused combinations and values with
// 255.
TEST(CommandLine, ScanChecksAndMessages) {
  // One character more than the 79 a name may have, the shortest length that is refused.
  const std::string name80(80, 'n');
  // Numbers are cut to 16 bits before they are judged: 40000 becomes 40000 - 65536 = -25536 and is
  // refused like -j0. The option -c takes the next argument whatever it holds, so in.gif is read
  // as the number 0 and the scan never gets to a file name.
  const CliCase cases[] = {
      {"no arguments", {}, 0, kBanner + kUsage},
      {"help", {"-h"}, 0, kBanner + kHelp},
      {"help after an illegal letter in the same group", {"-eh"}, 0, kBanner + kHelp},
      {"help ends the scan before later checks", {"-gj", "-h", "in.raw"}, 0, kBanner + kHelp},
      {"unknown letter", {"-e", "in.raw"}, 0, kBanner + kIllegal},
      {"capital letter", {"-G", "in.raw"}, 0, kBanner + kIllegal},
      {"arguments after an illegal group are not examined", {"-q", "-h"}, 0, kBanner + kIllegal},
      {"-j0", {"-j0", "in.raw"}, 0, kBanner + kIllegal},
      {"-j 0", {"-j", "0", "in.raw"}, 0, kBanner + kIllegal},
      {"-j negative after 16 bits", {"-j40000", "in.raw"}, 0, kBanner + kIllegal},
      {"-c0", {"-c0", "in.raw"}, 0, kBanner + kIllegal},
      {"-c consumes a name", {"-c", "in.gif"}, 0, kBanner + kIllegal},
      {"-c with nothing after it", {"-c"}, 0, kBanner + kIllegal},
      {"-v800 is -v, -8 and the illegal 0", {"-v800", "in.raw"}, 0, kBanner + kIllegal},
      {"options but no name", {"-g"}, 0, kBanner + kUsage},
      {"-gj", {"-gj", "in.raw"}, 255, kBanner + "Illegal combination of options (use -h for help)\n"},
      {"-g and -t", {"-g", "-t", "in.raw"}, 255,
       kBanner + "Illegal combination of options (use -h for help)\n"},
      {"-v1000", {"-v1000", "in.raw"}, 255,
       kBanner + "Only options allowed after -v are 640, 1024, or 1280\n"},
      {"no output type", {"in.raw"}, 255,
       kBanner + "You must specify output file type or -v to view the file.  -h for more help\n"},
      {"-z5 silences the banner", {"-z5", "in.raw"}, 255,
       "You must specify output file type or -v to view the file.  -h for more help\n"},
      {"-c above 256", {"-gc300", "in.raw"}, 255, kBanner + "Palette size must be between 1 and 256 (-c)\n"},
      {"-c negative", {"-g", "-c", "-5", "in.raw"}, 255,
       kBanner + "Palette size must be between 1 and 256 (-c)\n"},
      {"name longer than a slot", {"-r", name80}, 255,
       kBanner + "File name too long (at most 79 characters): " + name80 + "\n"},
      {"a fourth name", {"-r", "a", "b", "c", "d"}, 255,
       kBanner + "Too many file names: give inFile and at most one outFile\n"},
      {"missing input", {"-r", "none.x"}, 255, kBanner + "File none.x does not exist\n"},
  };
  for (const auto& c : cases) {
    // A directory of its own for each case, so that the emptiness check below can't be upset by an
    // earlier case.
    TempDir dir;
    const auto r = runChromav(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // Standard output is kept for the statistics of -x; messages belong on standard error.
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(dir.list().empty()) << c.what << ": a refused command line created files";
  }
}

TEST(CommandLine, AboutTextAfterTheBanner) {
  TempDir dir;
  const auto r = runChromav({"-?"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. It is an ASSERT because the two checks after it assume that the banner is there.
  ASSERT_EQ(r.err.rfind(kBanner, 0), 0u);
  // Asks for a text of some length after the banner without fixing its wording.
  EXPECT_GT(r.err.size(), kBanner.size() + 40);
  EXPECT_NE(r.err.find("Chromavelline converts"), std::string::npos);
}

// GoogleTest builds a new fixture object for each test, so each starts with an empty directory.
// The program is given relative names and resolves them in its working directory, while the test
// itself opens the same files through file(), which puts the directory in front.
class RawRun : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file(const std::string& n) const { return dir.file(n); }
};

TEST_F(RawRun, CopiesRawToRawByteForByte) {
  struct Size {
    uint16_t w, h;
  };
  // 2720 is the widest image accepted, and WidthLimit tries the next width. The heights from 1 to
  // 7 leave a single partial band, 8 and 16 fill their bands exactly, and 17 needs a third band
  // for one row.
  const Size sizes[] = {{1, 1}, {2720, 3}, {5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 5}, {5, 6}, {5, 7},
                        {3, 8}, {7, 17}, {13, 16}};
  for (const auto& s : sizes) {
    // The seed differs from size to size, 503 for 5 x 3 and 504 for 5 x 4, so the picture changes
    // along with the dimensions.
    const Bytes in = rawOf(s.w, s.h, s.w * 100u + s.h);
    testsupport::writeFile(file("in.raw"), in);
    // From the second size on out.raw already exists, and without -o the run would be refused.
    const auto r = runChromav({"-o", "-r", "in.raw", "out.raw"}, dir.path());
    // Rows are handled in bands of eight, rounded up: 8 rows give 15 / 8 = 1 band, 17 rows give 24
    // / 8 = 3. The expected message has one dot per band.
    const int bands = (s.h + 7) / 8;
    EXPECT_EQ(r.status, 0) << s.w << "x" << s.h << ": " << r.err;
    EXPECT_EQ(r.err, kBanner + "Reading Raw file in.raw\nWriting Raw file out.raw\nSaving image" +
                         std::string(static_cast<size_t>(bands), '.') + "\n");
    EXPECT_EQ(testsupport::readFile(file("out.raw")), in) << s.w << "x" << s.h;
  }
}

TEST_F(RawRun, WidthLimit) {
  testsupport::writeFile(file("wide.raw"), rawOf(2721, 1));
  auto r = runChromav({"-r", "wide.raw", "out.raw"}, dir.path());
  EXPECT_EQ(r.status, 255);
  // Both names are announced before the width is checked, yet the refusal must come before an
  // output file is left behind.
  EXPECT_EQ(r.err, kBanner + "Reading Raw file wide.raw\nWriting Raw file out.raw\n" +
                       "Error:  image width must be less than 2720\n");
  EXPECT_FALSE(testsupport::fileExists(file("out.raw")));
  // The statistics come before the width check.
  r = runChromav({"-x", "wide.raw"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "File Name: wide.raw\n  Width x Height:  2721 x 1\n  Number of Colours: True Colour\n");
}

TEST_F(RawRun, StatisticsGoToStandardOutput) {
  testsupport::writeFile(file("pic.raw"), rawOf(37, 19));
  // The name is given without its extension; the listing at the end shows that no output was made
  // for it.
  const auto r = runChromav({"-x", "pic"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "File Name: pic.raw\n  Width x Height:  37 x 19\n  Number of Colours: True Colour\n");
  EXPECT_EQ(r.err, kBanner + "Reading Raw file pic.raw\n");
  EXPECT_EQ(dir.list(), std::vector<std::string>{"pic.raw"});
}

// A header the reader refuses is not described: its message, status 255, nothing on stdout.
TEST_F(RawRun, StatisticsOfARefusedHeaderAreTheRefusal) {
  // Colour-mapped TARGA without a colour map: identified, then refused by the reader.
  Bytes tga = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 8, 0x20, 1, 2, 3, 4};
  // Byte 1 of the 18-byte header says there is no colour map, while byte 2 gives image type 1,
  // whose pixels are indices into one. The four bytes at the end are those indices for a 2 x 2
  // image.
  testsupport::writeFile(file("nomap.tga"), tga);
  const auto r = runChromav({"-x", "nomap.tga"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kBanner + "Reading Targa file nomap.tga\nTARGA colour-mapped image has no colour map\n");
}

TEST_F(RawRun, NamesAreCompletedAndChecked) {
  // The steps below build on each other: the second run creates out.raw, and the third is refused
  // because that file is there.
  testsupport::writeFile(file("in.raw"), rawOf(4, 4));
  // One name: the output is the input without its extension plus ".raw", the same file.
  auto r = runChromav({"-r", "in.raw"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, kBanner + "Reading Raw file in.raw\nWriting Raw file in.raw\n" +
                       "Input and output file names must be different\n");
  // The input's extension is found from its contents; the output gets the default extension.
  r = runChromav({"-r", "in", "out"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kBanner + "Reading Raw file in.raw\nWriting Raw file out.raw\nSaving image.\n");
  EXPECT_TRUE(testsupport::fileExists(file("out.raw")));
  // An existing output is kept without -o.
  r = runChromav({"-r", "in.raw", "out"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, kBanner + "Reading Raw file in.raw\nWriting Raw file out.raw\n" +
                       "File out.raw already exists.  Re-run with -o to ovewrite.\n");
  // An output name with an extension keeps it.
  r = runChromav({"-r", "in.raw", "out.x"}, dir.path());
  // The run goes through without -o although out.raw exists, because the name out.x is not changed
  // to out.raw.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::readFile(file("out.x")), testsupport::readFile(file("in.raw")));
}

TEST_F(RawRun, TheSameFileUnderAnotherNameIsRefused) {
  const Bytes in = rawOf(6, 5);
  testsupport::writeFile(file("a.raw"), in);
  ::mkdir(file("sub").c_str(), 0700);
  struct Case {
    std::vector<std::string> args;
  };
  // With -o an existing output is no obstacle, so the input survives only if the two spellings are
  // recognised as one file. The directory made above has to exist for sub/../a.raw to lead
  // anywhere.
  const Case cases[] = {{{"-r", "-o", "a.raw", "./a.raw"}}, {{"-r", "-o", "sub/../a.raw", "a.raw"}}};
  for (const auto& c : cases) {
    const auto r = runChromav(c.args, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Input and output file names must be different\n"), std::string::npos) << r.err;
    // Opening the output for writing would have emptied the input, so its contents are compared
    // and not just its presence.
    EXPECT_EQ(testsupport::readFile(file("a.raw")), in);
  }
}

TEST_F(RawRun, AbsolutePathsAreFileNames) {
  testsupport::writeFile(file("photo.raw"), rawOf(6, 5));
  ::mkdir(file("sub").c_str(), 0700);
  const std::string in = file("photo.raw");
  // Both names absolute: the 'h' and the 'o' inside them are no options.
  auto r = runChromav({"-g", in, file("sub/out.gif")}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the beginning is compared, up to the two announced names; what a GIF conversion reports
  // after that is not fixed here.
  EXPECT_EQ(r.err.rfind(kBanner + "Reading Raw file " + in + "\nWriting Gif file " + file("sub/out.gif") + "\n", 0),
            0u)
      << r.err;
  EXPECT_TRUE(testsupport::fileExists(file("sub/out.gif")));
  // One absolute name: the output lies beside it.
  r = runChromav({"-g", in}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testsupport::fileExists(file("photo.gif")));
  // /dev/null as the output, and /gd still an option group.
  r = runChromav({"-o", "-r", in, "/dev/null"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The device always exists, so the run needs -o. Five rows make one band and one dot.
  EXPECT_EQ(r.err, kBanner + "Reading Raw file " + in + "\nWriting Raw file /dev/null\nSaving image.\n");
  r = runChromav({"/gd", in, "nd.gif"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testsupport::fileExists(file("nd.gif")));
  // The complete listing also shows that the run to /dev/null put nothing into the directory.
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"nd.gif", "photo.gif", "photo.raw", "sub"}));
}

TEST_F(RawRun, OutputNamesFromNamesWithADotInADirectory) {
  ::mkdir(file("dir.v2").c_str(), 0700);
  ::mkdir(file("work").c_str(), 0700);
  testsupport::writeFile(file("dir.v2/photo.raw"), rawOf(4, 3));
  // The output lies beside the input, named after the file, not after the directory.
  auto r = runChromav({"-g", "../dir.v2/photo.raw"}, file("work"));
  // The program ran inside work while its input lies in a sibling directory, so an output placed
  // in the working directory by mistake would be found there by the check for emptiness.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Writing Gif file ../dir.v2/photo.gif\n"), std::string::npos) << r.err;
  EXPECT_TRUE(testsupport::fileExists(file("dir.v2/photo.gif")));
  EXPECT_TRUE(std::filesystem::is_empty(file("work"))) << "nothing in the current directory";
  // A name without extension is completed from the file found, inside the dotted directory too.
  testsupport::writeFile(file("dir.v2/scan.raw"), rawOf(2, 2));
  r = runChromav({"-r", "dir.v2/scan", "dir.v2/copy"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The dot in dir.v2 must not count as an extension: both names are still completed, to scan.raw
  // and copy.raw.
  EXPECT_EQ(r.err, kBanner + "Reading Raw file dir.v2/scan.raw\nWriting Raw file dir.v2/copy.raw\nSaving image.\n");
  // An output name ending in '/' is a directory, whether or not it exists.
  for (const char* out : {"new/", "dir.v2/"}) {
    // dir.v2/ exists and new/ does not, and both get the same refusal. With -o given, an "already
    // exists" message can't take its place.
    r = runChromav({"-o", "-r", "dir.v2/photo.raw", out}, dir.path());
    EXPECT_EQ(r.status, 255) << out;
    EXPECT_EQ(r.err, kBanner + "Reading Raw file dir.v2/photo.raw\nWriting Raw file " + out + "\n" +
                         "Can't write " + out + ": it is a directory\n");
  }
  // No entry called new has appeared, so the refused run did not create the directory either.
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"dir.v2", "work"}));
  EXPECT_EQ(listOf(file("dir.v2")), (std::vector<std::string>{"copy.raw", "photo.gif", "photo.raw", "scan.raw"}));
}

TEST_F(RawRun, UnidentifiableInput) {
  testsupport::writeFile(file("junk.dat"), Bytes(300, 0x55));
  const auto r = runChromav({"-r", "junk.dat", "out"}, dir.path());
  EXPECT_EQ(r.status, 255);
  // There is no "Reading" line, since that line names the format and none was found.
  EXPECT_EQ(r.err, kBanner + "Can't identify file junk.dat as a jpeg, gif, tiff, pcx, ilbm, targa, raw,\n" +
                       "sun raster, pict, or macbinary file\n");
}

TEST_F(RawRun, DirectoriesAreNotImages) {
  ::mkdir(file("pics").c_str(), 0700);
  ::mkdir(file("out.raw").c_str(), 0700);
  testsupport::writeFile(file("in.raw"), rawOf(2, 2));
  auto r = runChromav({"-r", "pics", "x.raw"}, dir.path());
  EXPECT_EQ(r.status, 255);
  // An input directory is refused before any format is announced, whereas an output directory, in
  // the second run, is refused after both names have been announced.
  EXPECT_EQ(r.err, kBanner + "File pics is a directory\n");
  r = runChromav({"-o", "-r", "in.raw", "out.raw"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, kBanner + "Reading Raw file in.raw\nWriting Raw file out.raw\n" +
                       "Can't write out.raw: it is a directory\n");
}

TEST_F(RawRun, ATruncatedInputFailsAtItsBand) {
  Bytes in = rawOf(10, 20);
  // 562 of the 612 bytes remain. The header and two bands of 8 rows x 30 bytes take 12 + 480 =
  // 492, so 70 bytes are left for a last band that needs 4 x 30 = 120. Hence two dots and then the
  // error.
  in.resize(in.size() - 50);
  testsupport::writeFile(file("cut.raw"), in);
  const auto r = runChromav({"-r", "cut.raw", "out.raw"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, kBanner + "Reading Raw file cut.raw\nWriting Raw file out.raw\nSaving image..\n" +
                       "Error reading Raw file\n");
}

TEST_F(RawRun, ARunThatFailsBeforeItsFirstBandLeavesNoOutput) {
  // Readers that refuse their header: the refusal is reported after the writer made its file.
  const Bytes progressive = {0xFF, 0xD8, 0xFF, 0xC2, 0x00, 0x11, 0x08, 0x00, 0x08, 0x00, 0x08, 0x03,
                             0x01, 0x21, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xD9};
  const Bytes cutTiff = {'I', 'I', 42, 0, 0x00, 0x10, 0x00, 0x00};  // its directory lies past the end
  const Bytes noMapTarga = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 8, 0x20, 1, 2, 3, 4};
  testsupport::writeFile(file("progressive.jpg"), progressive);
  testsupport::writeFile(file("cut.tif"), cutTiff);
  testsupport::writeFile(file("nomap.tga"), noMapTarga);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string output, message;
  };
  const Case cases[] = {
      {"progressive JPEG to GIF", {"-g", "progressive.jpg"}, "progressive.gif", "\nnot baseline DCT frame\n"},
      {"truncated TIFF to raw", {"-r", "cut.tif"}, "cut.raw", "\nTIFFFetchDirectory: Can not read TIFF directory count.\n"},
      {"truncated TIFF to GIF", {"-g", "cut.tif", "out"}, "out.gif",
       "\nTIFFFetchDirectory: Can not read TIFF directory count.\n"},
      {"TARGA without its colour map to PCX", {"-p", "nomap.tga"}, "nomap.pcx",
       "\nTARGA colour-mapped image has no colour map\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rerun sees no file of an earlier run and fails the same way, not as "already exists".
    for (int run = 0; run < 2; ++run) {
      const auto r = runChromav(c.args, dir.path());
      EXPECT_EQ(r.status, 255);
      ASSERT_GE(r.err.size(), c.message.size());
      EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message) << r.err;
      EXPECT_FALSE(testsupport::fileExists(file(c.output)));
    }
  }
  // With -o an earlier output stays as it was.
  testsupport::writeFile(file("old.raw"), rawOf(2, 2));
  auto r = runChromav({"-o", "-r", "cut.tif", "old.raw"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(testsupport::readFile(file("old.raw")), rawOf(2, 2));
  ASSERT_EQ(std::remove(file("old.raw").c_str()), 0);
  // A device is written to, never removed.
  r = runChromav({"-o", "-g", "progressive.jpg", "/dev/null"}, dir.path());
  EXPECT_EQ(r.status, 255);
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"cut.tif", "nomap.tga", "progressive.jpg"}));

  // A run that fails after its first band keeps the bands written.
  Bytes cut = rawOf(10, 20);
  cut.resize(cut.size() - 50);
  testsupport::writeFile(file("short.raw"), cut);
  r = runChromav({"-r", "short.raw", "kept.raw"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(testsupport::readFile(file("kept.raw")), testsupport::prefix(cut, 12 + 10 * 3 * 16)) << "two bands";
}

TEST_F(RawRun, AWriteFailureAtTheEndIsAFailure) {
  // On Linux this device accepts being opened but fails writes as a full disk does; systems
  // without it skip the test.
  if (!testsupport::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  testsupport::writeFile(file("in.raw"), rawOf(3, 3));
  // A small image fits the stream's buffer: the failure shows when the output is closed.
  const std::string full = "/dev/full";
  const auto r = runChromav({"-o", "-r", "in.raw", full}, dir.path());
  EXPECT_EQ(r.status, 255);
  // The image is only 12 + 27 = 39 bytes long, so its one dot is printed before the failure is
  // noticed. A run that has reported its last band can therefore still end with status 255.
  EXPECT_EQ(r.err, kBanner + "Reading Raw file in.raw\nWriting Raw file " + full + "\nSaving image.\n" +
                       "\nError writing Raw file (disk may be full)\n");
}

// A MacBinary header of 128 bytes in front of `data`.
Bytes macBinary(const Bytes& data, const std::string& name = "picture") {
  // Bytes not set below stay zero, among them those that a MacBinary reader expects to be zero.
  // The name may have at most 63 bytes, the format's limit.
  Bytes b(128, 0);
  b[1] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b.begin() + 2);
  const uint32_t len = static_cast<uint32_t>(data.size());
  // The length of the data fork, high byte first. A 9 x 11 raw image has 12 + 297 = 309 bytes,
  // 0x135, stored as 0, 0, 1, 0x35.
  b[83] = static_cast<uint8_t>(len >> 24);
  b[84] = static_cast<uint8_t>(len >> 16);
  b[85] = static_cast<uint8_t>(len >> 8);
  b[86] = static_cast<uint8_t>(len);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST_F(RawRun, MacBinaryInputIsUnwrappedIntoATemporaryCopy) {
  const Bytes raw = rawOf(9, 11);
  testsupport::writeFile(file("wrapped.bin"), macBinary(raw));
  const auto r = runChromav({"-r", "wrapped.bin", "out.raw"}, dir.path(), {{"TMP", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  // A pattern is needed because the five digits vary from run to run. The copy appears only in the
  // message about opening it, while the "Reading" line keeps the user's name. Eleven rows make two
  // bands and two dots.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("Chromavelline \\(v1\\.1\\)\nMacBinary file identified, opening temporary file: "
                        "\\./tmp[0-9]{5}\nReading Raw file wrapped\\.bin\nWriting Raw file out\\.raw\n"
                        "Saving image\\.\\.\n")))
      << r.err;
  EXPECT_EQ(testsupport::readFile(file("out.raw")), raw);
  expectNoTemporaryFiles(dir);
}

TEST_F(RawRun, MacBinaryStatisticsNameTheCopy) {
  testsupport::writeFile(file("wrapped.bin"), macBinary(rawOf(3, 2)));
  // A second directory takes the copy, so its removal can be checked by the directory being empty.
  TempDir tmp;
  const auto r = runChromav({"-x", "wrapped.bin"}, dir.path(), {{"TMP", tmp.path()}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Unlike the "Reading" line, the statistics show the path of the unwrapped copy.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("File Name: " + tmp.path() + "/tmp[0-9]{5}\n"
                                                 "  Width x Height:  3 x 2\n  Number of Colours: True Colour\n")))
      << r.out;
  // Statistics end the run without a conversion, and the copy must be removed on that path too.
  EXPECT_TRUE(tmp.list().empty());
  expectNoTemporaryFiles(dir);
}

TEST_F(RawRun, EmptyMacBinaryNamesTheUsersFile) {
  // The header announces zero data bytes and none follow, so there is nothing to identify. The
  // complaint has to name the file the user typed, not a temporary one.
  testsupport::writeFile(file("empty.bin"), macBinary({}));
  const auto r = runChromav({"-r", "empty.bin", "out"}, dir.path(), {{"TMP", ""}});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Can't identify file empty.bin as a jpeg"), std::string::npos) << r.err;
  expectNoTemporaryFiles(dir);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"empty.bin"});
}

TEST_F(RawRun, FailuresAfterUnwrappingLeaveNoTemporaryFile) {
  Bytes cut = rawOf(10, 20);
  cut.resize(cut.size() - 7);
  // The length in the wrapper is computed from the shortened data, so wrapper and contents agree.
  // The failure comes later, when the last band is read: 605 bytes are there and the image needs
  // 612.
  testsupport::writeFile(file("cut.bin"), macBinary(cut));
  testsupport::writeFile(file("wide.bin"), macBinary(rawOf(2721, 1)));
  testsupport::writeFile(file("exists.raw"), rawOf(1, 1));
  TempDir tmp;
  // The three runs fail at different points after the copy was made, and the clean-up has to cover
  // them all.
  const std::vector<std::vector<std::string>> runs = {
      {"-r", "cut.bin", "out.raw"},     // band fetch error exit
      {"-r", "wide.bin", "out2.raw"},   // width refusal
      {"-r", "cut.bin", "exists.raw"},  // existing output
  };
  for (const auto& args : runs) {
    const auto r = runChromav(args, dir.path(), {{"TMP", tmp.path()}});
    EXPECT_EQ(r.status, 255) << args[1];
    EXPECT_TRUE(tmp.list().empty()) << args[1];
  }
  expectNoTemporaryFiles(dir);
}

// A colour-mapped TARGA file whose header happens to pass the MacBinary test: ID length 0
// (the version byte), colour-map type 1 (a name length), and palette zeros where the zero fill
// and the high bytes of the fork lengths sit. It is read as the TARGA file it is.
TEST_F(RawRun, ATargaFileThatLooksLikeMacBinaryIsReadAsItStands) {
  const uint16_t w = 4, h = 2, entries = 32;
  // Width, height and number of entries are below 256, so their high bytes are written as 0. The
  // last byte, 0x20, puts the first row at the top, so the expected pixels need no reversal of
  // rows.
  Bytes tga = {0, 1, 1, 0, 0, static_cast<uint8_t>(entries), 0, 24, 0, 0, 0, 0,
               static_cast<uint8_t>(w), 0, static_cast<uint8_t>(h), 0, 8, 0x20};
  Bytes palette;  // blue, green, red
  for (uint16_t k = 0; k < entries; ++k) {
    // Entry k fills file bytes 18 + 3k to 20 + 3k. Entry 18 thus covers byte 74 and entry 21
    // covers byte 82, which MacBinary wants to be zero. Entries 21 to 23 also clear bytes 83 to
    // 89: the whole data fork length and the three high bytes of the resource fork length.
    const bool zero = k == 18 || k == 21 || k == 22 || k == 23;
    // For k up to 31 the formulas stay within a byte and above zero: blue runs from 1 to 218,
    // green from 250 down to 95, red from 2 to 95.
    palette.push_back(zero ? 0 : static_cast<uint8_t>(7 * k + 1));
    palette.push_back(zero ? 0 : static_cast<uint8_t>(250 - 5 * k));
    palette.push_back(zero ? 0 : static_cast<uint8_t>(3 * k + 2));
  }
  tga.insert(tga.end(), palette.begin(), palette.end());
  // Eight indices for 4 x 2 pixels. They include both ends of the palette, 0 and 31, and two of
  // the zeroed entries, 18 and 22.
  const Bytes indices = {0, 5, 18, 31, 9, 22, 1, 30};
  tga.insert(tga.end(), indices.begin(), indices.end());
  testsupport::writeFile(file("mapped.tga"), tga);
  // Without this the test could pass on a file that no longer resembles MacBinary, and would prove
  // nothing.
  ASSERT_EQ(isMacBinary(file("mapped.tga").c_str()), 1) << "the fixture must look like MacBinary";

  const auto stats = runChromav({"-x", "mapped.tga"}, dir.path(), {{"TMP", ""}});
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_EQ(stats.out, "File Name: mapped.tga\n  Width x Height:  4 x 2\n  Number of Colours: 32\n");
  expectNoTemporaryFiles(dir);

  const auto r = runChromav({"-r", "mapped.tga", "out.raw"}, dir.path(), {{"TMP", ""}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Borrows the header of a raw image of the same size: 12 + 24 bytes are made and the 24 pixel
  // bytes cut off again, before the expected colours are added.
  Bytes expected = rawOf(w, h);
  expected.resize(expected.size() - 3u * w * h);
  for (uint8_t i : indices) {
    // The palette stores blue first and the raw file red first. Index 5 has blue 36, green 225 and
    // red 17, and is expected as 17, 225, 36.
    expected.push_back(palette[3u * i + 2]);
    expected.push_back(palette[3u * i + 1]);
    expected.push_back(palette[3u * i]);
  }
  EXPECT_EQ(testsupport::readFile(file("out.raw")), expected);
  expectNoTemporaryFiles(dir);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"mapped.tga", "out.raw"}));
}

}  // namespace
