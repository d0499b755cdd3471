// The nine signature tests and the completion of names left without an extension.
#include "driver/identify.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "driver/formattable.h"
#include "image/runend.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

// PICT data starts behind 512 bytes that readers skip, followed by a 2-byte size and an 8-byte
// frame, so the first opcode word stands at offset 522. The words given here land exactly there;
// everything before them is zero.
Bytes pictHeader(const Bytes& words) {
  Bytes b(522, 0);
  b.insert(b.end(), words.begin(), words.end());
  return b;
}

// Builds only the 18-byte header, with no map entries or pixels behind it. The 16-bit fields are
// stored low byte first: a width of 300 becomes 44, 1. The ID length, the map's first index and
// both origins stay zero.
Bytes targaHeader(uint8_t mapType, uint8_t imageType, uint16_t mapLength, uint8_t entrySize, uint16_t width,
                  uint16_t height, uint8_t depth, uint8_t descriptor) {
  return {0,
          mapType,
          imageType,
          0,
          0,
          static_cast<uint8_t>(mapLength),
          static_cast<uint8_t>(mapLength >> 8),
          entrySize,
          0,
          0,
          0,
          0,
          static_cast<uint8_t>(width),
          static_cast<uint8_t>(width >> 8),
          static_cast<uint8_t>(height),
          static_cast<uint8_t>(height >> 8),
          depth,
          descriptor};
}

// A 128-byte header with no picture data. Left and top stay zero, so right and bottom are the last
// column and row: 10 and 10 describe 11 x 11 pixels, whose lines take 12 bytes once rounded up to
// an even number. Bytes 68 to 127 are left zero, and the cases below fill some of them to see when
// a used tail is tolerated.
Bytes pcxHeader(uint16_t right, uint16_t bottom, uint16_t bytesPerLine) {
  Bytes b(128, 0);
  b[0] = 10;
  b[1] = 5;
  b[2] = 1;
  b[3] = 8;
  b[8] = static_cast<uint8_t>(right);
  b[9] = static_cast<uint8_t>(right >> 8);
  b[10] = static_cast<uint8_t>(bottom);
  b[11] = static_cast<uint8_t>(bottom >> 8);
  b[65] = 1;
  b[66] = static_cast<uint8_t>(bytesPerLine);
  b[67] = static_cast<uint8_t>(bytesPerLine >> 8);
  return b;
}

// One file image and the verdict expected from the test of a single format; `what` is printed when
// the verdict differs.
struct SignatureCase {
  const char* what;
  FileType type;
  Bytes contents;
  bool accepted;
};

// Each case asks only the module of its own type. An accepted file must also come out of
// identifyInput as that type, which fails if a format earlier in the order claims it too.
TEST(Signatures, EachTestAcceptsItsFormatOnly) {
  // Nine bytes: the signature, a whole width and only the first half of the height.
  Bytes gifShort = {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1};
  Bytes pcxTail = pcxHeader(10, 10, 12);
  pcxTail[0] = 0;  // no manufacturer byte: the zero tail is all there is to go by
  // Byte 100 lies in the tail, so with the first byte cleared as well neither the marks nor the
  // zero tail speak for PCX.
  pcxTail[100] = 1;
  Bytes pcxMarked = pcxHeader(10, 10, 12);
  pcxMarked[68] = 1;  // palette information, as other programs write it
  pcxMarked[70] = 0x80;
  pcxMarked[120] = 0xFF;
  // This and the next variant keep the used tail of pcxMarked and spoil one mark each, so their
  // refusal shows that the version and the bits per pixel both count.
  Bytes pcxBadVersion = pcxMarked;
  pcxBadVersion[1] = 1;
  Bytes pcxBadBits = pcxMarked;
  pcxBadBits[3] = 3;
  // Edges of 0 and 0 mean a picture of one pixel, not an empty one. With its marks it is accepted;
  // without the first byte even the zero tail is not enough.
  const Bytes pcxOnePixel = pcxHeader(0, 0, 2);
  Bytes pcxOnePixelUnmarked = pcxOnePixel;
  pcxOnePixelUnmarked[0] = 0;
  const SignatureCase cases[] = {
      {"GIF87a", FT_GIF, {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0}, true},
      {"GIF89a is another edition", FT_GIF, {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, false},
      {"GIF87a shorter than 10 bytes", FT_GIF, gifShort, false},
      {"JPEG start of image", FT_JPEG, {0xFF, 0xD8, 0xFF, 0xE0}, true},
      {"JPEG without a following marker", FT_JPEG, {0xFF, 0xD8, 0x00}, false},
      {"TIFF little-endian", FT_TIFF, {'I', 'I', 42, 0, 8, 0, 0, 0}, true},
      {"TIFF big-endian", FT_TIFF, {'M', 'M', 0, 42, 0, 0, 0, 8}, true},
      {"TIFF II with 42 stored big-endian", FT_TIFF, {'I', 'I', 0, 42, 8, 0, 0, 0}, false},
      {"TIFF mixed byte-order marks", FT_TIFF, {'I', 'M', 42, 0}, false},
      {"ILBM", FT_ILBM, {'F', 'O', 'R', 'M', 0, 0, 0, 4, 'I', 'L', 'B', 'M'}, true},
      {"IFF of another form type", FT_ILBM, {'F', 'O', 'R', 'M', 0, 0, 0, 4, '8', 'S', 'V', 'X'}, false},
      {"Sun raster", FT_SUN, {0x59, 0xA6, 0x6A, 0x95, 0, 0}, true},
      {"Sun raster byte-swapped", FT_SUN, {0x95, 0x6A, 0xA6, 0x59}, false},
      {"PICT version 1", FT_PICT, pictHeader({0, 0, 0x11, 0x01}), true},
      {"PICT version 2", FT_PICT, pictHeader({0x00, 0x11, 0x02, 0xFF, 0x0C, 0x00}), true},
      {"PICT version 2 with a wrong header", FT_PICT, pictHeader({0x00, 0x11, 0x02, 0xFF, 0x0B, 0x00}), false},
      {"PICT with only zero words to the end", FT_PICT, pictHeader({0, 0, 0, 0}), false},
      {"TARGA true colour", FT_TARGA, targaHeader(0, 2, 0, 0, 4, 4, 24, 0x20), true},
      {"TARGA colour map type 2", FT_TARGA, targaHeader(2, 2, 0, 0, 4, 4, 24, 0), false},
      {"TARGA image type 4", FT_TARGA, targaHeader(0, 4, 0, 0, 4, 4, 24, 0), false},
      {"TARGA entry size 8", FT_TARGA, targaHeader(1, 1, 2, 8, 4, 4, 8, 0), false},
      {"TARGA zero width without a map", FT_TARGA, targaHeader(0, 2, 0, 0, 0, 4, 24, 0), false},
      {"TARGA zero width with a map", FT_TARGA, targaHeader(1, 1, 2, 24, 0, 4, 8, 0), true},
      {"TARGA descriptor bit 6", FT_TARGA, targaHeader(0, 2, 0, 0, 4, 4, 24, 0x40), false},
      {"TARGA cut before its descriptor", FT_TARGA, Bytes{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0, 24},
       false},
      {"PCX", FT_PCX, pcxHeader(10, 10, 12), true},
      {"PCX with a zero bytes-per-line", FT_PCX, pcxHeader(10, 10, 0), false},
      {"PCX without its marks and a non-zero filler byte", FT_PCX, pcxTail, false},
      {"PCX with its marks and a used tail", FT_PCX, pcxMarked, true},
      {"PCX version 1 and a used tail", FT_PCX, pcxBadVersion, false},
      {"PCX of 3 bits per pixel and a used tail", FT_PCX, pcxBadBits, false},
      {"PCX of one pixel (zero edges) with its marks", FT_PCX, pcxOnePixel, true},
      {"PCX of one pixel without its marks", FT_PCX, pcxOnePixelUnmarked, false},
      {"PCX shorter than its header", FT_PCX, testsupport::prefix(pcxHeader(10, 10, 12), 127), false},
      {"raw", FT_RAW, {'k', 'v', 'x', 'r', 'a', 'w', 0, 2}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The name has an extension, so completion cannot turn it into another file, and each case has
    // a directory to itself.
    std::string name = dir.file("f.x");
    testsupport::writeFile(name, c.contents);
    // The result is compared with exactly 1 or 0, so a test that returned some other non-zero
    // value would fail here.
    EXPECT_EQ(formatModule(c.type)->identify(name.c_str()), c.accepted ? 1 : 0) << c.what;
    // A refused file is not passed to identifyInput, because another format may still accept it.
    if (c.accepted) {
      // The first format in the driver's order that accepts is the one the file is taken for.
      EXPECT_EQ(identifyInput(name), c.type) << c.what;
    }
  }
}

// The order decides the result whenever two tests accept the same file, so adding or moving a
// format in the driver's list has to be matched here.
TEST(Signatures, AreTriedInTheirOrder) {
  const FileType expected[] = {FT_GIF, FT_JPEG, FT_RAW, FT_TIFF, FT_ILBM, FT_SUN, FT_PICT, FT_TARGA, FT_PCX};
  std::vector<FileType> tried;
  for (const FormatModule* m : identificationOrder()) tried.push_back(m->type);
  EXPECT_EQ(tried, std::vector<FileType>(std::begin(expected), std::end(expected)));
}

// A file that cannot be opened counts as a refusal by each format, not as the end of the run. The
// name has no extension, so completion is tried too and finds nothing in the empty directory.
TEST(Signatures, MissingFileFailsEveryTest) {
  TempDir dir;
  std::string name = dir.file("missing");
  for (const FormatModule* m : identificationOrder()) EXPECT_EQ(m->identify(name.c_str()), 0) << m->name;
  EXPECT_EQ(identifyInput(name), FT_NONE);
}

TEST(CheckAndFix, CompletesANameWithoutExtension) {
  TempDir dir;
  const Bytes gif = {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0};
  testsupport::writeFile(dir.file("photo.gif"), gif);
  std::string name = dir.file("photo");
  // dir.file() paths contain no '.', so completion applies.
  ASSERT_EQ(name.find('.'), std::string::npos);
  // The name is passed by reference: identifyInput both returns the type and rewrites the name to
  // the file it found, so the caller opens photo.gif and not photo.
  EXPECT_EQ(identifyInput(name), FT_GIF);
  EXPECT_EQ(name, dir.file("photo.gif"));

  // A name with a '.' is never extended.
  std::string dotted = dir.file("photo.x");
  // photo.gif lies in the same directory, so swapping .x for .gif would succeed and show up as a
  // result of 1 and a changed name.
  EXPECT_EQ(checkAndFix(FT_GIF, dotted), 0);
  EXPECT_EQ(dotted, dir.file("photo.x"));
}

// Only a '.' in the last part of the path counts as an extension. A search through the whole path
// would stop at dir.v2 and leave the name uncompleted.
TEST(CheckAndFix, ADotInADirectoryIsNoExtension) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("dir.v2").c_str(), 0700), 0);
  testsupport::writeFile(dir.file("dir.v2/photo.gif"), {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0});
  std::string name = dir.file("dir.v2/photo");
  EXPECT_EQ(identifyInput(name), FT_GIF);
  EXPECT_EQ(name, dir.file("dir.v2/photo.gif"));
}

// Both files hold the same valid signature, so only the order of the extensions can decide: im8
// comes before im3.
TEST(CheckAndFix, SunExtensionsAreTriedInOrder) {
  TempDir dir;
  const Bytes sun = {0x59, 0xA6, 0x6A, 0x95};
  testsupport::writeFile(dir.file("img.im8"), sun);
  testsupport::writeFile(dir.file("img.im3"), sun);
  std::string name = dir.file("img");
  EXPECT_EQ(checkAndFix(FT_SUN, name), 1);
  EXPECT_EQ(name, dir.file("img.im8"));
}

TEST(CheckAndFix, ABareNameIsTriedBeforeEachExtension) {
  TempDir dir;
  // "photo" itself is a TIFF file and "photo.gif" a GIF: GIF's turn finds photo.gif first.
  testsupport::writeFile(dir.file("photo"), {'I', 'I', 42, 0});
  testsupport::writeFile(dir.file("photo.gif"), {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0});
  std::string name = dir.file("photo");
  // GIF refuses the bare photo but then tries photo.gif, all before TIFF is asked. If every format
  // saw the bare name first, the answer would be FT_TIFF.
  EXPECT_EQ(identifyInput(name), FT_GIF);
  EXPECT_EQ(name, dir.file("photo.gif"));
}

// FT_PALETTE is a FileType but no input format. The run ends by the RunEnded exception, which lets
// the test go on, and no attempt is made to open "x".
TEST(CheckAndFix, AnIllegalTypeEndsTheRun) {
  std::string name = "x";
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(checkAndFix(FT_PALETTE, name), RunEnded);
  // The whole of stderr is compared, including the two spaces after the colon. The 3 is the
  // numeric value of FT_PALETTE, so renumbering the enum changes this text.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "checkAndFix:  illegal fileType (3)\n");
}

}  // namespace
