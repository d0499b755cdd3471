// The first-error latch. Modules report a failure by latching its message and returning; the
// first message of a run wins and nothing clears the latch. The band fetch prints it.
//
// Beside it, the warnings: what a reader leaves out of a picture it still delivers (an image it
// cannot decode, drawing it does not do, bytes it had to take from elsewhere). A warning is no
// failure: the run goes on and ends as it would have. Each distinct text is kept once per run,
// in the order first set; the driver prints them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int ERROR_TEXT_SIZE = 200;

extern int16_t errorFlag;             // 0 = nothing latched, 1 = a message is latched
extern char errorText[ERROR_TEXT_SIZE];

// Latches `text` unless a message is already latched. Returns 0.
int16_t setError(const char* text);
// Latches the formatted message unless one is already latched; sets errorFlag in both cases.
int16_t setErrorFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Keeps the warning `text` (a whole line, ending in "\n") unless the same text is kept already.
void setWarning(const char* text);
// The warnings kept since the last call, in the order they were first set: each text is handed
// out once per run, however often it is set.
std::vector<std::string> takeWarnings();

// For tests and in-process runs: forget the latched message and the warnings.
void resetErrorLatch();
