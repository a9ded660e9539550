// Run-time loading of shared libraries (LoadLibrary / GetProcAddress /
// FreeLibrary / SetDllDirectory / GetModuleFileName).
#pragma once

#include <string>

namespace plat {

class Library {
 public:
  Library() = default;
  // Loads a library. A bare file name (no '/') is tried first in the search
  // directory (setSearchDirectory), then through the system search order.
  // On failure returns an unloaded Library; error() then says why and
  // errorNumber() gives a stable non-zero number for "%d" traces.
  static Library load(const std::string& path);
  ~Library();
  Library(Library&&) noexcept;
  Library& operator=(Library&&) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // Address of an exported symbol, or nullptr (then lastError() says why).
  void* symbol(const char* name) const;
  template <class Fn>
  Fn function(const char* name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }
  // Unloads (nothing to do when not loaded: true). False when the system
  // refused; error() and errorNumber() then say why.
  bool unload();
  const std::string& error() const { return error_; }
  int errorNumber() const { return errorNumber_; }

 private:
  void* handle_ = nullptr;
  mutable std::string error_;
  mutable int errorNumber_ = 0;
};

// Directory tried first for bare library names; empty to clear. Process-wide
// within the module that calls it.
void setSearchDirectory(const std::string& dir);
std::string searchDirectory();

// Full path of the shared object (or program) that contains the address.
// Pass the address of any function of the calling module. Empty on failure.
std::string modulePath(const void* addressInModule);

}  // namespace plat
