// The terminal monitor under test: chromav -v on a pseudo-terminal of a given size, played on a
// model of a terminal that answers the monitor's questions as scripted and decodes what is drawn:
// character cells (symbol, foreground, background), sixel images, kitty images (RGB
// transmissions and their placements) and iTerm2 inline images (uncompressed TIFF) into pixels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testsupport.h"

namespace terminaltesting {

// How the model answers.
struct Answers {
  bool kitty = false;                  // kitty's graphics query gets "OK"
  std::string deviceAttributes;        // e.g. "?63;1;2;4c"; empty: no answer at all
  uint32_t cellWidth = 0, cellHeight = 0;  // the answer to CSI 16 t (0: none)
};

struct Cell {
  bool drawn = false;
  uint32_t symbol = 0;
  std::string foreground, background;  // "2;r;g;b" or "5;n" as written, empty when reset
};

// The colour a cell's setting shows (the 256 colours as xterm's palette has them).
void colourOf(const std::string& setting, uint8_t rgb[3]);

struct KittyPlacement {
  uint32_t id = 0;
  int row = 0, column = 0;  // the cell of its top-left corner
  uint32_t width = 0, height = 0;
  testsupport::Bytes rgb;
};

class TerminalModel {
 public:
  TerminalModel(int columns, int rows, uint32_t cellWidth, uint32_t cellHeight, Answers answers);

  // The window takes a new size (what is on it is dropped, as the program draws it again).
  void resize(int columns, int rows);
  // Takes the program's output; returns what the terminal answers.
  std::string feed(const std::string& bytes);

  const std::vector<Cell>& alternateCells() const { return inAlternate_ ? cells_ : leftCells_; }
  // The alternate screen's pixels (sixel and kitty images composed), as it is or was last left:
  // columns * cellWidth x rows * cellHeight, red, green, blue; `painted` per pixel.
  testsupport::Bytes alternatePixels(std::vector<bool>* painted = nullptr) const;
  bool inAlternate() const { return inAlternate_; }
  bool cursorHidden() const { return cursorHidden_; }
  bool coloursSet() const { return !foreground_.empty() || !background_.empty(); }
  int timesEntered() const { return entered_; }
  int sixelImages() const { return sixelImages_; }
  int iterm2Images() const { return iterm2Images_; }
  int kittyTransmissions() const { return kittyTransmissions_; }
  const std::vector<KittyPlacement>& kittyPlacements() const { return placements_; }
  const std::string& normalText() const { return text_; }
  const std::string& everything() const { return all_; }
  // The normal screen: rows of cells from the first with a drawn cell.
  std::vector<std::vector<Cell>> normalRows() const;
  // On the normal screen: the row where the last image started, its height in pixels, and the
  // cursor's row at the end.
  int normalImageRow() const { return normalImageRow_; }
  uint32_t normalImageHeight() const { return normalImageHeight_; }
  int normalCursorRow() const { return normalRow_; }
  int pixelWidth() const { return columns_ * static_cast<int>(cellWidth_); }
  int pixelHeight() const { return rows_ * static_cast<int>(cellHeight_); }

 private:
  size_t escape(size_t at, std::string& reply);
  void csi(const std::string& params, char final, std::string& reply);
  void character(uint32_t c);
  void sixel(const std::string& body);
  void kitty(const std::string& body, std::string& reply);
  void iterm2(const std::string& body);
  void paint(int x, int y, const uint8_t* rgb);
  void colours(const std::string& params);

  int columns_, rows_;
  uint32_t cellWidth_, cellHeight_;
  Answers answers_;
  std::vector<Cell> cells_, leftCells_;
  testsupport::Bytes sixelPixels_, leftSixelPixels_;
  std::vector<bool> sixelPainted_, leftSixelPainted_;
  std::vector<KittyPlacement> placements_;
  // The images the last deletion of all took away, and those on the alternate screen when it
  // was left (deleted just before, or still there).
  std::vector<KittyPlacement> deletedPlacements_, leftPlacements_;
  std::vector<std::vector<Cell>> normal_;
  int normalRow_ = 0, normalColumn_ = 0, savedRow_ = 0, savedColumn_ = 0;
  int normalImageRow_ = -1;
  uint32_t normalImageHeight_ = 0;
  std::string pending_, text_, all_, foreground_, background_;
  testsupport::Bytes kittyData_;
  std::string kittyControl_;
  bool inAlternate_ = false, cursorHidden_ = false;
  int entered_ = 0, sixelImages_ = 0, kittyTransmissions_ = 0, iterm2Images_ = 0;
  int row_ = 0, column_ = 0;
};

// chromav -v on a fresh pseudo-terminal of `columns` x `rows` cells of `cellWidth` x
// `cellHeight` pixels (the pixel size is told through the terminal's window size unless
// `tellPixels` is false); `env` values replace the child's, an empty value removes the variable.
// The kitty and terminal-naming variables of the test's own terminal are removed first.
class OnTerminal {
 public:
  OnTerminal(const testsupport::TempDir& dir, int columns, int rows, uint32_t cellWidth, uint32_t cellHeight,
             bool tellPixels, const Answers& answers, const std::map<std::string, std::string>& env,
             bool inputFromNull, const std::vector<std::string>& args);
  ~OnTerminal();
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;
  bool started() const { return pid_ > 0 && master_ >= 0; }
  pid_t pid() const { return pid_; }
  // The terminal monitor's process (a child of chromav), or -1.
  pid_t monitorPid() const;

  void type(const char* bytes);
  void pump();
  // Reads everything the programs wrote to the terminal until the last of them has let go of it
  // (at most `seconds`): a slow reader may still hold the last drawing when chromav has ended.
  void drain(int seconds);
  // Gives the terminal a new size in cells of the same pixels (the program hears SIGWINCH).
  void resize(int columns, int rows);

  template <typename Condition>
  bool waitFor(Condition condition, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      pump();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pump();
    return condition();
  }

  // The exit status, or 128 + the signal; -1 when it does not end within `seconds`. `nudge`
  // runs every quarter second meanwhile. Then waits up to a few seconds more for the terminal
  // to be put back (the monitor may outlive chromav by a moment after a signal).
  template <typename Nudge>
  int finish(int seconds, Nudge nudge) {
    int status = -1;
    int tick = 0;
    waitFor(
        [&] {
          int raw = 0;
          if (!reaped(raw)) {
            if (++tick % 12 == 0) nudge();
            return false;
          }
          status = statusOf(raw);
          return true;
        },
        seconds);
    if (status != -1) drain(5);
    waitFor([&] { return !model.inAlternate() && !model.cursorHidden(); }, 5);
    return status;
  }

  TerminalModel model;

 private:
  bool reaped(int& raw);
  static int statusOf(int raw);
  pid_t pid_ = -1;
  int master_ = -1;
  uint32_t cellWidth_ = 0, cellHeight_ = 0;
};

}  // namespace terminaltesting
