// The keyboard: keys pressed in a monitor (the window, or the terminal the terminal monitor
// draws on) and keys from standard input.
//
// Standard input on the terminal the terminal monitor reads is left to the monitor. Another
// terminal on standard input is switched to non-canonical input without echo on first use and
// switched back when the wait is over, at exit and on the terminating signals (it is switched
// back and forth around a stop, too). When standard input is not a terminal every byte read from
// it is a key, and its end counts as a key for waitForKey, so that a wait can always end.
#pragma once

// True when a key was waiting; the key is read and discarded. Never blocks.
bool pollKey();
// Waits until a key is pressed. It also ends when standard input reaches its end, and at once
// when there is no way a key could arrive (no window and no usable standard input).
void waitForKey();
// Puts the terminal back as it was found (safe to call at any time).
void restoreKeyboard();
// Installs (once) the handlers that put the terminal back on the terminating signals and around
// a stop: its input settings.
void watchTerminalSignals();
