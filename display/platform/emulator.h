// The machine behind the PC video facilities (display/platform/pcvideo.h) on a system without
// PC video hardware: an emulated adapter of a chosen family whose screen lives in a
// shared screen-state file (display/platform/screenstate.h), shown in a window by the monitor
// program and written to a PNG file on request.
//
// The emulator opens itself from the environment on the first video operation:
//   CHROMAV_ADAPTER      the card family (adapterFamilyName: et4000, the default, et3000, ati,
//                        everex, everex-trident, trident, video7, cirrus, paradise, chips,
//                        ahead-a, ahead-b, oak, none)
//   CHROMAV_SCREEN       the screen-state file (defaultScreenPath)
//   CHROMAV_CAPTURE      a PNG file that receives the picture whenever text mode is restored or
//                        the run ends with a picture on the screen
//   CHROMAV_MONITOR      the window program, "terminal" or "none"; by default chromav-monitor
//                        beside the running program, started when a picture appears and a
//                        display server (DISPLAY or WAYLAND_DISPLAY) is there. Without a window
//                        (or with "terminal") the terminal monitor draws the screen in the
//                        terminal of the standard error stream or /dev/tty, if there is one;
//                        "none" turns both off.
//   CHROMAV_TERMINAL_MONITOR  the terminal monitor program; by default chromav-terminal beside
//                        the running program. It runs as a child of this run, in its process
//                        group, on the terminal, and is waited for when the picture goes.
//   CHROMAV_8514         the largest resolution of an 8514/A adapter in the machine (640, 1024
//                        or 1280); unset or "none": no such adapter. The screen state carries
//                        that adapter for an 8514/A library to work on; the SuperVGA side does
//                        not look at it.
//   CHROMAV_8514_DAC     8 (the default) grants an 8-bit DAC when asked; 6 refuses it
//   CHROMAV_VIDEO_TRACE  a file that receives the recording of the run's video traffic
// Tests open it directly with the settings they want and read the recording.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/platform/screenstate.h"

struct EmulatorSettings {
  AdapterFamily adapter = AdapterFamily::TsengEt4000;
  std::string screenPath;     // empty: a private screen that ends with the process
  std::string capturePath;    // empty: no capture
  std::string monitorProgram; // empty: no window
  bool terminalView = false;  // the terminal monitor may show the screen when no window does
  std::string terminalProgram;  // the terminal monitor
  uint16_t largest8514 = 0;   // 0: no 8514/A adapter
  bool grantEightBitDac = true;
  std::string tracePath;      // empty: no trace file
};

// The settings the environment asks for. An unknown adapter name is reported on the standard
// error stream and the default family is used.
EmulatorSettings emulatorSettingsFromEnvironment();

// Installs the machine (closing one already open). A screen-state file made for another family,
// or for another 8514/A setting, is powered on afresh: the card was changed.
void openEmulator(const EmulatorSettings& settings);
// Writes the capture if a picture is on the screen and the trace, then lets the screen go.
void closeEmulator();
bool emulatorIsOpen();
// The screen state (the emulator opens itself from the environment if needed).
ScreenState& emulatedScreen();
const EmulatorSettings& emulatorSettings();

// The recording of every BIOS call, port access, interrupt flag change and memory access of the
// display code, one line per event, e.g. "int10 AX=0003 BX=0000 CX=0000 DX=0000 -> AX=0003 ...",
// "out 3C4 0B", "in 3C5 03", "outw 1CE 04B2", "cli", "sti", "peekw C000:0040 3133",
// "peek B800:0000 20", "poke B800:0000 34", "copy A000:FF00 256", and the 8514/A library calls.
void startRecording();
std::vector<std::string> takeRecording();
bool recordingOn();
void recordEvent(std::string event);

// Called after every change to the screen the monitor should show.
void screenChanged();
// Writes the picture now on the screen to a PNG file; false in text mode or when it fails.
bool writeScreenPng(const std::string& path);
// The capture, if one is asked for and a picture is on the screen.
void captureScreen();
// Starts a monitor when a picture is on the screen and none is showing it yet: the window
// program when a display server is there, else the terminal monitor when there is a terminal.
void ensureMonitor();
// True while a monitor process shows this screen.
bool monitorRunning();
// True while the terminal monitor reads the keys of the terminal `fd` is open on: they reach the
// key ring, and nobody else may read that terminal (its answers to the monitor's questions would
// be taken for keys).
bool terminalMonitorReads(int fd);
// Keeps the monitors going between bands and while waiting for a key: reads what the window
// program and the terminal monitor report (with `settle`, waiting a few seconds for the first
// word), says once on the standard error stream when the window failed and falls back to the
// terminal monitor, and once when the terminal monitor failed.
void tendMonitors(bool settle);
// False when a picture is on the screen and neither a window, nor the terminal monitor, nor the
// capture shows it (and no failure of the window has been said already).
bool pictureSeen();
