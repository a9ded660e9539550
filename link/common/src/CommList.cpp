/*
 * Holds the connections in a map sorted by identifier, which the list's methods here use under one
 * mutex, and traces a box's identification. Connections are handed out as shared pointers, so one
 * returned by find() lives on while its user holds it, even after remove() took it off the list.
 */
#include "link/CommList.h"

#include <cstring>
#include <new>
#include <string>

#include "link/Trace.h"

namespace linklayer {

void CComm::TraceHwSwInfo() const {
  // The name fields are not trusted to be terminated.
  const std::string name1(hwSwInfo_.name1, strnlen(hwSwInfo_.name1, sizeof hwSwInfo_.name1));
  const std::string name2(hwSwInfo_.name2, strnlen(hwSwInfo_.name2, sizeof hwSwInfo_.name2));
  trace("-->Serialnr :%lu Prod.Date : %04lu\n", static_cast<unsigned long>(hwSwInfo_.serialNumber),
        static_cast<unsigned long>(hwSwInfo_.productionDate));
  trace("-->%s %s\n\n", name1.c_str(), name2.c_str());
}

CCommList::~CCommList() {
  // The map is emptied under the lock, but the pointers are dropped after its release, highest
  // position first.
  auto all = removeAll();
  while (!all.empty()) all.pop_back();
}

uint32_t CCommList::add(std::shared_ptr<CComm> connection) {
  std::lock_guard guard(lock_);
  // The map is sorted, so the first gap in 1, 2, 3, ... is the smallest
  // free identifier.
  uint32_t id = 1;
  // With 1, 2 and 4 in use the loop stops at 4 and gives out 3, so removed identifiers are used
  // again.
  for (const auto& entry : connections_) {
    if (entry.first != id) break;
    if (id == UINT32_MAX) throw std::bad_alloc();
    ++id;
  }
  connections_.emplace(id, std::move(connection));
  return id;
}

std::shared_ptr<CComm> CCommList::find(uint32_t id) const {
  std::lock_guard guard(lock_);
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

std::shared_ptr<CComm> CCommList::remove(uint32_t id) {
  std::lock_guard guard(lock_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return nullptr;
  // Moved out before the erase, so a last reference is not dropped while the lock is held.
  auto connection = std::move(it->second);
  connections_.erase(it);
  return connection;
}

std::vector<std::shared_ptr<CComm>> CCommList::removeAll() {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<CComm>> all;
  all.reserve(connections_.size());
  for (auto& entry : connections_) all.push_back(std::move(entry.second));
  connections_.clear();
  return all;
}

std::vector<uint32_t> CCommList::ids() const {
  std::lock_guard guard(lock_);
  std::vector<uint32_t> result;
  for (const auto& entry : connections_) result.push_back(entry.first);
  return result;
}

}  // namespace linklayer
