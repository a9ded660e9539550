// The J2534 client of the test suites: the tools' client (passthru32.so
// loaded by path, exports resolved by name), requiring every export, the
// two registration functions included.
#pragma once

#include <stdexcept>
#include <string>

#include "support/TempDir.h"
#include "tools/PassThruApi.h"

namespace testenv {

class J2534Client : public tools::PassThruApi {
 public:
  explicit J2534Client(const std::string& path = libraryPath("passthru32.so"))
      : PassThruApi(load(path)) {
    if (RegisterServer == nullptr || UnregisterServer == nullptr) {
      throw std::runtime_error(path + " lacks DllRegisterServer or DllUnregisterServer");
    }
  }

  // The last-error text (empties it in the library). Stricter than the
  // tools' version: a call that writes nothing shows as "untouched".
  std::string lastError() {
    char text[80] = "untouched";
    if (GetLastError(text) != STATUS_NOERROR) return "<GetLastError failed>";
    return text;
  }
};

}  // namespace testenv
