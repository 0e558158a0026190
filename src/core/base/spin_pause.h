// One step of a thread that spins while it waits for another: tells the
// processor so, which spares the power and the other hardware thread of the
// core what a bare loop would take.
#pragma once

#include <thread>

namespace tessarine {

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace tessarine
