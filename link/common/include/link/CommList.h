// CCommList: the connections of one link library, sorted by identifier.
//
// A new connection gets the smallest identifier not in use, counting from 1.
// The list has its own lock, held only while the list is searched or
// changed. Connections are shared: a lookup hands out a reference, so a
// connection removed by another thread lives until the last caller is done
// with it. Never throws except std::bad_alloc from add().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "link/Comm.h"

namespace linklayer {

class CCommList {
 public:
  CCommList() = default;
  ~CCommList();  // drops every connection still listed (newest first)
  CCommList(const CCommList&) = delete;
  CCommList& operator=(const CCommList&) = delete;

  // Registers the connection under a new identifier and returns it.
  uint32_t add(std::shared_ptr<CComm> connection);
  // The connection with this identifier, or nullptr (0 is never used).
  std::shared_ptr<CComm> find(uint32_t id) const;
  // Takes the connection out of the list; nullptr when it was not there.
  std::shared_ptr<CComm> remove(uint32_t id);
  // Takes every connection out, for destruction by the caller.
  std::vector<std::shared_ptr<CComm>> removeAll();
  std::vector<uint32_t> ids() const;

 private:
  mutable std::mutex lock_;
  std::map<uint32_t, std::shared_ptr<CComm>> connections_;
};

}  // namespace linklayer
