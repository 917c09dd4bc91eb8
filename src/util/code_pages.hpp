// Letting go of code pages the process no longer runs.
#pragma once

namespace kivo::util {

// Drops the resident pages of the program's and its libraries' code. Code
// that only start-up ran (key generation, the schema's steps, reading flags
// and files) then no longer counts in the process's memory; code that runs
// again comes back at its first use, read from the page cache. Only
// read-only executable segments are touched, so nothing is lost.
void releaseCodePages();

}  // namespace kivo::util
