// What GCC 12's libstdc++, linked statically into a release build, takes from glibc 2.32 and later,
// for appliances whose glibc is 2.27 (see cmake/glibc_compat.cmake). Each definition here is only
// ever bound by the static link: the program's other code and the shared libraries it loads keep
// using their own.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// NOLINTBEGIN(bugprone-reserved-identifier): the names are glibc's.
extern "C" {

// glibc 2.32: non-zero while the process has a single thread, which lets libstdc++ skip atomic
// instructions in reference counts. Zero is always a correct answer: the atomic path is taken.
char __libc_single_threaded = 0;

// glibc 2.36: random numbers for std::random_device. getrandom(2) is in glibc 2.25 and in every
// appliance's kernel; it blocks only until the kernel's pool has been seeded once at boot.
std::uint32_t arc4random() {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t have = 0;
  while (have < sizeof value) {
    const ssize_t n = getrandom(bytes + have, sizeof value - have, 0);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // arc4random cannot fail; neither can a caller do anything sensible without randomness.
      std::abort();
    }
  }
  return value;
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)
