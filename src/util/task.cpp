/*
 * Blocks a task until a stop is requested; the never-true predicate lets nothing else end the
 * wait.
 */
#include "util/task.h"

namespace trellick::util {

void WaitForever(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace trellick::util
