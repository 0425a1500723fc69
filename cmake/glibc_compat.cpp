// What GCC 12's libstdc++, linked statically into a release build, takes from glibc 2.32 and later,
// for appliances whose glibc is 2.27 (see cmake/glibc_compat.cmake). Each definition here is only
// ever bound by the static link: the program's other code and the shared libraries it loads keep
// using their own.
#include <math.h>
#include <pthread.h>
#include <sys/random.h>
#include <time.h>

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

// The programs are linked with --wrap for the two functions below (cmake/glibc_compat.cmake), so
// every call, also from the static libstdc++, reaches these.

// glibc 2.29 gave log2 a new version; the one of the architecture's first glibc is the same
// function, only less tuned.
#if defined(__aarch64__)
#define TRELLICK_GLIBC_FIRST "GLIBC_2.17"
#elif defined(__x86_64__)
#define TRELLICK_GLIBC_FIRST "GLIBC_2.2.5"
#else
#error "no first glibc version known for this architecture"
#endif
double trellick_first_log2(double x);
__asm__(".symver trellick_first_log2,log2@" TRELLICK_GLIBC_FIRST);
double __wrap_log2(double x) { return trellick_first_log2(x); }

// glibc 2.30: a condition wait against another clock than the condition's own, which libstdc++
// uses for waits on the steady clock. The deadline is carried over to the condition's clock
// (CLOCK_REALTIME) as the time left; every wait of the program rechecks its condition or its
// clock after waking.
int __wrap_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                  const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, deadline);
  timespec now{};
  timespec wall{};
  if (clock_gettime(clock, &now) != 0 || clock_gettime(CLOCK_REALTIME, &wall) != 0) return EINVAL;
  constexpr long long kNanos = 1000000000LL;
  long long left = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * kNanos +
                   (deadline->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  const long long at = static_cast<long long>(wall.tv_sec) * kNanos + wall.tv_nsec + left;
  timespec until{};
  until.tv_sec = static_cast<time_t>(at / kNanos);
  until.tv_nsec = static_cast<long>(at % kNanos);
  return pthread_cond_timedwait(cond, mutex, &until);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)
