#pragma once

// The process's standard streams, its arguments and the terminal: what the
// program shows a person and what it was started with.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace jsonbatch::platform {

// Opens descriptors 0, 1 and 2 on the null device where the process was
// started without them, so that no file it opens takes one of their
// numbers: errors.log given descriptor 1 would receive, without an entry's
// head, what is meant for standard output. On Windows a missing standard
// handle is given the null device likewise. Called first thing in main.
void openMissingStandardStreams();

// The process's arguments, the program's own name first, in UTF-8 whatever
// the system's code page: on Windows they are read from the wide command
// line, and `argv` serves only when that cannot be had.
std::vector<std::string> programArguments(int argc, char** argv);

enum class Stream { output, error };

// Writes `text`, UTF-8, to standard output or standard error at once, with
// nothing buffered afterwards and line breaks as they are. A Windows console
// is given the text as characters, so that it shows them whatever its code
// page; a pipe or a file receives the bytes unchanged. Failures are let go:
// there is nowhere left to report them.
void writeStream(Stream stream, std::string_view text);

// Whether the standard error stream is a terminal a person looks at.
bool stderrIsTerminal();
// The width of the terminal on standard error, in columns; 80 when it
// cannot be told.
std::size_t terminalColumns();

}  // namespace jsonbatch::platform
