// The first-error latch. Modules report a failure by latching its message and returning; the
// first message of a run wins and nothing clears the latch. The band fetch prints it.
#pragma once

#include <cstdint>

constexpr int ERROR_TEXT_SIZE = 200;

extern int16_t errorFlag;             // 0 = nothing latched, 1 = a message is latched
extern char errorText[ERROR_TEXT_SIZE];

// Latches `text` unless a message is already latched. Returns 0.
int16_t setError(const char* text);
// Latches the formatted message unless one is already latched; sets errorFlag in both cases.
int16_t setErrorFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For tests and in-process runs: forget the latched message.
void resetErrorLatch();
