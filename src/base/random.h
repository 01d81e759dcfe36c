// Cryptographic random bytes from getrandom(2), and a cheap non-crypto source
// for jitter. randomBytes aborts the process when the kernel source fails:
// nothing sensible can continue without it.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// `n` random bytes as 2n lowercase hexadecimal characters.
std::string randomHex(size_t n);

// A uniformly drawn integer in [lo, hi], for sleeps and back-off only.
int64_t jitter(int64_t lo, int64_t hi);

}  // namespace orvane
