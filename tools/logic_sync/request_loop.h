// The command line, the two lock files and the loop that answers one request
// line at a time, each while holding the handoff lock.
#pragma once

#include <cstdio>

namespace velmarine::logic_sync {

// Whole program: command line, locks and request loop. Answers go to `out`.
int runTool(int argc, const char* const argv[], std::FILE* in, std::FILE* out);

}  // namespace velmarine::logic_sync
