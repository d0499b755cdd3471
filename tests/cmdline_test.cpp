// The option scan in process: which settings and names each command line gives.
#include "driver/cmdline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "image/runend.h"

namespace {

// Calls parseCommandLine directly and then inspects conversionSettings and commandLine, the shared
// objects it fills. The helper scan adds the program name, captures standard error and turns a
// thrown RunEnded into a Scanned value, so help and refusals can be checked like any other result;
// `status` stays -1 when the scan did not end the run. Because the next scan overwrites the shared
// objects, a test has to read them before it scans again.
struct Scanned {
  bool ended = false;
  int status = -1;
  std::string err;
};

// Takes the list by value, so inserting the program name leaves the tables of the tests unchanged.
// The strings are not copied and must live until the call returns.
Scanned scan(std::vector<const char*> args) {
  args.insert(args.begin(), "chromav");
  Scanned s;
  ::testing::internal::CaptureStderr();
  try {
    parseCommandLine(static_cast<int>(args.size()), args.data());
  } catch (const RunEnded& e) {
    s.ended = true;
    s.status = e.status;
  }
  // Reached whether or not the scan ended the run. It also stops the capture, which matters
  // because GoogleTest allows just one at a time.
  s.err = ::testing::internal::GetCapturedStderr();
  return s;
}

TEST(OptionNumber, ConversionKeepsTheLow16Bits) {
  struct Case {
    const char* text;
    int16_t value;
    size_t consumed;
  };
  // `consumed` counts blanks and the sign too: blank, tab, plus and two digits make 5. Larger
  // values wrap, 70000 - 65536 = 4464 and 40000 - 65536 = -25536. Both "65536" and "abc" give 0,
  // and only the consumed count tells a number from no number.
  const Case cases[] = {
      {"16", 16, 2},       {" \t+12x", 12, 5}, {"-5", -5, 2},       {"", 0, 0},
      {"abc", 0, 0},       {"70000", 4464, 5}, {"40000", -25536, 5}, {"65536", 0, 5},
      {"-0", 0, 2},        {"1024,", 1024, 4},
  };
  for (const auto& c : cases) {
    // A value that no case expects, so a conversion that leaves the count unset is noticed.
    size_t used = 99;
    EXPECT_EQ(convertOptionNumber(c.text, used), c.value) << c.text;
    EXPECT_EQ(used, c.consumed) << c.text;
  }
}

TEST(OptionScan, NumbersAttachedOrInTheNextArgument) {
  struct Case {
    const char* what;
    std::vector<const char*> args;
    int16_t quality, compression, paletteSize, res, offset;
    std::string input;
  };
  // A row without the option shows its default: quality 32, compression 1, the others 0. With -t
  // the following in.tga is left alone as a name and the compression stays 1, while a following 5
  // is taken as the number.
  const Case cases[] = {
      {"-j default", {"-j", "in.tga"}, 32, 1, 0, 0, 0, "in.tga"},
      {"-j 75", {"-j", "75", "in.tga"}, 75, 1, 0, 0, 0, "in.tga"},
      {"-j75", {"-j75", "in.tga"}, 75, 1, 0, 0, 0, "in.tga"},
      {"-c16", {"-rc16", "in.tga"}, 32, 1, 16, 0, 0, "in.tga"},
      {"-c 16", {"-rc", "16", "in.tga"}, 32, 1, 16, 0, 0, "in.tga"},
      {"-t0 is accepted", {"-t0", "in.tga"}, 32, 0, 0, 0, 0, "in.tga"},
      {"-t 5", {"-t", "5", "in.tga"}, 32, 5, 0, 0, 0, "in.tga"},
      {"-t then a name", {"-t", "in.tga"}, 32, 1, 0, 0, 0, "in.tga"},
      {"-v1024", {"-v1024", "in.tga"}, 32, 1, 0, 1024, 0, "in.tga"},
      {"-v640", {"-v640", "in.tga"}, 32, 1, 0, 640, 0, "in.tga"},
      {"-z5", {"-vz5", "in.tga"}, 32, 1, 0, 0, 5, "in.tga"},
      {"letters after a consumed number", {"-j", "75x", "in.tga"}, 75, 1, 0, 0, 0, "in.tga"},
  };
  for (const auto& c : cases) {
    const Scanned s = scan(c.args);
    // Stops here because the settings are not worth comparing after a scan that ended early.
    ASSERT_FALSE(s.ended) << c.what << ": " << s.err;
    const ConversionSettings& cs = conversionSettings;
    EXPECT_EQ(cs.jpegQuality, c.quality) << c.what;
    EXPECT_EQ(cs.tiffCompression, c.compression) << c.what;
    EXPECT_EQ(cs.paletteSize, c.paletteSize) << c.what;
    EXPECT_EQ(cs.requestedRes, c.res) << c.what;
    EXPECT_EQ(cs.displayOffset, c.offset) << c.what;
    // Also proves that a number given as a separate argument was not taken for the input name.
    EXPECT_EQ(commandLine.names[0], c.input) << c.what;
  }
  // The letter behind the consumed "75x" is read as an option.
  scan({"-j", "75x", "in.tga"});
  // Conversion stops after the two digits, and the scan goes on with the x, which switches the
  // statistics on.
  EXPECT_TRUE(conversionSettings.showStats);
}

TEST(OptionScan, OutputFormatPrecedence) {
  struct Case {
    const char* group;
    FileType type;
  };
  // The place of a letter in the group does not matter: in -mjr the m comes first and still wins.
  // An option that names no format, such as -x, leaves FT_NONE.
  const Case cases[] = {
      {"-j", FT_JPEG}, {"-g", FT_GIF},   {"-r", FT_RAW},   {"-s", FT_SUN},     {"-t", FT_TIFF},
      {"-a", FT_TARGA}, {"-i", FT_ILBM}, {"-p", FT_PCX},   {"-m", FT_PICT},    {"-ga", FT_TARGA},
      {"-mjr", FT_PICT}, {"-rs", FT_SUN}, {"-pi", FT_PCX}, {"/g", FT_GIF},     {"-x", FT_NONE},
  };
  for (const auto& c : cases) {
    const Scanned s = scan({c.group, "in.tga"});
    ASSERT_FALSE(s.ended) << c.group << ": " << s.err;
    EXPECT_EQ(conversionSettings.outputFileType, c.type) << c.group;
  }
}

// Every pair of format letters, either way round in one group: the later in the order
// -j -g -r -s -t -a -i -p -m wins; two of -g, -j and -t are refused.
TEST(OptionScan, EveryPairOfFormatLettersFollowsTheOrder) {
  // Runs parallel to `types`: the letter at an index selects the type at the same index, so both
  // must be changed together.
  const std::string order = "jgrstaipm";
  const FileType types[] = {FT_JPEG, FT_GIF, FT_RAW, FT_SUN, FT_TIFF, FT_TARGA, FT_ILBM, FT_PCX, FT_PICT};
  const std::string exclusive = "gjt";
  for (size_t i = 0; i < order.size(); ++i) {
    // Starting at i + 1 makes order[j] the later letter of the pair, which is why types[j] is the
    // expected winner. Nine letters give 36 pairs, and with both spellings 72 scans.
    for (size_t j = i + 1; j < order.size(); ++j) {
      for (const std::string& group : {std::string("-") + order[i] + order[j], std::string("-") + order[j] + order[i]}) {
        const Scanned s = scan({group.c_str(), "in.tga"});
        // Applies to three of the pairs, gj, gt and jt, so six groups are refused and the other 66
        // give a type.
        if (exclusive.find(order[i]) != std::string::npos && exclusive.find(order[j]) != std::string::npos) {
          EXPECT_TRUE(s.ended) << group;
          EXPECT_EQ(s.status, 255) << group;
          EXPECT_NE(s.err.find("Illegal combination of options"), std::string::npos) << group;
        } else {
          ASSERT_FALSE(s.ended) << group << ": " << s.err;
          EXPECT_EQ(conversionSettings.outputFileType, types[j]) << group;
        }
      }
    }
  }
}

TEST(OptionScan, FlagsAndDepth) {
  scan({"-gd", "in.tga"});
  EXPECT_FALSE(conversionSettings.doDither);
  EXPECT_EQ(conversionSettings.outputFileType, FT_GIF);
  scan({"-g", "in.tga"});
  // Dithering is on again after the scan with -d, so a scan starts from the defaults and not from
  // what the previous one left.
  EXPECT_TRUE(conversionSettings.doDither);

  struct Case {
    const char* what;
    std::vector<const char*> args;
    // Two flags are needed because want8Bit is false both for -24 and for no depth at all;
    // depthGiven tells these apart.
    bool depthGiven, want8Bit;
  };
  // In -248a the scan finds 24 and then 8, and the 24 keeps the upper hand, as it does when the
  // two stand in separate arguments.
  const Case cases[] = {
      {"no depth", {"-a", "in.tga"}, false, false},
      {"-8", {"-8a", "in.tga"}, true, true},
      {"-24", {"-24a", "in.tga"}, true, false},
      {"-2 is -24", {"-2a", "in.tga"}, true, false},
      {"-24 wins over -8", {"-248a", "in.tga"}, true, false},
      {"-8 then -24", {"-8", "-24", "-a", "in.tga"}, true, false},
  };
  for (const auto& c : cases) {
    scan(c.args);
    EXPECT_EQ(conversionSettings.depthGiven, c.depthGiven) << c.what;
    EXPECT_EQ(conversionSettings.want8Bit, c.want8Bit) << c.what;
  }

  scan({"-auoxw", "in.tga"});
  EXPECT_TRUE(conversionSettings.useUniformPalette);
  EXPECT_TRUE(conversionSettings.overwriteOutput);
  EXPECT_TRUE(conversionSettings.showStats);
  EXPECT_TRUE(commandLine.noWait);
  scan({"-vb", "in.tga"});
  EXPECT_TRUE(conversionSettings.displayImage);
}

TEST(OptionScan, SlashBeginsAPathOrAnOptionGroup) {
  // A second '/' or an existing file makes a name; anything else after '/' is option letters.
  struct Case {
    const char* what;
    std::vector<const char*> args;
    std::string input, output;
    FileType type;
    bool overwrite, dither;
  };
  // With a single name the output is the input without its extension. The scan adds no new one,
  // hence "in" and not "in.gif", and /tmp, which has none, serves unchanged as both names.
  const Case cases[] = {
      {"absolute input", {"-g", "/home/me/photo.tga"}, "/home/me/photo.tga", "/home/me/photo", FT_GIF, false,
       true},
      {"absolute output: its 'o' is not -o", {"-g", "in.tga", "/srv/pictures/out.gif"}, "in.tga",
       "/srv/pictures/out.gif", FT_GIF, false, true},
      {"/dev/null as the output", {"-r", "in.tga", "/dev/null"}, "in.tga", "/dev/null", FT_RAW, false, true},
      {"an existing file of the root directory", {"-x", "/tmp"}, "/tmp", "/tmp", FT_NONE, false, true},
      {"/gd is -g -d", {"/gd", "in.tga"}, "in.tga", "in", FT_GIF, false, false},
      {"/og is -o -g", {"/og", "in.tga"}, "in.tga", "in", FT_GIF, true, true},
  };
  for (const auto& c : cases) {
    const Scanned s = scan(c.args);
    ASSERT_FALSE(s.ended) << c.what << ": " << s.err;
    EXPECT_EQ(commandLine.names[0], c.input) << c.what;
    EXPECT_EQ(commandLine.names[1], c.output) << c.what;
    EXPECT_EQ(conversionSettings.outputFileType, c.type) << c.what;
    EXPECT_EQ(conversionSettings.overwriteOutput, c.overwrite) << c.what;
    EXPECT_EQ(conversionSettings.doDither, c.dither) << c.what;
  }
  // A single '/' and no such file: option letters, so the 'h' of "photo" asks for help.
  ASSERT_FALSE(std::filesystem::exists("/photo.tga"));
  const Scanned s = scan({"-g", "/photo.tga"});
  EXPECT_TRUE(s.ended);
  // Help is a successful end, so the status is 0 although a file name was intended.
  EXPECT_EQ(s.status, 0);
  EXPECT_NE(s.err.find("-h:  display this message"), std::string::npos) << s.err;
}

TEST(OptionScan, NameCompletion) {
  struct Case {
    std::vector<const char*> args;
    std::string input, output;
  };
  // The name is cut at the first dot of its last component, so my.photo.tga gives "my". Dots in
  // directory names don't count, nor does a dot that begins the component: ../.hidden.tga gives
  // ../.hidden. A third name is accepted and changes neither of the first two.
  const Case cases[] = {
      {{"-g", "in.tga"}, "in.tga", "in"},
      {{"-g", "in.tga", "out"}, "in.tga", "out"},
      {{"-g", "in.tga", "out.x"}, "in.tga", "out.x"},
      {{"-g", "in.tga", "out.x", "third"}, "in.tga", "out.x"},
      {{"-g", "dir.d/in.tga"}, "dir.d/in.tga", "dir.d/in"},
      {{"-g", "../photos/photo.tga"}, "../photos/photo.tga", "../photos/photo"},
      {{"-g", "v1.2/x.tga"}, "v1.2/x.tga", "v1.2/x"},
      {{"-g", "./sub/x.tga"}, "./sub/x.tga", "./sub/x"},
      {{"-g", "my.photo.tga"}, "my.photo.tga", "my"},
      {{"-g", "../.hidden.tga"}, "../.hidden.tga", "../.hidden"},
      {{"-g", "photo"}, "photo", "photo"},
  };
  for (const auto& c : cases) {
    const Scanned s = scan(c.args);
    ASSERT_FALSE(s.ended) << s.err;
    EXPECT_EQ(commandLine.names[0], c.input);
    EXPECT_EQ(commandLine.names[1], c.output) << c.input;
  }
}

TEST(OptionScan, ExtensionIsTheLastComponents) {
  struct Case {
    const char* name;
    bool has;
  };
  // The same rule seen from the other side: a leading dot alone makes no extension, and a name
  // ending in '/' has an empty last component, so a.b/ has none either.
  const Case cases[] = {
      {"photo", false},        {"photo.tga", true},    {"dir.v2/photo", false}, {"dir.v2/photo.gif", true},
      {"./photo", false},      {"../photo", false},    {".hidden", false},      {"sub/.hidden.tga", true},
      {"out/", false},         {"a.b/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasExtension(c.name), c.has) << c.name;
}

}  // namespace
