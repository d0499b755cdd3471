// Temporary files and MacBinary unwrapping.
//
// makeTempName creates a fresh empty file named "tmp%04d" (from the seeded pseudo-random
// generator) plus one distinguishing digit, in the directory TMP names when it exists and
// otherwise in the current directory, exclusively and with mode 0600, and gives its path
// (empty when none can be made). The caller registers it with `trackTemporaryFile` at once, so
// that every exit of the run removes it.
//
// A MacBinary file has byte 0 = 0, byte 74 = 0, a name length (byte 1) of 1 to 63 and fork
// lengths (big-endian at 83 and 87) of at most 0x7FFFFF; unwrapMacBinary copies everything after
// its header into the destination in blocks of 32000 bytes.
#pragma once

#include <cstdint>
#include <string>

std::string makeTempName();
int16_t isMacBinary(const char* fileName);
// 1 when the copy was made; otherwise a message is latched and 0 returned.
int16_t unwrapMacBinary(long headerSize, const char* destination, const char* source);
void deleteFile(const char* fileName);

// The run's temporary files. Each is deleted by `removeTemporaryFiles`, which the program runs on
// every exit, and by the handler of the terminating signals.
// InputCopy: the MacBinary copy; Spool: the quantization pass's raw file; StreamCopy: a piped
// input as it arrived; OutputCopy: the file of a seeking writer bound for standard output.
enum class TempRole { InputCopy, Spool, StreamCopy, OutputCopy };
void trackTemporaryFile(TempRole role, const std::string& name);
void forgetTemporaryFile(TempRole role);  // deletes the file now
void removeTemporaryFiles();
void installTemporaryFileSignalHandlers();
// From now on SIGPIPE (the reader of standard output has gone) removes the temporary files,
// writes `message` on the standard error stream and ends the process with status 255, instead
// of ending it by the signal. `message` must outlive the run (a literal).
void endOnBrokenPipe(const char* message);
