// The emulated screen: everything a monitor needs to show the picture, in one fixed layout that
// lives in a shared mapping (a file, so that the picture outlives the program that drew it).
//
// chromav writes it through the emulated adapters (display/platform/emulator.cpp); the monitor
// program (display/monitor/) only reads it, apart from the key ring, where it posts the keys
// pressed in its window. Neither side trusts the contents: every value used to size or index
// something is checked or masked where it is used (`visibleScreen`, the bank decoders).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The emulated card families, one per family the detection knows, plus none.
enum class AdapterFamily : uint8_t {
  None = 0,
  Ati,
  Everex,
  EverexTrident,  // an Everex board built on a Trident chip
  Trident,
  Video7,
  Cirrus,
  Paradise,
  Chips,
  TsengEt3000,
  TsengEt4000,
  AheadA,
  AheadB,
  Oak,
};
constexpr int ADAPTER_FAMILY_COUNT = 14;

// The name a user gives the family in CHROMAV_ADAPTER, and back. Unknown names give false.
const char* adapterFamilyName(AdapterFamily family);
bool adapterFamilyFromName(const std::string& name, AdapterFamily& family);

// What the VGA side of the card is showing.
enum VgaMode : uint8_t {
  VGA_TEXT = 0,        // 80 x 25 colour text (mode 3): no picture
  VGA_640X400X256 = 1  // the 256-colour mode, one byte per pixel from linear address 0
};

constexpr uint32_t VGA_WIDTH = 640;
constexpr uint32_t VGA_HEIGHT = 400;
constexpr uint32_t VRAM_SIZE = 1u << 20;      // 1 MB of linear video memory (power of two)
constexpr uint32_t TEXT_PAGE_BASE = 0x18000;  // where B800:0000 lands in video memory
constexpr uint32_t ROM_SIZE = 0x8000;         // the video BIOS ROM at C000:0000
constexpr uint32_t MAX_8514_WIDTH = 1280;
constexpr uint32_t MAX_8514_HEIGHT = 1024;
constexpr size_t KEY_RING_SIZE = 64;          // power of two

// The registers of the card that programs can reach through the I/O ports. Index registers and
// the extension latches of every family sit side by side; each family uses its own.
struct AdapterRegisters {
  uint8_t misc;                 // miscellaneous output (written at 3C2h, read at 3CCh)
  uint8_t seqIndex, gcIndex, crtcIndex, extIndex, chipsIndex;
  uint8_t seq[256];             // sequencer, 3C4h/3C5h
  uint8_t gc[256];              // graphics controller, 3CEh/3CFh
  uint8_t crtc[256];            // CRT controller, 3D4h/3D5h
  uint8_t ext[256];             // extended registers at 1CEh/1CFh
  uint8_t chipsExt[256];        // extended registers at 3D6h/3D7h
  uint8_t port3BF, port3D8, port3CD, port3D0, port3DE, port3DF, port46E8, port103;
  uint8_t tridentNewMode;       // reading sequencer 0Bh switches to the new register set
  uint8_t tridentPage;          // the page decoded from sequencer 0Eh
  uint8_t extensionsOn;         // sequencer 6 unlock state (the families that have one)
};

// The emulated 8514/A adapter's state.
struct Adapter8514State {
  uint8_t present;              // 1 when the adapter exists
  uint8_t active;               // 1 while it drives the screen instead of the VGA
  uint8_t dacBits;              // 8 or 6
  uint8_t grantsEightBitDac;    // whether a request for an 8-bit DAC is granted
  uint16_t largestWidth;        // 640, 1024 or 1280
  uint16_t width, height;       // the mode in use
  uint8_t paletteMask, writeMask, foregroundMix, backgroundMix;
  uint8_t foreground, background;
  int16_t scissorTop, scissorBottom, scissorLeft, scissorRight;
  uint8_t dac[256 * 3];
};

constexpr char SCREEN_MAGIC[8] = {'c', 'h', 'r', 'v', 's', 'c', 'r', 'n'};
constexpr uint32_t SCREEN_VERSION = 1;

struct ScreenState {
  char magic[8];
  uint32_t version;
  uint32_t size;                // sizeof(ScreenState)
  uint32_t generation;          // increased after every change a monitor should show
  uint32_t keyHead;             // written by the monitor: keys posted
  uint32_t keyTail;             // written by chromav: keys taken
  uint8_t keys[KEY_RING_SIZE];
  uint8_t adapter;              // AdapterFamily of the card in the machine
  uint8_t vgaMode;              // VgaMode
  uint8_t dac[256 * 3];         // the VGA DAC, 6 bits per component
  AdapterRegisters regs;
  Adapter8514State a8514;
  uint8_t rom[ROM_SIZE];
  uint8_t vram[VRAM_SIZE];
  uint8_t vram8514[MAX_8514_WIDTH * MAX_8514_HEIGHT];  // rows of MAX_8514_WIDTH bytes
};

// Brings a freshly made (or unusable) state to power-on: text mode, the card's registers at
// their start values, video memory cleared, no 8514/A (its settings are applied by the caller).
void powerOnScreen(ScreenState& state, AdapterFamily family);
// The miscellaneous output register of the card at power-on and after a mode set.
uint8_t startingMisc(AdapterFamily family);
// True when the state carries the magic, version and size of this build.
bool screenLayoutValid(const ScreenState& state);

// The picture the screen shows now, as red, green, blue rows; false (and nothing) in text mode.
// A 6-bit DAC component v shows as (v * 255 + 31) / 63.
struct ScreenPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
};
bool visibleScreen(const ScreenState& state, ScreenPicture& picture);
// The geometry only (what a window must be sized to); false in text mode.
bool visibleSize(const ScreenState& state, uint32_t& width, uint32_t& height);

// Where the screen-state file lives: CHROMAV_SCREEN, else $XDG_RUNTIME_DIR/chromav-screen, else
// $TMP/chromav-screen-<uid>, else /tmp/chromav-screen-<uid>.
std::string defaultScreenPath();

// A shared mapping of a screen-state file, opened (and made or repaired) under a lock.
class ScreenMapping {
 public:
  ScreenMapping() = default;
  ~ScreenMapping();
  ScreenMapping(const ScreenMapping&) = delete;
  ScreenMapping& operator=(const ScreenMapping&) = delete;
  // Maps `path`, creating it owner-only when missing. A file of another owner, a link or a
  // special file is refused. When `create` is false a missing or malformed file is refused too.
  // Returns the state or null; `madeNew` tells whether it was (re)initialised to power-on with
  // `family`.
  ScreenState* open(const std::string& path, bool create, AdapterFamily family, bool& madeNew);
  void close();
  ScreenState* state() const { return state_; }

 private:
  ScreenState* state_ = nullptr;
  int fd_ = -1;
};

// The lock file a running monitor holds for `screenPath`.
std::string monitorLockPath(const std::string& screenPath);

// The key ring: the monitor posts, chromav takes. Both sides mask the counters.
void postKey(ScreenState& state, uint8_t key);
bool takeKey(ScreenState& state);
void dropPendingKeys(ScreenState& state);
void bumpGeneration(ScreenState& state);
uint32_t loadGeneration(const ScreenState& state);
