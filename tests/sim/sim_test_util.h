// Helpers for the simulator tests: a box whose output is collected, and
// literal frames.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "boxsim/box.h"
#include "boxsim/frame.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

// A box that records every byte it sends.
struct Rig {
  explicit Rig(boxsim::BoxConfig c = {}) : box(std::move(c)) {
    box.setSink([this](std::span<const uint8_t> d) {
      std::lock_guard l(mu);
      out.insert(out.end(), d.begin(), d.end());
    });
  }
  // Sends one command frame and returns what the box sent in answer.
  Bytes command(uint8_t handle, uint8_t code, const Bytes& payload = {}) {
    take();
    const Bytes f = boxsim::encodeFrame(handle, code, payload);
    box.receive(f.data(), f.size());
    return take();
  }
  Bytes take() {
    std::lock_guard l(mu);
    Bytes r;
    r.swap(out);
    return r;
  }

  std::mutex mu;
  Bytes out;
  boxsim::Box box;
};

inline Bytes frame(uint8_t handle, uint8_t code, const Bytes& payload) {
  Bytes f{0x01, handle, static_cast<uint8_t>(payload.size() & 0xFF),
          static_cast<uint8_t>(payload.size() >> 8), code};
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(0x02);
  return f;
}

inline Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// StartProtocol payload: handle, connect flags, pin-switched flag.
inline Bytes startPayload(uint8_t handle, uint32_t flags = 0, uint8_t pinSwitched = 0) {
  return cat({{handle}, u32(flags), {pinSwitched}});
}

}  // namespace simtest
