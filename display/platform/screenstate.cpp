/*
 * Creates, checks and reads the screen state that two programs share through a mapped file.
 * ScreenMapping::open maps the file under a lock and has powerOnScreen fill it when
 * screenLayoutValid rejects what is there. visibleScreen turns video memory and DAC registers into
 * RGB rows, with visibleSize deciding which adapter is showing and at what size. After opening,
 * the lock is gone: the key ring and the generation counter are passed between the programs with
 * atomic loads and stores alone.
 */
#include "display/platform/screenstate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct FamilyName {
  AdapterFamily family;
  const char* name;
};

// Lookups scan the table, so the order of rows is free. A new family needs a row here and a higher
// ADAPTER_FAMILY_COUNT: a row too few would leave a null name, which the string comparison in
// adapterFamilyFromName cannot take.
constexpr FamilyName kFamilyNames[ADAPTER_FAMILY_COUNT] = {
    {AdapterFamily::None, "none"},
    {AdapterFamily::Ati, "ati"},
    {AdapterFamily::Everex, "everex"},
    {AdapterFamily::EverexTrident, "everex-trident"},
    {AdapterFamily::Trident, "trident"},
    {AdapterFamily::Video7, "video7"},
    {AdapterFamily::Cirrus, "cirrus"},
    {AdapterFamily::Paradise, "paradise"},
    {AdapterFamily::Chips, "chips"},
    {AdapterFamily::TsengEt3000, "et3000"},
    {AdapterFamily::TsengEt4000, "et4000"},
    {AdapterFamily::AheadA, "ahead-a"},
    {AdapterFamily::AheadB, "ahead-b"},
    {AdapterFamily::Oak, "oak"},
};

// Adding 31, just under half of 63, rounds to the nearest value: 0 gives 0, 32 gives 8191 / 63 =
// 130 and 63 gives 255. Bits above the low six are ignored.
uint8_t widenSixBits(uint8_t v) { return static_cast<uint8_t>(((v & 0x3F) * 255 + 31) / 63); }

}  // namespace

const char* adapterFamilyName(AdapterFamily family) {
  for (const auto& entry : kFamilyNames) {
    if (entry.family == family) return entry.name;
  }
  return "none";
}

// The match is exact, case included, and `family` is left untouched when there is none.
bool adapterFamilyFromName(const std::string& name, AdapterFamily& family) {
  for (const auto& entry : kFamilyNames) {
    if (name == entry.name) {
      family = entry.family;
      return true;
    }
  }
  return false;
}

void powerOnScreen(ScreenState& state, AdapterFamily family) {
  // Saved before the memset wipes it. Head and tail both restart from this count, so the ring is
  // empty while a monitor that is already posting keeps counting from where it was.
  const uint32_t keyHead = state.keyHead;
  std::memset(static_cast<void*>(&state), 0, sizeof(ScreenState));
  std::memcpy(state.magic, SCREEN_MAGIC, sizeof(SCREEN_MAGIC));
  state.version = SCREEN_VERSION;
  state.size = sizeof(ScreenState);
  state.keyHead = state.keyTail = keyHead;
  state.adapter = static_cast<uint8_t>(family);
  state.vgaMode = VGA_TEXT;
  state.regs.misc = startingMisc(family);
  // The ROM carries the BIOS signature every VGA BIOS starts with; only one family puts its
  // identification at offset 40h.
  state.rom[0] = 0x55;
  state.rom[1] = 0xAA;
  // The third byte of a BIOS ROM gives its length in units of 512 bytes: 0x8000 / 512 = 64.
  state.rom[2] = ROM_SIZE / 512;
  if (family == AdapterFamily::Ati) {
    state.rom[0x40] = '3';
    state.rom[0x41] = '1';
  }
  // `present` and `active` stay 0 from the memset; these are only the defaults for an adapter
  // enabled later.
  state.a8514.dacBits = 6;
  state.a8514.largestWidth = 640;
  state.a8514.grantsEightBitDac = 1;
}

// 0x63 is 0x43 with bit 5 (0x20) set.
uint8_t startingMisc(AdapterFamily family) {
  // Bit 5 takes part in paging on some families; it starts where it selects the first page.
  return family == AdapterFamily::Everex ? 0x63 : 0x43;
}

// The size check also catches a changed struct whose version was not raised. Nothing beyond the
// header is examined, so other fields still have to be checked where they are used.
bool screenLayoutValid(const ScreenState& state) {
  return std::memcmp(state.magic, SCREEN_MAGIC, sizeof(SCREEN_MAGIC)) == 0 &&
         state.version == SCREEN_VERSION && state.size == sizeof(ScreenState);
}

// The 8514/A takes precedence over the VGA while it is active. On false, width and height keep
// their old values.
bool visibleSize(const ScreenState& state, uint32_t& width, uint32_t& height) {
  if (state.a8514.present != 0 && state.a8514.active != 0) {
    const uint32_t w = state.a8514.width;
    const uint32_t h = state.a8514.height;
    // The mode comes from the shared file. Accepting just these three pairs keeps every row and
    // column that visibleScreen reads inside vram8514.
    if (!((w == 640 && h == 480) || (w == 1024 && h == 768) || (w == 1280 && h == 1024))) {
      return false;
    }
    width = w;
    height = h;
    return true;
  }
  if (state.vgaMode != VGA_640X400X256) return false;
  width = VGA_WIDTH;
  height = VGA_HEIGHT;
  return true;
}

bool visibleScreen(const ScreenState& state, ScreenPicture& picture) {
  uint32_t width = 0, height = 0;
  if (!visibleSize(state, width, height)) return false;
  picture.width = width;
  picture.height = height;
  picture.rgb.assign(static_cast<size_t>(width) * height * 3, 0);
  const bool on8514 = state.a8514.present != 0 && state.a8514.active != 0;
  const uint8_t* dac = on8514 ? state.a8514.dac : state.dac;
  // The VGA DAC has six bits per component, so only the 8514/A can be shown unwidened.
  const bool eightBit = on8514 && state.a8514.dacBits == 8;
  // The DAC as the monitor sees it, once per entry.
  uint8_t shown[256 * 3];
  // Converting the 768 components once spares doing it for each of up to 1280 x 1024 pixels.
  for (size_t i = 0; i < sizeof(shown); ++i) shown[i] = eightBit ? dac[i] : widenSixBits(dac[i]);
  // The 8514/A's palette mask decides which bits of a pixel reach its DAC.
  const uint8_t mask = on8514 ? state.a8514.paletteMask : 0xFF;
  uint8_t* out = picture.rgb.data();
  for (uint32_t y = 0; y < height; ++y) {
    // The 8514/A stride stays 1280 bytes in narrower modes, matching how lib8514.cpp draws; VGA
    // rows are packed at 640.
    const uint8_t* row = on8514 ? state.vram8514 + static_cast<size_t>(y) * MAX_8514_WIDTH
                                : state.vram + static_cast<size_t>(y) * VGA_WIDTH;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* c = shown + 3 * static_cast<size_t>(row[x] & mask);
      *out++ = c[0];
      *out++ = c[1];
      *out++ = c[2];
    }
  }
  return true;
}

std::string defaultScreenPath() {
  const char* chosen = std::getenv("CHROMAV_SCREEN");
  // An empty variable counts as unset. This one names the file itself, while the others name a
  // directory.
  if (chosen != nullptr && chosen[0] != '\0') return chosen;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/chromav-screen";
  const std::string user = std::to_string(static_cast<unsigned long>(::getuid()));
  const char* tmp = std::getenv("TMP");
  if (tmp != nullptr && tmp[0] != '\0') return std::string(tmp) + "/chromav-screen-" + user;
  return "/tmp/chromav-screen-" + user;
}

std::string monitorLockPath(const std::string& screenPath) { return screenPath + ".lock"; }

ScreenMapping::~ScreenMapping() { close(); }

// May be called repeatedly, since each handle is reset once released. Pointers obtained from
// open() or state() are invalid afterwards.
void ScreenMapping::close() {
  if (state_ != nullptr) ::munmap(state_, sizeof(ScreenState));
  state_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ScreenState* ScreenMapping::open(const std::string& path, bool create, AdapterFamily family,
                                 bool& madeNew) {
  // A mapping held from an earlier call is released first. The members are set again only at the
  // very end, so a failed open leaves the object closed.
  close();
  madeNew = false;
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Checked on the open descriptor rather than the path, so the file examined is the one that gets
  // mapped.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return nullptr;
  }
  // Two programs opening at once must not both initialise the file.
  ::flock(fd, LOCK_EX);
  // Measured again under the lock, because another program may have sized the file while this one
  // waited.
  const bool rightSize = ::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(ScreenState));
  if (!rightSize) {
    // Cutting to 0 first discards the old bytes, so the regrown file reads as zeros, fails the
    // layout check below and is powered on.
    if (!create || ::ftruncate(fd, 0) != 0 ||
        ::ftruncate(fd, static_cast<off_t>(sizeof(ScreenState))) != 0) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
      return nullptr;
    }
  }
  void* memory = ::mmap(nullptr, sizeof(ScreenState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return nullptr;
  }
  auto* state = static_cast<ScreenState*>(memory);
  if (!screenLayoutValid(*state)) {
    if (!create) {
      ::munmap(memory, sizeof(ScreenState));
      ::flock(fd, LOCK_UN);
      ::close(fd);
      return nullptr;
    }
    powerOnScreen(*state, family);
    madeNew = true;
  }
  ::flock(fd, LOCK_UN);
  fd_ = fd;
  state_ = state;
  return state;
}

void postKey(ScreenState& state, uint8_t key) {
  // The counters run freely and wrap at 32 bits; their unsigned difference is the number of
  // waiting keys, so head 2 and tail 0xFFFFFFFE mean 4.
  const uint32_t head = __atomic_load_n(&state.keyHead, __ATOMIC_ACQUIRE);
  const uint32_t tail = __atomic_load_n(&state.keyTail, __ATOMIC_ACQUIRE);
  if (head - tail >= KEY_RING_SIZE) return;  // full: the key is lost, as on a full keyboard buffer
  // Masking needs a power-of-two ring: head 70 uses slot 6. The key is stored before the head is
  // released, so a reader that sees the new head sees the key. Load and store of the head are
  // separate steps, which allows for one poster only.
  state.keys[head & (KEY_RING_SIZE - 1)] = key;
  __atomic_store_n(&state.keyHead, head + 1, __ATOMIC_RELEASE);
}

// Uses up one key without returning its value. With head 100 and tail 3 the gap of 97 exceeds the
// ring, so the tail jumps to 100 and the call still reports a key.
bool takeKey(ScreenState& state) {
  const uint32_t head = __atomic_load_n(&state.keyHead, __ATOMIC_ACQUIRE);
  const uint32_t tail = __atomic_load_n(&state.keyTail, __ATOMIC_ACQUIRE);
  if (head == tail) return false;
  // A counter left far ahead by a damaged file is brought back rather than trusted.
  const uint32_t next = head - tail > KEY_RING_SIZE ? head : tail + 1;
  __atomic_store_n(&state.keyTail, next, __ATOMIC_RELEASE);
  return true;
}

void dropPendingKeys(ScreenState& state) {
  // Moves only the tail, the taker's own counter, so it does not disturb a monitor that is
  // posting.
  __atomic_store_n(&state.keyTail, __atomic_load_n(&state.keyHead, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
}

// To be called after the picture's bytes are written: the release here pairs with the acquire in
// loadGeneration, so whoever sees the new number sees those bytes too.
void bumpGeneration(ScreenState& state) { __atomic_add_fetch(&state.generation, 1, __ATOMIC_RELEASE); }

uint32_t loadGeneration(const ScreenState& state) {
  return __atomic_load_n(&state.generation, __ATOMIC_ACQUIRE);
}
