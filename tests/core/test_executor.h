// The executor tests run parallel work on: two threads, so that the parallel
// paths run even on a machine with one core.
#pragma once

#include "core/base/executor.h"

namespace tessarine {

inline Executor& test_executor() {
  static Executor executor(2);
  return executor;
}

}  // namespace tessarine
