// CRingBuffer: a byte ring shared by one writer thread and reader threads.
//
// Contract: every operation is thread-safe; only waitForData() blocks, the
// others hold the lock only while copying. The ring keeps an explicit byte
// count, so a ring filled to the last byte is full, never mistaken for empty.
// Buffers passed in stay the caller's.
//
// Readers wait for data on the ring itself. A write wakes readers only while
// some are waiting (they are counted under the lock), so a ring that is read
// faster than it fills costs its writer no system call, and every waiting
// reader sees every write: none sleeps on while bytes wait, however many
// readers there are.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class CRingBuffer {
 public:
  explicit CRingBuffer(uint32_t capacity = 0);
  CRingBuffer(const CRingBuffer&) = delete;
  CRingBuffer& operator=(const CRingBuffer&) = delete;

  // Copies min(n, freeSpace()) bytes at the write position; returns the count.
  uint32_t write(const void* src, uint32_t n);
  // Copies all n bytes or nothing; false (ring unchanged) when they do not fit.
  // Used for receive entries and answer records so that the ring only ever
  // holds whole entries.
  bool writeWhole(const void* src, uint32_t n);
  // Copies min(n, count()) bytes from the read position; returns the count.
  uint32_t read(void* dst, uint32_t n);

  // Takes one entry stored by writeWhole() as headerSize bytes followed by
  // dataSize(header) bytes, in one lock hold, so that neither another reader
  // nor clear() comes between its parts. Empty: the ring holds no entry.
  // Corrupt: the ring holds less than the header promises, or more than
  // maxData; nothing in the ring can be trusted then, so it is emptied.
  enum class Entry { Empty, Taken, Corrupt };
  Entry readEntry(void* header, uint32_t headerSize, uint32_t (*dataSize)(const uint8_t* header),
                  void* data, uint32_t maxData);

  // Waits up to timeoutMs until the ring holds bytes. True when it does;
  // false on time-out, or at once once interruptWaits() was called and the
  // ring is empty. Does not take anything.
  bool waitForData(uint32_t timeoutMs);
  // Ends every wait in progress and every later one at once, for good: the
  // ring's owner is closed or has lost its source, and its readers are to
  // find that out instead of waiting. clear() and resize() keep it.
  void interruptWaits();

  uint32_t count() const;
  uint32_t freeSpace() const;
  uint32_t capacity() const;
  void clear();
  void resize(uint32_t n);  // new array of n bytes; the ring is empty after it

 private:
  void copyIn(const uint8_t* src, uint32_t n);  // lock held, n <= free
  void copyOut(uint8_t* dst, uint32_t n);       // lock held, n <= count

  mutable std::mutex lock_;
  std::condition_variable dataArrived_;
  uint32_t waiters_ = 0;      // readers inside waitForData()
  bool interrupted_ = false;  // set by interruptWaits()
  std::vector<uint8_t> data_;
  uint32_t readPos_ = 0;
  uint32_t writePos_ = 0;
  uint32_t count_ = 0;
};
