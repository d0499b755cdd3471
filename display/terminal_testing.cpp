#include "display/terminal_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace terminaltesting {

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find(separator);; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One chunk's base64 (each chunk is padded on its own).
void decodeBase64(const std::string& text, testsupport::Bytes& out) {
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int d = base64Digit(c);
    if (d < 0) continue;
    bits = bits << 6 | static_cast<uint32_t>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
}

}  // namespace

void colourOf(const std::string& setting, uint8_t rgb[3]) {
  const std::vector<std::string> p = split(setting, ';');
  rgb[0] = rgb[1] = rgb[2] = 0;
  if (p.size() == 4 && p[0] == "2") {
    for (int k = 0; k < 3; ++k) rgb[k] = static_cast<uint8_t>(std::atoi(p[k + 1].c_str()));
  } else if (p.size() == 2 && p[0] == "5") {
    const int n = std::atoi(p[1].c_str());
    static const uint8_t levels[6] = {0, 95, 135, 175, 215, 255};
    if (n >= 16 && n < 232) {
      rgb[0] = levels[(n - 16) / 36];
      rgb[1] = levels[((n - 16) / 6) % 6];
      rgb[2] = levels[(n - 16) % 6];
    } else if (n >= 232 && n < 256) {
      rgb[0] = rgb[1] = rgb[2] = static_cast<uint8_t>(8 + 10 * (n - 232));
    }
  }
}

TerminalModel::TerminalModel(int columns, int rows, uint32_t cellWidth, uint32_t cellHeight, Answers answers)
    : columns_(columns), rows_(rows), cellWidth_(cellWidth), cellHeight_(cellHeight), answers_(std::move(answers)) {}

void TerminalModel::resize(int columns, int rows) {
  columns_ = columns;
  rows_ = rows;
  const size_t size = static_cast<size_t>(columns_) * rows_;
  cells_.assign(size, Cell{});
  sixelPixels_.assign(size * cellWidth_ * cellHeight_ * 3, 0);
  sixelPainted_.assign(size * cellWidth_ * cellHeight_, false);
}

std::string TerminalModel::feed(const std::string& bytes) {
  all_ += bytes;
  pending_ += bytes;
  std::string reply;
  size_t i = 0;
  while (i < pending_.size()) {
    const unsigned char c = static_cast<unsigned char>(pending_[i]);
    if (c == 0x1B) {
      const size_t used = escape(i, reply);
      if (used == 0) break;  // incomplete: wait for more
      i += used;
      continue;
    }
    size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + length > pending_.size()) break;
    uint32_t code = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(pending_[i + k]) & 0x3F);
    if (!inAlternate_) text_ += pending_.substr(i, length);
    character(code);
    i += length;
  }
  pending_.erase(0, i);
  return reply;
}

void TerminalModel::character(uint32_t c) {
  if (!inAlternate_) {
    if (c == '\r') {
      normalColumn_ = 0;
    } else if (c == '\n') {
      ++normalRow_;
    } else {
      if (normal_.size() <= static_cast<size_t>(normalRow_)) normal_.resize(static_cast<size_t>(normalRow_) + 1);
      std::vector<Cell>& line = normal_[static_cast<size_t>(normalRow_)];
      if (line.size() <= static_cast<size_t>(normalColumn_)) line.resize(static_cast<size_t>(normalColumn_) + 1);
      line[static_cast<size_t>(normalColumn_++)] = {c >= 0x80, c, foreground_, background_};
    }
    return;
  }
  if (c < 0x20) return;
  if (row_ >= 0 && row_ < rows_ && column_ >= 0 && column_ < columns_) {
    cells_[static_cast<size_t>(row_) * columns_ + column_] = {true, c, foreground_, background_};
  }
  ++column_;
}

size_t TerminalModel::escape(size_t at, std::string& reply) {
  if (at + 1 >= pending_.size()) return 0;
  const char kind = pending_[at + 1];
  if (kind == '7' || kind == '8') {
    if (!inAlternate_) {
      if (kind == '7') {
        savedRow_ = normalRow_;
        savedColumn_ = normalColumn_;
      } else {
        normalRow_ = savedRow_;
        normalColumn_ = savedColumn_;
      }
    }
    return 2;
  }
  if (kind == 'P' || kind == '_') {
    const size_t end = pending_.find("\x1b\\", at + 2);
    if (end == std::string::npos) return 0;
    const std::string body = pending_.substr(at + 2, end - at - 2);
    if (kind == 'P') {
      sixel(body);
    } else {
      kitty(body, reply);
    }
    return end - at + 2;
  }
  if (kind == ']') {
    // The end is BEL or ESC \; found with find_first_of, which is quick over a long image.
    size_t end = pending_.find_first_of("\a\x1b", at + 2);
    while (end != std::string::npos && pending_[end] == '\x1b' && pending_.compare(end, 2, "\x1b\\") != 0) {
      end = pending_.find_first_of("\a\x1b", end + 1);
    }
    if (end == std::string::npos || end >= pending_.size()) return 0;
    iterm2(pending_.substr(at + 2, end - at - 2));
    return end - at + (pending_[end] == '\a' ? 1 : 2);
  }
  if (kind != '[') return 2;
  size_t end = at + 2;
  while (end < pending_.size() && !(pending_[end] >= 0x40 && pending_[end] <= 0x7E)) ++end;
  if (end >= pending_.size()) return 0;
  csi(pending_.substr(at + 2, end - at - 2), pending_[end], reply);
  return end - at + 1;
}

void TerminalModel::csi(const std::string& params, char final, std::string& reply) {
  const size_t size = static_cast<size_t>(columns_) * rows_;
  const size_t pixels = size * cellWidth_ * cellHeight_;
  if (final == 'H') {
    const size_t semi = params.find(';');
    row_ = (params.empty() ? 1 : std::atoi(params.c_str())) - 1;
    column_ = (semi == std::string::npos ? 1 : std::atoi(params.c_str() + semi + 1)) - 1;
  } else if (final == 'A' || final == 'B') {
    const int n = params.empty() ? 1 : std::atoi(params.c_str());
    int& row = inAlternate_ ? row_ : normalRow_;
    row = final == 'A' ? std::max(0, row - n) : row + n;
  } else if (final == 'J' && params == "2") {
    if (inAlternate_) {
      cells_.assign(size, Cell{});
      sixelPixels_.assign(pixels * 3, 0);
      sixelPainted_.assign(pixels, false);
    }
  } else if (final == 'm') {
    colours(params);
  } else if ((final == 'h' || final == 'l') && params == "?1049") {
    if (final == 'h') {
      inAlternate_ = true;
      cells_.assign(size, Cell{});
      sixelPixels_.assign(pixels * 3, 0);
      sixelPainted_.assign(pixels, false);
      ++entered_;
    } else if (inAlternate_) {
      leftCells_ = cells_;
      leftSixelPixels_ = sixelPixels_;
      leftSixelPainted_ = sixelPainted_;
      leftPlacements_ = placements_.empty() ? deletedPlacements_ : placements_;
      inAlternate_ = false;
    }
  } else if ((final == 'h' || final == 'l') && params == "?25") {
    cursorHidden_ = final == 'l';
  } else if (final == 'c' && (params.empty() || params == "0")) {
    if (!answers_.deviceAttributes.empty()) reply += "\x1b[" + answers_.deviceAttributes;
  } else if (final == 't' && params == "16") {
    if (answers_.cellWidth != 0) {
      reply += "\x1b[6;" + std::to_string(answers_.cellHeight) + ";" + std::to_string(answers_.cellWidth) + "t";
    }
  } else if (final == 't' && params == "14") {
    if (answers_.cellWidth != 0) {
      reply += "\x1b[4;" + std::to_string(answers_.cellHeight * rows_) + ";" +
               std::to_string(answers_.cellWidth * columns_) + "t";
    }
  }
}

void TerminalModel::colours(const std::string& params) {
  const std::vector<std::string> p = split(params, ';');
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].empty() || p[i] == "0") {
      foreground_.clear();
      background_.clear();
    } else if ((p[i] == "38" || p[i] == "48") && i + 1 < p.size()) {
      std::string& target = p[i] == "38" ? foreground_ : background_;
      const size_t count = p[i + 1] == "2" ? 4 : 2;
      target.clear();
      for (size_t k = 1; k <= count && i + k < p.size(); ++k) target += (k > 1 ? ";" : "") + p[i + k];
      i += count;
    } else if (p[i] == "39") {
      foreground_.clear();
    } else if (p[i] == "49") {
      background_.clear();
    }
  }
}

void TerminalModel::paint(int x, int y, const uint8_t* rgb) {
  if (!inAlternate_ || x < 0 || y < 0 || x >= pixelWidth() || y >= pixelHeight()) return;
  const size_t at = static_cast<size_t>(y) * pixelWidth() + x;
  std::copy(rgb, rgb + 3, sixelPixels_.begin() + static_cast<std::ptrdiff_t>(at * 3));
  sixelPainted_[at] = true;
}

// A sixel image, as a VT340 with 256 colour registers draws it: registers given in percent
// (v = (p * 255 + 50) / 100), six rows a line, '$' back to the line's start, '-' to the next line.
void TerminalModel::sixel(const std::string& body) {
  const size_t q = body.find('q');
  if (q == std::string::npos) return;
  ++sixelImages_;
  const int left = column_ * static_cast<int>(cellWidth_), top = row_ * static_cast<int>(cellHeight_);
  uint32_t height = 0;
  std::map<int, std::array<uint8_t, 3>> registers;
  int colour = 0, x = 0, line = 0;
  size_t i = q + 1;
  auto number = [&](size_t& k) {
    int v = 0;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') v = v * 10 + (body[k++] - '0');
    return v;
  };
  while (i < body.size()) {
    const char c = body[i];
    if (c == '"') {
      size_t k = i + 1;
      std::vector<int> values;
      for (;;) {
        values.push_back(number(k));
        if (k < body.size() && body[k] == ';') {
          ++k;
          continue;
        }
        break;
      }
      if (values.size() == 4) height = static_cast<uint32_t>(values[3]);
      i = k;
    } else if (c == '#') {
      size_t k = i + 1;
      colour = number(k);
      if (k < body.size() && body[k] == ';') {
        ++k;
        const int system = number(k);
        std::array<uint8_t, 3> rgb{};
        for (int n = 0; n < 3 && k < body.size() && body[k] == ';'; ++n) {
          ++k;
          rgb[static_cast<size_t>(n)] = static_cast<uint8_t>((number(k) * 255 + 50) / 100);
        }
        if (system == 2) registers[colour] = rgb;
      }
      i = k;
    } else if (c == '$') {
      x = 0;
      ++i;
    } else if (c == '-') {
      x = 0;
      ++line;
      ++i;
    } else if (c == '!' || (c >= '?' && c <= '~')) {
      int count = 1;
      size_t k = i;
      if (c == '!') {
        ++k;
        count = number(k);
      }
      if (k >= body.size()) break;
      const int bits = body[k] - '?';
      const std::array<uint8_t, 3> rgb = registers[colour];
      for (int n = 0; n < count; ++n, ++x) {
        for (int r = 0; r < 6; ++r) {
          const uint32_t y = static_cast<uint32_t>(line * 6 + r);
          if ((bits >> r & 1) != 0 && (height == 0 || y < height)) paint(left + x, top + static_cast<int>(y), rgb.data());
        }
      }
      i = k + 1;
    } else {
      ++i;
    }
  }
  if (!inAlternate_) {
    normalImageRow_ = normalRow_;
    normalImageHeight_ = height;
  }
}

void TerminalModel::kitty(const std::string& body, std::string& reply) {
  if (body.empty() || body[0] != 'G') return;
  const size_t semi = body.find(';');
  const std::string control = body.substr(1, semi == std::string::npos ? std::string::npos : semi - 1);
  const std::string payload = semi == std::string::npos ? "" : body.substr(semi + 1);
  std::map<std::string, std::string> keys;
  for (const std::string& pair : split(control, ',')) {
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) keys[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  if (kittyControl_.empty() && keys.count("a") != 0 && keys["a"] == "q") {
    if (answers_.kitty) reply += "\x1b_Gi=" + keys["i"] + ";OK\x1b\\";
    return;
  }
  if (kittyControl_.empty() && keys.count("a") != 0 && keys["a"] == "d") {
    const std::string what = keys.count("d") != 0 ? keys["d"] : "a";
    if (what == "A" || what == "a") {
      deletedPlacements_ = std::move(placements_);
      placements_.clear();
    } else if (what == "I" || what == "i") {
      const uint32_t id = static_cast<uint32_t>(std::atoi(keys["i"].c_str()));
      placements_.erase(std::remove_if(placements_.begin(), placements_.end(),
                                       [&](const KittyPlacement& p) { return p.id == id; }),
                        placements_.end());
    }
    return;
  }
  if (kittyControl_.empty()) kittyControl_ = control;
  decodeBase64(payload, kittyData_);
  if (keys.count("m") != 0 && keys["m"] == "1") return;
  // The whole transmission is there.
  std::map<std::string, std::string> first;
  for (const std::string& pair : split(kittyControl_, ',')) {
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) first[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  kittyControl_.clear();
  ++kittyTransmissions_;
  KittyPlacement p;
  p.id = static_cast<uint32_t>(std::atoi(first["i"].c_str()));
  p.row = inAlternate_ ? row_ : normalRow_;
  p.column = inAlternate_ ? column_ : normalColumn_;
  p.width = static_cast<uint32_t>(std::atoi(first["s"].c_str()));
  p.height = static_cast<uint32_t>(std::atoi(first["v"].c_str()));
  p.rgb = std::move(kittyData_);
  kittyData_.clear();
  if (first["a"] != "T" || first["f"] != "24" || p.rgb.size() != static_cast<size_t>(p.width) * p.height * 3) {
    ADD_FAILURE() << "a kitty transmission the model cannot show: " << first["a"] << " f=" << first["f"] << " "
                  << p.width << "x" << p.height << " with " << p.rgb.size() << " bytes";
    return;
  }
  if (!inAlternate_) {
    normalImageRow_ = normalRow_;
    normalImageHeight_ = p.height;
  }
  placements_.push_back(std::move(p));
}

// An inline image "1337;File=...:BASE64" holding an uncompressed TIFF of 8-bit RGB or RGBA in
// one strip, drawn from the cursor's cell (pixels of alpha below 128 leave what is there).
void TerminalModel::iterm2(const std::string& body) {
  if (body.rfind("1337;File=", 0) != 0) return;
  const size_t colon = body.find(':');
  if (colon == std::string::npos) return;
  ++iterm2Images_;
  testsupport::Bytes tiff;
  decodeBase64(body.substr(colon + 1), tiff);
  auto fail = [&](const std::string& why) { ADD_FAILURE() << "an iTerm2 image the model cannot show: " << why; };
  if (tiff.size() < 8 || tiff[0] != tiff[1] || (tiff[0] != 'I' && tiff[0] != 'M')) return fail("no TIFF");
  const bool little = tiff[0] == 'I';
  auto u16 = [&](size_t at) {
    return at + 2 > tiff.size() ? 0u : little ? tiff[at] | tiff[at + 1] << 8u : tiff[at] << 8u | tiff[at + 1];
  };
  auto u32 = [&](size_t at) {
    return at + 4 > tiff.size() ? 0u : little ? u16(at) | u16(at + 2) << 16u : u16(at) << 16u | u16(at + 2);
  };
  const size_t ifd = u32(4);
  const uint32_t entries = u16(ifd);
  std::map<uint32_t, uint32_t> tags;
  for (uint32_t k = 0; k < entries; ++k) {
    const size_t e = ifd + 2 + 12 * static_cast<size_t>(k);
    const uint32_t type = u16(e + 2), count = u32(e + 4);
    tags[u16(e)] = type == 3 && count == 1 ? u16(e + 8) : u32(e + 8);
  }
  const uint32_t width = tags[256], height = tags[257], samples = tags[277], strip = tags[273];
  if (tags[259] > 1 || (samples != 3 && samples != 4) || tags.count(273) == 0 ||
      tiff.size() < strip + static_cast<size_t>(width) * height * samples) {
    return fail("compression " + std::to_string(tags[259]) + ", " + std::to_string(samples) + " samples");
  }
  if (!inAlternate_) {
    normalImageRow_ = normalRow_;
    normalImageHeight_ = height;
  }
  const int left = column_ * static_cast<int>(cellWidth_), top = row_ * static_cast<int>(cellHeight_);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = tiff.data() + strip + (static_cast<size_t>(y) * width + x) * samples;
      if (samples == 4 && p[3] < 128) continue;
      paint(left + static_cast<int>(x), top + static_cast<int>(y), p);
    }
  }
}

testsupport::Bytes TerminalModel::alternatePixels(std::vector<bool>* painted) const {
  testsupport::Bytes pixels = inAlternate_ ? sixelPixels_ : leftSixelPixels_;
  std::vector<bool> mask = inAlternate_ ? sixelPainted_ : leftSixelPainted_;
  const size_t size = static_cast<size_t>(pixelWidth()) * pixelHeight();
  pixels.resize(size * 3, 0);
  mask.resize(size, false);
  for (const KittyPlacement& p : inAlternate_ ? placements_ : leftPlacements_) {
    const int left = p.column * static_cast<int>(cellWidth_), top = p.row * static_cast<int>(cellHeight_);
    for (uint32_t y = 0; y < p.height; ++y) {
      for (uint32_t x = 0; x < p.width; ++x) {
        const int px = left + static_cast<int>(x), py = top + static_cast<int>(y);
        if (px >= pixelWidth() || py >= pixelHeight()) continue;
        const size_t at = static_cast<size_t>(py) * pixelWidth() + px;
        std::copy_n(p.rgb.begin() + static_cast<std::ptrdiff_t>((static_cast<size_t>(y) * p.width + x) * 3), 3,
                    pixels.begin() + static_cast<std::ptrdiff_t>(at * 3));
        mask[at] = true;
      }
    }
  }
  if (painted != nullptr) *painted = std::move(mask);
  return pixels;
}

std::vector<std::vector<Cell>> TerminalModel::normalRows() const {
  size_t first = 0;
  while (first < normal_.size() &&
         std::none_of(normal_[first].begin(), normal_[first].end(), [](const Cell& c) { return c.drawn; })) {
    ++first;
  }
  std::vector<std::vector<Cell>> rows;
  for (size_t r = first; r < normal_.size(); ++r) {
    if (std::none_of(normal_[r].begin(), normal_[r].end(), [](const Cell& c) { return c.drawn; })) break;
    rows.push_back(normal_[r]);
  }
  return rows;
}

OnTerminal::OnTerminal(const testsupport::TempDir& dir, int columns, int rows, uint32_t cellWidth,
                       uint32_t cellHeight, bool tellPixels, const Answers& answers,
                       const std::map<std::string, std::string>& env, bool inputFromNull,
                       const std::vector<std::string>& args)
    : model(columns, rows, cellWidth, cellHeight, answers), cellWidth_(cellWidth), cellHeight_(cellHeight) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  if (tellPixels) {
    size.ws_xpixel = static_cast<unsigned short>(columns * static_cast<int>(cellWidth));
    size.ws_ypixel = static_cast<unsigned short>(rows * static_cast<int>(cellHeight));
  }
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ == 0) {
    for (const char* name : {"KITTY_WINDOW_ID", "TERM_PROGRAM", "GHOSTTY_RESOURCES_DIR", "KONSOLE_VERSION", "LC_TERMINAL",
                             "CHROMAV_TERMINAL", "CHROMAV_VIDEO_TRACE", "CHROMAV_ADAPTER", "CHROMAV_8514"}) {
      ::unsetenv(name);
    }
    ::setenv("CHROMAV_TERMINAL_MONITOR", CHROMAV_TERMINAL_BINARY, 1);
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    if (inputFromNull) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(CHROMAV_BINARY));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(CHROMAV_BINARY, argv.data());
    ::_exit(127);
  }
  if (master_ >= 0) ::fcntl(master_, F_SETFL, O_NONBLOCK);
}

OnTerminal::~OnTerminal() {
  if (pid_ > 0) {
    const pid_t monitor = monitorPid();
    ::kill(pid_, SIGKILL);
    if (monitor > 0) ::kill(monitor, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

pid_t OnTerminal::monitorPid() const {
  if (pid_ <= 0) return -1;
  std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  pid_t child = -1;
  if (children >> child) return child;
  return -1;
}

void OnTerminal::type(const char* bytes) {
  if (::write(master_, bytes, std::char_traits<char>::length(bytes)) < 0) ADD_FAILURE() << "cannot type";
}

void OnTerminal::pump() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(master_, buffer, sizeof(buffer));
    if (n <= 0) break;
    const std::string reply = model.feed(std::string(buffer, static_cast<size_t>(n)));
    if (!reply.empty() && ::write(master_, reply.data(), reply.size()) < 0) ADD_FAILURE() << "cannot answer";
  }
}

void OnTerminal::drain(int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::read(master_, buffer, sizeof(buffer));
    if (n > 0) {
      const std::string reply = model.feed(std::string(buffer, static_cast<size_t>(n)));
      if (!reply.empty() && ::write(master_, reply.data(), reply.size()) < 0) ADD_FAILURE() << "cannot answer";
      continue;
    }
    if (n < 0 && errno == EIO) return;  // every other end of the terminal is closed
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void OnTerminal::resize(int columns, int rows) {
  pump();
  model.resize(columns, rows);
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_xpixel = static_cast<unsigned short>(columns * static_cast<int>(cellWidth_));
  size.ws_ypixel = static_cast<unsigned short>(rows * static_cast<int>(cellHeight_));
  if (::ioctl(master_, TIOCSWINSZ, &size) != 0) ADD_FAILURE() << "cannot resize the terminal";
}

bool OnTerminal::reaped(int& raw) {
  if (pid_ <= 0) return true;
  if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

int OnTerminal::statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace terminaltesting
