// Version text compiled into each library or program (the replacement for a
// Windows version resource). CMake defines QUARVO_FILE_VERSION per target as
// "major,minor,patch,build" through quarvo_set_version().
#pragma once

#ifndef QUARVO_FILE_VERSION
#define QUARVO_FILE_VERSION "0,0,0,0"
#endif

namespace plat {

// The FileVersion text as a version resource would hold it, e.g. "2, 9, 0, 0".
inline const char* fileVersion() { return QUARVO_FILE_VERSION; }

}  // namespace plat
