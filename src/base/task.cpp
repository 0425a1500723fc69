/*
 * Waits on a predicate that never holds, so only a stop request ends it.
 */
#include "base/task.h"

namespace trellick::base {

void WaitForever(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace trellick::base
