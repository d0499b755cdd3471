// Standard input and output as the run's input and output files.
//
// A lone `-` is a file name: as the input it is standard input, as the output (also the output
// name made from a lone `-` that is the only name) standard output. Messages call them
// "standard input" and "standard output" where they name a file.
//
// Input. The readers open their file by name and may seek in it, and identification and
// MacBinary unwrapping open it again and again; so an input that arrives as a stream (standard
// input that is not a regular file, or a named pipe, FIFO or socket such as /dev/stdin on a
// pipe) is copied, while it arrives, into a temporary file, which the run then reads. Standard
// input that is a regular file at its start is read where it is (through /dev/stdin). Either way
// standard input is consumed, as by any filter: keys are never taken from the picture's bytes.
//
// Output. A writer that seeks (FormatModule::writerSeeks) writes a temporary file that is copied
// to standard output when whole; the others write straight to it (STANDARD_OUTPUT_NAME,
// image/byteorder.h). Only the picture goes there: -x with standard output as the output is
// refused, and the name is never completed with an extension. A reader of standard output that
// goes away early ends the run with status 255 and one message, temporary files removed.
#pragma once

#include <string>

#include "image/imageinfo.h"

// A lone '-'.
bool isStandardStreamName(const std::string& name);

// The check of the command line: -x prints on standard output, which cannot then be the output
// file (named as the second name, or made from a lone '-' for an output format); a closed
// standard output cannot be written. Ends the run.
void checkStandardStreamOptions(const std::string& outputName, int nameCount, bool showStats,
                                FileType outputFileType);

// The name the readers open for the input `given`: a temporary copy of a stream, /dev/stdin for
// a regular file on standard input, otherwise `given` itself. Ends the run when standard input
// is closed or a stream cannot be copied.
std::string readableInput(const std::string& given);

// The name a message shows for a file of the run: "standard input" for standard input (its copy
// or /dev/stdin), the given name for a copied named stream, "standard output" for standard
// output; any other name as it is.
const char* shownFileName(const std::string& name);

bool writesStandardOutput(const std::string& outputName);
// The run's output and its input are one file (standard output redirected to the input): refused
// as the same names are. Ends the run.
void checkStandardOutputIsNotInput(const std::string& inputName);
// The name `out`'s writer is given for the output `outputName`: for standard output a temporary
// file when the writer seeks, else STANDARD_OUTPUT_NAME; any other output as it is. From here
// on a reader of standard output gone ends the run with status 255 and one message.
std::string writerFileName(const std::string& outputName, const FormatModule& out);
// After the writer was closed: the temporary file of a seeking writer copied to standard output,
// then removed. Ends the run when standard output cannot take it.
void deliverStandardOutput();
