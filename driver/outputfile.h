// The output file, replaced whole or not at all.
//
// A regular output file is written under a temporary name beside it, ".NAME.chromav-XXXXXX" in
// the output's own directory (NAME the output's own name; created exclusively with mode 0600),
// and renamed onto the output name once the writer has closed it without a failure; until then
// the name keeps what it held. The new file gets the mode (and, where allowed, the owner) of the
// file it replaces, or 0666 less the umask when there was none.
//
// A run that fails before any band reached the writer leaves no new file. One that fails later
// keeps the rows written under the output name when no file of that name existed before; when
// one did, that file is kept as it was, the partial output goes and the failure message is
// followed by "The existing file NAME was kept". The terminating signals the program handles do
// the same (silently); only a run killed outright (SIGKILL, a stop of the machine) can leave the
// temporary behind, and nothing else: the output name is still as it was.
//
// Written in place, as they always were: what is not a regular file (a device, a pipe, a
// terminal, the program's own standard output or error, names under /dev/ and /proc/, "-"), a
// file with more than one hard link (its other names keep seeing it), a file the run may not
// write to, a dangling symbolic link, and an output whose directory cannot hold a new file (after
// one warning). A symbolic link stays a link: the file it leads to is replaced.
#pragma once

#include <string>

// Before the writer's header routine: the name the writer is to create (the temporary, or the
// output name itself when it is written in place).
std::string beginOutputFile(const std::string& name);
// After the header routine: whether it made (or truncated) its file.
void outputHeaderDone(bool made);
// A band is about to reach the writer.
void outputBandWritten();
// After the writer closed with nothing latched: the temporary becomes the output. A failure to
// do so ends the run (status 255) with a message.
void commitOutputFile();
// On every failed exit, after the failure's message.
void abandonOutputFile();
// For the handler of the terminating signals: settles the output as a failed exit would, with
// async-signal-safe calls only and no message.
void settleOutputFileOnSignal();
