#pragma once

// Pipes to the child processes the tests start.

namespace jsonbatch::test {

// Closes `fd` when it is open, and marks it closed (-1).
void closeFd(int& fd);

// A pipe whose ends are both close-on-exec and numbered above the standard
// streams: were one of them 0 or 1 (a test run with its stdin closed), a
// child's dup2 onto itself would keep close-on-exec and the child would
// start without it. False, with both ends -1, when the system refused.
bool openPipe(int& readEnd, int& writeEnd);

}  // namespace jsonbatch::test
