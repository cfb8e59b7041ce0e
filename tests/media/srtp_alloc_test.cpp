// Protect and unprotect allocate nothing once a stream exists: every
// allocation of this program, OpenSSL's included, is counted.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "media/srtp_kit.h"
#include "rtp_packet.h"

namespace {

// Counts heap allocations from OpenSSL and from C++ code, and fails if protecting or unprotecting
// a packet makes one after the first packet. The OpenSSL hooks and the replaced operator new feed
// one shared tally, which grows only while the counting flag is set. The hooks go in during static
// initialisation, before the test body runs. For each suite the test builds two kits from one
// crypto line and raises the flag just around the two packet calls.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

// This runs inside operator new, so it must not allocate itself. Relaxed order is enough because
// the tally guards no other data.
void Count() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void* CountedMalloc(size_t n, const char*, int) {
  Count();
  return std::malloc(n);
}
void* CountedRealloc(void* p, size_t n, const char*, int) {
  Count();
  return std::realloc(p, n);
}
void CountedFree(void* p, const char*, int) { std::free(p); }

// Must run before OpenSSL's first allocation.
const bool g_hooked = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

}  // namespace

// The replacements below pair malloc with free, which GCC cannot see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
  Count();
  // malloc(0) may return null, which would look like exhausted memory here, so a zero-size request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  Count();
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace pleq;

TEST(SrtpAllocations, NonePerPacketOnceTheStreamExists) {
  ASSERT_TRUE(g_hooked) << "OpenSSL allocated before the counter was installed";
  const std::string key = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";
  for (const std::string suite : {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32", "AEC_CBC_128"}) {
    const std::string line = "1 " + suite + " inline:" + key + "|2^20|1:4";
    // Both halves of the params take the same line, so what one kit sends the other can read.
    srtp_kit_params params{line.c_str(), static_cast<int>(line.size()), line.c_str(),
                           static_cast<int>(line.size())};
    srtp_kit *tx = nullptr, *rx = nullptr;
    ASSERT_EQ(srtp_kit_create(&tx, &params), 0);
    ASSERT_EQ(srtp_kit_create(&rx, &params), 0);
    media_test::RtpShape shape;
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < 400; ++i) {
      shape.seq = static_cast<uint16_t>(i + 1);
      // Sizes stay below 1200 and keep changing: packet 1 carries 37 bytes, packet 33 carries 1221
      // - 1200 = 21.
      shape.payload_bytes = (i * 37) % 1200;
      // Built before counting starts, because the vector allocates.
      const std::vector<uint8_t> plain = media_test::MakeRtp(shape);
      std::copy(plain.begin(), plain.end(), buf.begin());
      int len = static_cast<int>(plain.size());
      // The first packet of each side makes its stream; count from then on.
      g_allocations = 0;
      g_counting = i > 0;
      const srtp_result p = srtp_protect(tx->session, buf.data(), &len, static_cast<int>(buf.size()));
      const srtp_result u = srtp_unprotect(rx->session, buf.data(), &len);
      // Switched off before the assertions, since gtest may allocate for its messages.
      g_counting = false;
      ASSERT_TRUE(p == SRTP_OK || p == SRTP_OK_NEW_STREAM) << p;
      ASSERT_TRUE(u == SRTP_OK || u == SRTP_OK_NEW_STREAM) << u;
      ASSERT_EQ(len, static_cast<int>(plain.size()));
      ASSERT_EQ(g_allocations.load(), 0) << suite << " packet " << i;
    }
    srtp_kit_destroy(tx);
    srtp_kit_destroy(rx);
  }
}

}  // namespace
