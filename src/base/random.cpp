/*
 * randomHex fills n bytes from getrandom, looping over short reads and EINTR and aborting on any
 * other error, then writes each byte as two lowercase hex digits. jitter draws from a per-thread
 * minstd engine seeded once from random_device.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace orvane {

std::string randomHex(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "orvane: getrandom: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // The high nibble comes first: 0xa7 gives "a7".
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

int64_t jitter(int64_t lo, int64_t hi) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(lo, hi)(engine);
}

}  // namespace orvane
