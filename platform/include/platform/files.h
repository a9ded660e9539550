// Files that must never be seen half written: installed programs and
// libraries, generated configuration.
#pragma once

#include <string>
#include <string_view>

namespace plat::fs {

// Copies `from` over `to` in chunks of 16 KiB through a temporary file in
// the destination folder, which is synced and renamed over `to` only when
// every byte arrived. A failed or short copy (disk full, file size limit,
// unreadable source) removes the temporary file and leaves an existing `to`
// untouched; a killed process may leave only the temporary file behind.
// `mode` is the new file's permission bits. Blocks for the copy. Returns
// false with *error ("<path>: <reason>") on failure.
bool copyReplace(const std::string& from, const std::string& to, unsigned mode, std::string* error);

// The same for content held in memory.
bool writeReplace(const std::string& path, std::string_view content, unsigned mode,
                  std::string* error);

}  // namespace plat::fs
