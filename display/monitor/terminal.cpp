#include "display/monitor/terminal.h"

#include <chafa.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <memory>


namespace {

constexpr uint32_t ASSUMED_CELL_WIDTH = 8, ASSUMED_CELL_HEIGHT = 16;
constexpr size_t KITTY_CHUNK = 4096;  // base64 characters per APC sequence

bool equals(const char* value, const char* wanted) { return value != nullptr && std::strcmp(value, wanted) == 0; }
bool present(const char* value) { return value != nullptr && value[0] != '\0'; }

// The numbers of "n;n;...": false when something else stands there.
bool numbersOf(const std::string& text, std::vector<uint32_t>& numbers) {
  numbers.clear();
  uint64_t value = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > 1000000) return false;
      digits = true;
    } else if (c == ';') {
      numbers.push_back(static_cast<uint32_t>(value));
      value = 0;
      digits = false;
    } else {
      return false;
    }
  }
  if (digits || !numbers.empty()) numbers.push_back(static_cast<uint32_t>(value));
  return true;
}

void appendBase64(std::string& out, const uint8_t* data, size_t size) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = static_cast<uint32_t>(data[i]) << 16 | static_cast<uint32_t>(data[i + 1]) << 8 | data[i + 2];
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (i < size) {
    const uint32_t v = static_cast<uint32_t>(data[i]) << 16 | (i + 1 < size ? static_cast<uint32_t>(data[i + 1]) << 8 : 0);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += i + 1 < size ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
}

void appendNumber(std::string& out, uint32_t value) { out += std::to_string(value); }

void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void appendColour(std::string& out, int layer, uint32_t colour, TerminalColours colours) {
  char text[40];
  if (colours == TerminalColours::TrueColour) {
    std::snprintf(text, sizeof(text), "\x1b[%d;2;%u;%u;%um", layer, (colour >> 16) & 0xFF, (colour >> 8) & 0xFF,
                  colour & 0xFF);
  } else {
    std::snprintf(text, sizeof(text), "\x1b[%d;5;%um", layer, colour & 0xFF);
  }
  out += text;
}

struct ChafaConfigDeleter {
  void operator()(ChafaCanvasConfig* c) const { chafa_canvas_config_unref(c); }
};
struct ChafaCanvasDeleter {
  void operator()(ChafaCanvas* c) const { chafa_canvas_unref(c); }
};
struct ChafaSymbolMapDeleter {
  void operator()(ChafaSymbolMap* m) const { chafa_symbol_map_unref(m); }
};

}  // namespace

TerminalColours terminalColoursFrom(const char* colorTerm, const char* term) {
  if (equals(colorTerm, "truecolor") || equals(colorTerm, "24bit")) return TerminalColours::TrueColour;
  if (term != nullptr && std::strstr(term, "256") != nullptr) return TerminalColours::Cube256;
  return TerminalColours::TrueColour;
}

bool terminalProtocolFromName(const char* name, TerminalProtocol& protocol) {
  if (equals(name, "kitty")) {
    protocol = TerminalProtocol::Kitty;
  } else if (equals(name, "sixel")) {
    protocol = TerminalProtocol::Sixel;
  } else if (equals(name, "iterm2")) {
    protocol = TerminalProtocol::Iterm2;
  } else if (equals(name, "symbols")) {
    protocol = TerminalProtocol::Symbols;
  } else {
    return false;
  }
  return true;
}

const char* terminalProtocolName(TerminalProtocol protocol) {
  switch (protocol) {
    case TerminalProtocol::Kitty: return "kitty";
    case TerminalProtocol::Sixel: return "sixel";
    case TerminalProtocol::Iterm2: return "iterm2";
    case TerminalProtocol::Symbols: break;
  }
  return "symbols";
}

TerminalEnvironment terminalEnvironmentFromProcess() {
  TerminalEnvironment e;
  e.term = std::getenv("TERM");
  e.termProgram = std::getenv("TERM_PROGRAM");
  e.kittyWindowId = std::getenv("KITTY_WINDOW_ID");
  e.ghosttyResourcesDir = std::getenv("GHOSTTY_RESOURCES_DIR");
  e.konsoleVersion = std::getenv("KONSOLE_VERSION");
  e.lcTerminal = std::getenv("LC_TERMINAL");
  return e;
}

bool environmentSaysIterm2(const TerminalEnvironment& e) {
  return equals(e.termProgram, "iTerm.app") || equals(e.lcTerminal, "iTerm2");
}

bool environmentSaysKitty(const TerminalEnvironment& e) {
  if (equals(e.term, "xterm-kitty") || equals(e.term, "xterm-ghostty")) return true;
  if (present(e.kittyWindowId) || present(e.ghosttyResourcesDir)) return true;
  if (equals(e.termProgram, "WezTerm") || equals(e.termProgram, "ghostty")) return true;
  if (present(e.konsoleVersion)) return std::strtol(e.konsoleVersion, nullptr, 10) >= 220400;
  return false;
}

std::string TerminalAnswers::take(std::string& pending) {
  std::string keys;
  size_t i = 0;
  while (i < pending.size()) {
    if (pending[i] != '\x1b') {
      keys += pending[i++];
      continue;
    }
    if (i + 1 >= pending.size()) break;  // wait for the rest
    if (pending[i + 1] == '_') {
      // APC ... ST: kitty's answer "Gi=31;OK" (or an error text).
      const size_t end = pending.find("\x1b\\", i + 2);
      if (end == std::string::npos) {
        if (pending.size() - i > 512) {  // no answer grows that long: a key and garbage
          keys += pending[i++];
          continue;
        }
        break;
      }
      const std::string body = pending.substr(i + 2, end - i - 2);
      if (body.rfind("Gi=31;", 0) == 0 && body.substr(6) == "OK") kittyGraphics = true;
      i = end + 2;
      continue;
    }
    if (pending[i + 1] != '[') {
      keys += pending[i++];  // Escape pressed (or Alt with a key): a key like any other
      continue;
    }
    size_t end = i + 2;
    while (end < pending.size() && !(pending[end] >= 0x40 && pending[end] <= 0x7E)) ++end;
    if (end >= pending.size()) {
      if (pending.size() - i > 64) {
        keys += pending[i++];
        continue;
      }
      break;
    }
    const char final = pending[end];
    std::string params = pending.substr(i + 2, end - i - 2);
    std::vector<uint32_t> numbers;
    bool answer = false;
    if (final == 'c' && !params.empty() && params[0] == '?' && numbersOf(params.substr(1), numbers)) {
      deviceAttributes = true;
      for (size_t k = 1; k < numbers.size(); ++k) sixel = sixel || numbers[k] == 4;
      answer = true;
    } else if (final == 't' && numbersOf(params, numbers) && numbers.size() == 3 &&
               (numbers[0] == 6 || numbers[0] == 4)) {
      if (numbers[0] == 6) {
        cellHeight = numbers[1];
        cellWidth = numbers[2];
      } else {
        windowHeight = numbers[1];
        windowWidth = numbers[2];
      }
      answer = true;
    }
    if (!answer) keys += pending.substr(i, end - i + 1);  // a key's sequence (an arrow, a function key)
    i = end + 1;
  }
  pending.erase(0, i);
  return keys;
}

TerminalProtocol chooseTerminalProtocol(const char* forced, const TerminalEnvironment& environment,
                                        const TerminalAnswers& answers) {
  TerminalProtocol protocol = TerminalProtocol::Symbols;
  if (terminalProtocolFromName(forced, protocol)) return protocol;
  if (environmentSaysKitty(environment)) return TerminalProtocol::Kitty;
  if (environmentSaysIterm2(environment)) return TerminalProtocol::Iterm2;
  if (answers.kittyGraphics) return TerminalProtocol::Kitty;
  if (answers.sixel) return TerminalProtocol::Sixel;
  return TerminalProtocol::Symbols;
}

TerminalGeometry completeGeometry(TerminalGeometry g) {
  if (g.columns == 0 || g.rows == 0) {
    g.columns = 80;
    g.rows = 24;
  }
  if ((g.cellWidth == 0 || g.cellHeight == 0) && g.windowWidth >= g.columns && g.windowHeight >= g.rows) {
    g.cellWidth = g.windowWidth / g.columns;
    g.cellHeight = g.windowHeight / g.rows;
  }
  if (g.cellWidth != 0 && g.cellHeight != 0 && (g.windowWidth == 0 || g.windowHeight == 0)) {
    g.windowWidth = g.cellWidth * g.columns;
    g.windowHeight = g.cellHeight * g.rows;
  }
  if (g.cellWidth == 0 || g.cellHeight == 0) {
    g.cellWidth = ASSUMED_CELL_WIDTH;
    g.cellHeight = ASSUMED_CELL_HEIGHT;
    g.windowWidth = 0;
    g.windowHeight = 0;
  }
  return g;
}

void fitPixels(uint32_t width, uint32_t height, uint32_t maxWidth, uint32_t maxHeight, uint32_t& fitWidth,
               uint32_t& fitHeight) {
  fitWidth = width;
  fitHeight = height;
  if (width == 0 || height == 0) return;
  if (maxWidth != 0 && fitWidth > maxWidth) {
    fitWidth = maxWidth;
    fitHeight = static_cast<uint32_t>(static_cast<uint64_t>(height) * maxWidth / width);
  }
  if (maxHeight != 0 && fitHeight > maxHeight) {
    fitHeight = maxHeight;
    fitWidth = static_cast<uint32_t>(static_cast<uint64_t>(width) * maxHeight / height);
  }
  fitWidth = std::max<uint32_t>(fitWidth, 1);
  fitHeight = std::max<uint32_t>(fitHeight, 1);
}

ScreenPicture scalePicture(const ScreenPicture& picture, uint32_t width, uint32_t height, bool sample) {
  if (width == picture.width && height == picture.height) return picture;
  ScreenPicture out;
  const uint64_t sw = picture.width, sh = picture.height;
  if (sw == 0 || sh == 0 || width == 0 || height == 0 || picture.rgb.size() != sw * sh * 3) return out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<size_t>(width) * height * 3);
  uint8_t* o = out.rgb.data();
  for (uint64_t y = 0; y < height; ++y) {
    const uint64_t top = y * sh / height, bottom = std::max((y + 1) * sh / height, top + 1);
    for (uint64_t x = 0; x < width; ++x) {
      const uint64_t left = x * sw / width, right = std::max((x + 1) * sw / width, left + 1);
      if (sample) {
        const uint8_t* p = picture.rgb.data() + (((top + bottom) / 2) * sw + (left + right) / 2) * 3;
        o[0] = p[0];
        o[1] = p[1];
        o[2] = p[2];
      } else {
        uint64_t sum[3] = {0, 0, 0};
        for (uint64_t yy = top; yy < bottom; ++yy) {
          const uint8_t* p = picture.rgb.data() + (yy * sw + left) * 3;
          for (uint64_t xx = left; xx < right; ++xx, p += 3) {
            sum[0] += p[0];
            sum[1] += p[1];
            sum[2] += p[2];
          }
        }
        const uint64_t n = (bottom - top) * (right - left);
        for (int k = 0; k < 3; ++k) o[k] = static_cast<uint8_t>((sum[k] + n / 2) / n);
      }
      o += 3;
    }
  }
  return out;
}

std::string sixelImage(const ScreenPicture& picture, uint32_t top, uint32_t count) {
  const uint32_t width = picture.width;
  if (top >= picture.height || width == 0 || picture.rgb.size() != static_cast<size_t>(width) * picture.height * 3) {
    return "";
  }
  count = std::min(count, picture.height - top);
  const uint8_t* rows = picture.rgb.data() + static_cast<size_t>(top) * width * 3;
  const size_t pixels = static_cast<size_t>(width) * count;
  // The colour registers: every colour of the rows, or the 3-3-2 cube when they have too many.
  std::vector<uint32_t> colourOf(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    colourOf[i] = static_cast<uint32_t>(rows[i * 3]) << 16 | static_cast<uint32_t>(rows[i * 3 + 1]) << 8 | rows[i * 3 + 2];
  }
  std::unordered_map<uint32_t, uint8_t> registers;
  for (uint32_t c : colourOf) {
    if (registers.size() > 256) break;
    registers.emplace(c, 0);
  }
  std::vector<uint8_t> index(pixels);
  std::vector<uint32_t> palette;
  if (registers.size() <= 256) {
    for (const auto& entry : registers) palette.push_back(entry.first);
    std::sort(palette.begin(), palette.end());
    for (size_t n = 0; n < palette.size(); ++n) registers[palette[n]] = static_cast<uint8_t>(n);
    uint32_t lastColour = colourOf.empty() ? 0 : ~colourOf[0];
    uint8_t lastIndex = 0;
    for (size_t i = 0; i < pixels; ++i) {
      if (colourOf[i] != lastColour) {
        lastColour = colourOf[i];
        lastIndex = registers[lastColour];
      }
      index[i] = lastIndex;
    }
  } else {
    for (uint32_t n = 0; n < 256; ++n) {
      const uint32_t r = (n >> 5) * 255 / 7, g = ((n >> 2) & 7) * 255 / 7, b = (n & 3) * 255 / 3;
      palette.push_back(r << 16 | g << 8 | b);
    }
    for (size_t i = 0; i < pixels; ++i) {
      const uint32_t c = colourOf[i];
      index[i] = static_cast<uint8_t>(((c >> 21) & 7) << 5 | ((c >> 13) & 7) << 2 | ((c >> 6) & 3));
    }
  }
  // P2 = 1: pixels whose bits are 0 keep what is under them, so that the last line of six may
  // stand over rows that are not this image's.
  std::string out = "\x1bP0;1;0q\"1;1;";
  appendNumber(out, width);
  out += ';';
  appendNumber(out, count);
  for (size_t n = 0; n < palette.size(); ++n) {
    out += '#';
    appendNumber(out, static_cast<uint32_t>(n));
    out += ";2";
    for (int shift : {16, 8, 0}) {
      out += ';';
      appendNumber(out, (((palette[n] >> shift) & 0xFF) * 100 + 127) / 255);
    }
  }
  // Per line of six rows: each colour's sixel bits across the line, made in one pass.
  std::vector<uint8_t> bits(palette.size() * width);
  std::vector<uint32_t> last(palette.size());
  std::vector<uint8_t> used;
  for (uint32_t line = 0; line < count; line += 6) {
    const uint32_t high = std::min<uint32_t>(6, count - line);
    used.clear();
    for (uint32_t r = 0; r < high; ++r) {
      const uint8_t* row = index.data() + static_cast<size_t>(line + r) * width;
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t n = row[x];
        if (last[n] == 0) used.push_back(n);
        bits[static_cast<size_t>(n) * width + x] = static_cast<uint8_t>(bits[static_cast<size_t>(n) * width + x] | (1u << r));
        last[n] = std::max(last[n], x + 1);
      }
    }
    std::sort(used.begin(), used.end());
    bool first = true;
    for (uint8_t n : used) {
      uint8_t* colourBits = bits.data() + static_cast<size_t>(n) * width;
      if (!first) out += '$';
      first = false;
      out += '#';
      appendNumber(out, n);
      for (uint32_t x = 0; x < last[n];) {
        uint32_t run = 1;
        while (x + run < last[n] && colourBits[x + run] == colourBits[x]) ++run;
        const char c = static_cast<char>(63 + colourBits[x]);
        if (run > 3) {
          out += '!';
          appendNumber(out, run);
          out += c;
        } else {
          out.append(run, c);
        }
        x += run;
      }
      std::fill(colourBits, colourBits + last[n], 0);
      last[n] = 0;
    }
    if (line + 6 < count) out += '-';
  }
  out += "\x1b\\";
  return out;
}

std::string kittyImage(const ScreenPicture& picture, uint32_t top, uint32_t count, uint32_t id) {
  const uint32_t width = picture.width;
  if (top >= picture.height || width == 0 || picture.rgb.size() != static_cast<size_t>(width) * picture.height * 3) {
    return "";
  }
  count = std::min(count, picture.height - top);
  std::string data;
  appendBase64(data, picture.rgb.data() + static_cast<size_t>(top) * width * 3, static_cast<size_t>(width) * count * 3);
  std::string out = "\x1b_Ga=d,d=I,i=" + std::to_string(id) + ",q=2\x1b\\";
  for (size_t at = 0; at < data.size(); at += KITTY_CHUNK) {
    const bool more = at + KITTY_CHUNK < data.size();
    out += "\x1b_G";
    if (at == 0) {
      out += "a=T,f=24,s=" + std::to_string(width) + ",v=" + std::to_string(count) + ",i=" + std::to_string(id) +
             ",C=1,q=2,";
    }
    out += more ? "m=1;" : "m=0;";
    out.append(data, at, KITTY_CHUNK);
    out += "\x1b\\";
  }
  return out;
}

std::string iterm2Image(const ScreenPicture& picture, uint32_t top, uint32_t count, uint32_t cellWidth,
                        uint32_t cellHeight) {
  const uint32_t width = picture.width;
  if (top >= picture.height || width == 0 || cellWidth == 0 || cellHeight == 0 ||
      picture.rgb.size() != static_cast<size_t>(width) * picture.height * 3) {
    return "";
  }
  count = std::min(count, picture.height - top);
  // Whole cells, so that libchafa has nothing to scale: the picture, transparent around it.
  const uint32_t columns = (width + cellWidth - 1) / cellWidth, rows = (count + cellHeight - 1) / cellHeight;
  const uint32_t paddedWidth = columns * cellWidth, paddedHeight = rows * cellHeight;
  std::vector<uint8_t> rgba(static_cast<size_t>(paddedWidth) * paddedHeight * 4, 0);
  for (uint32_t y = 0; y < count; ++y) {
    const uint8_t* in = picture.rgb.data() + (static_cast<size_t>(top + y) * width) * 3;
    uint8_t* out = rgba.data() + static_cast<size_t>(y) * paddedWidth * 4;
    for (uint32_t x = 0; x < width; ++x, in += 3, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = 255;
    }
  }
  std::unique_ptr<ChafaCanvasConfig, ChafaConfigDeleter> config(chafa_canvas_config_new());
  chafa_canvas_config_set_pixel_mode(config.get(), CHAFA_PIXEL_MODE_ITERM2);
  chafa_canvas_config_set_geometry(config.get(), static_cast<gint>(columns), static_cast<gint>(rows));
  chafa_canvas_config_set_cell_geometry(config.get(), static_cast<gint>(cellWidth), static_cast<gint>(cellHeight));
  std::unique_ptr<ChafaCanvas, ChafaCanvasDeleter> canvas(chafa_canvas_new(config.get()));
  if (canvas == nullptr) return "";
  chafa_canvas_draw_all_pixels(canvas.get(), CHAFA_PIXEL_RGBA8_UNASSOCIATED, rgba.data(),
                               static_cast<gint>(paddedWidth), static_cast<gint>(paddedHeight),
                               static_cast<gint>(paddedWidth * 4));
  // The escape sequences of the terminal the environment names as iTerm2.
  static const gchar* const iterm2Environment[] = {"TERM_PROGRAM=iTerm.app", nullptr};
  ChafaTermInfo* info = chafa_term_db_detect(chafa_term_db_get_default(), const_cast<gchar**>(iterm2Environment));
  if (info == nullptr) return "";
  GString* text = chafa_canvas_print(canvas.get(), info);
  chafa_term_info_unref(info);
  if (text == nullptr) return "";
  std::string out(text->str, text->len);
  g_string_free(text, TRUE);
  return out;
}

TerminalCells symbolCells(const ScreenPicture& picture, uint32_t maxColumns, uint32_t maxRows,
                          TerminalColours colours) {
  TerminalCells cells;
  const uint64_t width = picture.width, height = picture.height;
  if (width == 0 || height == 0 || maxColumns == 0 || maxRows == 0 || picture.rgb.size() != width * height * 3) {
    return cells;
  }
  // A cell is two square pixels stacked: the picture in half-cells, even in height.
  const uint64_t halfRows = 2 * static_cast<uint64_t>(maxRows);
  uint64_t wide = 0, halves = 0;
  if (maxColumns * height <= halfRows * width) {
    wide = std::min<uint64_t>(maxColumns, width);
    halves = wide * height / width;
  } else {
    halves = std::min<uint64_t>(halfRows, height);
    wide = halves * width / height;
  }
  halves &= ~uint64_t{1};
  if (wide == 0 || halves == 0) return cells;
  cells.columns = static_cast<uint32_t>(wide);
  cells.rows = static_cast<uint32_t>(halves / 2);

  std::unique_ptr<ChafaSymbolMap, ChafaSymbolMapDeleter> symbols(chafa_symbol_map_new());
  chafa_symbol_map_add_by_tags(symbols.get(), static_cast<ChafaSymbolTags>(CHAFA_SYMBOL_TAG_BLOCK |
                                                                           CHAFA_SYMBOL_TAG_SPACE |
                                                                           CHAFA_SYMBOL_TAG_SOLID));
  chafa_symbol_map_remove_by_tags(symbols.get(), CHAFA_SYMBOL_TAG_STIPPLE);
  std::unique_ptr<ChafaCanvasConfig, ChafaConfigDeleter> config(chafa_canvas_config_new());
  chafa_canvas_config_set_canvas_mode(config.get(), colours == TerminalColours::TrueColour
                                                        ? CHAFA_CANVAS_MODE_TRUECOLOR
                                                        : CHAFA_CANVAS_MODE_INDEXED_240);
  chafa_canvas_config_set_pixel_mode(config.get(), CHAFA_PIXEL_MODE_SYMBOLS);
  chafa_canvas_config_set_geometry(config.get(), static_cast<gint>(cells.columns), static_cast<gint>(cells.rows));
  chafa_canvas_config_set_cell_geometry(config.get(), 8, 16);
  chafa_canvas_config_set_symbol_map(config.get(), symbols.get());
  chafa_canvas_config_set_dither_mode(config.get(), CHAFA_DITHER_MODE_NONE);
  chafa_canvas_config_set_work_factor(config.get(), 1.0f);
  std::unique_ptr<ChafaCanvas, ChafaCanvasDeleter> canvas(chafa_canvas_new(config.get()));
  if (canvas == nullptr) return TerminalCells{};
  chafa_canvas_draw_all_pixels(canvas.get(), CHAFA_PIXEL_RGB8, picture.rgb.data(), static_cast<gint>(width),
                               static_cast<gint>(height), static_cast<gint>(width * 3));
  const size_t count = static_cast<size_t>(cells.columns) * cells.rows;
  cells.symbol.resize(count);
  cells.foreground.resize(count);
  cells.background.resize(count);
  for (uint32_t y = 0; y < cells.rows; ++y) {
    for (uint32_t x = 0; x < cells.columns; ++x) {
      const size_t i = static_cast<size_t>(y) * cells.columns + x;
      gint fg = 0, bg = 0;
      if (colours == TerminalColours::TrueColour) {
        chafa_canvas_get_colors_at(canvas.get(), static_cast<gint>(x), static_cast<gint>(y), &fg, &bg);
      } else {
        chafa_canvas_get_raw_colors_at(canvas.get(), static_cast<gint>(x), static_cast<gint>(y), &fg, &bg);
      }
      cells.symbol[i] = chafa_canvas_get_char_at(canvas.get(), static_cast<gint>(x), static_cast<gint>(y));
      cells.foreground[i] = fg < 0 ? 0 : static_cast<uint32_t>(fg);
      cells.background[i] = bg < 0 ? 0 : static_cast<uint32_t>(bg);
    }
  }
  return cells;
}

void appendSymbolCells(std::string& out, const TerminalCells& cells, TerminalColours colours,
                       const std::vector<bool>* changed, bool lines) {
  std::string foreground, background, colour;
  uint32_t cursorRow = UINT32_MAX, cursorColumn = UINT32_MAX;
  for (uint32_t row = 0; row < cells.rows; ++row) {
    for (uint32_t column = 0; column < cells.columns; ++column) {
      const size_t i = static_cast<size_t>(row) * cells.columns + column;
      if (changed != nullptr && !(*changed)[i]) continue;
      if (!lines && (row != cursorRow || column != cursorColumn)) {
        out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
      }
      colour.clear();
      appendColour(colour, 38, cells.foreground[i], colours);
      if (colour != foreground) {
        out += colour;
        foreground = colour;
      }
      colour.clear();
      appendColour(colour, 48, cells.background[i], colours);
      if (colour != background) {
        out += colour;
        background = colour;
      }
      appendUtf8(out, cells.symbol[i]);
      cursorRow = row;
      cursorColumn = column + 1;
    }
    if (lines) {
      out += "\x1b[0m\r\n";
      foreground.clear();
      background.clear();
    }
  }
}
