// Ending a run. Only the driver and the band fetch end a run; they do it by throwing RunEnded,
// which the program's entry routine turns into the exit status after removing temporary files.
#pragma once

struct RunEnded {
  int status;  // 0 on success, 255 (-1 to the caller of exit) on every refusal or failure
};

constexpr int EXIT_REFUSED = 255;

[[noreturn]] inline void endRun(int status) { throw RunEnded{status}; }
