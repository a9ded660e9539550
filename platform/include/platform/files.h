// Small whole-file operations for settings files that other programs read:
// an atomic replace (a reader sees the old file or the new one, never a
// part) and a bounded read. None throws; failures come back by value with
// the reason (the system's error text) in *error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat::files {

// The user's home folder: $HOME, else the password database's entry, else "/".
std::string homeDir();

// Creates `folder` and its missing parents with `mode` (before the umask).
// True when it exists as a folder afterwards.
bool makeFolders(const std::string& folder, uint32_t mode, std::string* error);

// Replaces (or creates) `path` with `data`: writes a new file beside it,
// syncs it, renames it over the old one and syncs the folder. A file that
// exists keeps its permission bits; a new one gets `mode`. On failure the old
// file is left as it was and no temporary file remains. Blocks on disk I/O.
bool replaceFile(const std::string& path, std::string_view data, uint32_t mode, std::string* error);

// Copies the regular file `from` over `to` in the same way, in chunks of
// 16 KiB: `to` changes only when every byte arrived, so a failed or short
// copy (disk full, file size limit, unreadable or shrinking source) leaves
// an existing `to` as it was. The new file gets `mode` (also when `to`
// existed). On failure *error names `to` (or `from` when reading failed).
bool copyFile(const std::string& from, const std::string& to, uint32_t mode, std::string* error);

// Reads a regular file of at most maxBytes. nullopt when it is missing
// (*missing = true), not a regular file, larger, or unreadable.
std::optional<std::string> readFile(const std::string& path, size_t maxBytes, std::string* error,
                                    bool* missing = nullptr);

// Removes a file; true when it is gone afterwards (also when it never existed).
bool removeFile(const std::string& path, std::string* error);

}  // namespace plat::files
