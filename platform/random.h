// Cryptographically secure random bytes.
#pragma once

#include <cstddef>

namespace platform {

// A source of random bytes. The production source is the kernel's; tests
// substitute their own to make outputs repeatable or to make it fail.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills buf with len bytes. False when the bytes cannot be had: callers
  // treat that as an error and never fall back to a weaker source.
  virtual bool Fill(void* buf, size_t len) = 0;
};

// The kernel's source (getrandom, blocking until the pool is ready).
RandomSource& SystemRandom();

// Fills from the source currently installed (the system's unless a test
// installed another).
bool RandomBytes(void* buf, size_t len);

// Installs a source for RandomBytes; null restores the system's. Returns
// the previous one.
RandomSource* SetRandomSource(RandomSource* source);

}  // namespace platform
