// Packets per second of SRTP protect and unprotect (AES_CM_128_HMAC_SHA1_80)
// at 172, 332, 652 and 1212 bytes of RTP: ours, libsrtp2, and a floor that
// does the same work by the fastest public means (below). Before the runs the
// three are checked against each other byte for byte; after them a table
// gives each one's median packets per second and ours / libsrtp2 and ours /
// floor. The runs are randomly interleaved and repeated (bench_main.h).
// The floor keys HMAC-SHA1 with SHA_CTX states, the fastest public means in
// OpenSSL 3 (deprecated there, but present).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "media/srtp/engine.h"

namespace {

constexpr int kSizes[] = {172, 332, 652, 1212};
constexpr int kHeader = 12;
constexpr int kTag = 10;
constexpr int kBatch = 1024;

const uint8_t kMaster[30] = {0xe1, 0xf9, 0x7a, 0x0d, 0x3e, 0x01, 0x8b, 0xe0, 0xd6, 0x4f,
                             0xa3, 0x2c, 0x06, 0xde, 0x41, 0x39, 0x0e, 0xc6, 0x75, 0xad,
                             0x49, 0x8a, 0xfe, 0xeb, 0xb6, 0x96, 0x0b, 0x3a, 0xab, 0xe6};

std::vector<uint8_t> Plain(int size) {
  std::vector<uint8_t> p(static_cast<size_t>(size) + 64, 0);
  p[0] = 0x80;
  p[8] = 0x12;
  p[9] = 0x34;
  p[10] = 0x56;
  p[11] = 0x78;
  for (int i = kHeader; i < size; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

void SetSeq(uint8_t* p, uint16_t seq) {
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
}

// One SRTP implementation seen from the benchmark.
class Impl {
 public:
  virtual ~Impl() = default;
  virtual bool Protect(uint8_t* p, int* len, int capacity) = 0;
  virtual bool Unprotect(uint8_t* p, int* len) = 0;
};

class Ours : public Impl {
 public:
  explicit Ours(pleq::srtp_stream_kind kind) {
    pleq::srtp_policy policy{};
    policy.ssrc_type = kind;
    pleq::policy_aes_cm_128_sha1_80(&policy.rtp);
    pleq::policy_aes_cm_128_sha1_80(&policy.rtcp);
    policy.key = kMaster;
    if (pleq::srtp_create(&session_, &policy) != pleq::SRTP_OK) std::abort();
  }
  ~Ours() override { pleq::srtp_free_session(session_); }
  bool Protect(uint8_t* p, int* len, int capacity) override {
    const pleq::srtp_result r = pleq::srtp_protect(session_, p, len, capacity);
    return r == pleq::SRTP_OK || r == pleq::SRTP_OK_NEW_STREAM;
  }
  bool Unprotect(uint8_t* p, int* len) override {
    const pleq::srtp_result r = pleq::srtp_unprotect(session_, p, len);
    return r == pleq::SRTP_OK || r == pleq::SRTP_OK_NEW_STREAM;
  }

 private:
  pleq::srtp_session* session_ = nullptr;
};

class Libsrtp2 : public Impl {
 public:
  explicit Libsrtp2(srtp_ssrc_type_t type) {
    std::memcpy(key_, kMaster, sizeof key_);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = type;
    policy.key = key_;
    policy.window_size = 128;
    if (srtp_create(&ctx_, &policy) != srtp_err_status_ok) std::abort();
  }
  ~Libsrtp2() override { srtp_dealloc(ctx_); }
  bool Protect(uint8_t* p, int* len, int) override { return srtp_protect(ctx_, p, len) == srtp_err_status_ok; }
  bool Unprotect(uint8_t* p, int* len) override { return srtp_unprotect(ctx_, p, len) == srtp_err_status_ok; }

 private:
  srtp_t ctx_ = nullptr;
  uint8_t key_[30];
};

// The floor: the work of one SRTP stream and nothing else, by the fastest
// public means. Session keys derived from the master key and salt at set-up
// (the AES-CM key derivation, key derivation rate 0); per packet AES-128-CTR
// with the IV from the session salt, SSRC and 48-bit index, and HMAC-SHA1 over
// the packet and its rollover counter from keyed SHA-1 states copied per
// packet; the rollover counter kept by the sender and estimated by the
// receiver; a 64-packet replay window; the tag compared. One SSRC, no policy
// lookup, no stream list: whatever ours and libsrtp2 do beyond this is their
// overhead.
class OpensslFloor : public Impl {
 public:
  OpensslFloor() {
    cipher_ = EVP_CIPHER_CTX_new();
    uint8_t auth_key[20];
    Derive(0x00, cipher_key_, sizeof cipher_key_);
    Derive(0x01, auth_key, sizeof auth_key);
    Derive(0x02, salt_, sizeof salt_);
    EVP_EncryptInit_ex(cipher_, EVP_aes_128_ctr(), nullptr, cipher_key_, nullptr);
    uint8_t pad[SHA_CBLOCK];
    for (int k = 0; k < 2; ++k) {
      std::memset(pad, k == 0 ? 0x36 : 0x5c, sizeof pad);
      for (size_t i = 0; i < sizeof auth_key; ++i) pad[i] ^= auth_key[i];
      SHA_CTX& state = k == 0 ? inner_ : outer_;
      SHA1_Init(&state);
      SHA1_Update(&state, pad, sizeof pad);
    }
    OPENSSL_cleanse(auth_key, sizeof auth_key);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~OpensslFloor() override { EVP_CIPHER_CTX_free(cipher_); }

  bool Protect(uint8_t* p, int* len, int capacity) override {
    if (*len < kHeader || *len + kTag > capacity) return false;
    const uint16_t seq = Seq(p);
    if (sent_any_ && seq < last_seq_) ++roc_;  // the sequence number wrapped
    sent_any_ = true;
    last_seq_ = seq;
    const uint64_t index = (static_cast<uint64_t>(roc_) << 16) | seq;
    Crypt(p, *len, index);
    Tag(p, *len, roc_, p + *len);
    *len += kTag;
    return true;
  }

  bool Unprotect(uint8_t* p, int* len) override {
    if (*len < kHeader + kTag) return false;
    const uint16_t seq = Seq(p);
    const uint32_t roc = EstimateRoc(seq);
    const uint64_t index = (static_cast<uint64_t>(roc) << 16) | seq;
    if (!FreshIndex(index)) return false;
    uint8_t tag[kTag];
    Tag(p, *len - kTag, roc, tag);
    if (CRYPTO_memcmp(tag, p + *len - kTag, kTag) != 0) return false;
    *len -= kTag;
    Crypt(p, *len, index);
    Accept(index, seq, roc);
    return true;
  }

 private:
  static uint16_t Seq(const uint8_t* p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }

  // AES-CM PRF of the master key over (label, 0) XOR the master salt.
  void Derive(uint8_t label, uint8_t* out, size_t n) {
    uint8_t iv[16] = {};
    std::memcpy(iv, kMaster + 16, 14);
    iv[7] ^= label;
    std::vector<uint8_t> zeros(n, 0);
    int done = 0;
    EVP_CIPHER_CTX* prf = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(prf, EVP_aes_128_ctr(), nullptr, kMaster, iv);
    EVP_EncryptUpdate(prf, out, &done, zeros.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_free(prf);
  }

  void Crypt(uint8_t* p, int len, uint64_t index) {
    uint8_t iv[16] = {};
    std::memcpy(iv, salt_, sizeof salt_);
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= p[8 + i];                                  // SSRC
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));  // index
    int out = 0;
    EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(cipher_, p + kHeader, &out, p + kHeader, len - kHeader);
  }

  void Tag(const uint8_t* p, int len, uint32_t roc, uint8_t* tag) {
    const uint8_t roc_bytes[4] = {static_cast<uint8_t>(roc >> 24), static_cast<uint8_t>(roc >> 16),
                                  static_cast<uint8_t>(roc >> 8), static_cast<uint8_t>(roc)};
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA_CTX work = inner_;
    SHA1_Update(&work, p, static_cast<size_t>(len));
    SHA1_Update(&work, roc_bytes, sizeof roc_bytes);
    SHA1_Final(digest, &work);
    work = outer_;
    SHA1_Update(&work, digest, sizeof digest);
    SHA1_Final(digest, &work);
    std::memcpy(tag, digest, kTag);
  }

  // The receiver's guess of the sender's rollover counter from the highest
  // sequence number seen.
  uint32_t EstimateRoc(uint16_t seq) const {
    if (!received_any_) return 0;
    if (s_l_ < 32768) return seq - s_l_ > 32768 && roc_ > 0 ? roc_ - 1 : roc_;
    return s_l_ - 32768 > seq ? roc_ + 1 : roc_;
  }

  bool FreshIndex(uint64_t index) const {
    if (!received_any_ || index > highest_) return true;
    const uint64_t back = highest_ - index;
    return back < 64 && (window_ & (uint64_t{1} << back)) == 0;
  }

  void Accept(uint64_t index, uint16_t seq, uint32_t roc) {
    if (!received_any_ || index > highest_) {
      const uint64_t shift = received_any_ ? index - highest_ : 64;
      window_ = shift >= 64 ? 1 : (window_ << shift) | 1;
      highest_ = index;
      roc_ = roc;
      s_l_ = seq;
      received_any_ = true;
    } else {
      window_ |= uint64_t{1} << (highest_ - index);
    }
  }

  EVP_CIPHER_CTX* cipher_ = nullptr;
  uint8_t cipher_key_[16];
  uint8_t salt_[14];
  SHA_CTX inner_;  // after the key XOR ipad block
  SHA_CTX outer_;  // after the key XOR opad block
  // Sender: the rollover counter and the last sequence number sent.
  // Receiver: the rollover counter, highest index and sequence number
  // accepted, and the replay window behind it.
  uint32_t roc_ = 0;
  bool sent_any_ = false;
  uint16_t last_seq_ = 0;
  bool received_any_ = false;
  uint16_t s_l_ = 0;
  uint64_t highest_ = 0;
  uint64_t window_ = 0;
};

enum class Kind { kOurs, kLibsrtp2, kFloor };

std::unique_ptr<Impl> Make(Kind kind, bool sender) {
  switch (kind) {
    case Kind::kOurs:
      return std::make_unique<Ours>(sender ? pleq::STREAM_ANY_SENT : pleq::STREAM_ANY_RECEIVED);
    case Kind::kLibsrtp2:
      return std::make_unique<Libsrtp2>(sender ? ssrc_any_outbound : ssrc_any_inbound);
    case Kind::kFloor:
      return std::make_unique<OpensslFloor>();
  }
  return nullptr;
}

void BM_Protect(benchmark::State& state, Kind kind) {
  const int size = static_cast<int>(state.range(0));
  auto impl = Make(kind, true);
  const std::vector<uint8_t> plain = Plain(size);
  std::vector<uint8_t> buf(plain.size());
  uint16_t seq = 1;
  for (auto _ : state) {
    std::memcpy(buf.data(), plain.data(), static_cast<size_t>(size));
    SetSeq(buf.data(), seq++);
    int len = size;
    if (!impl->Protect(buf.data(), &len, static_cast<int>(buf.size()))) {
      state.SkipWithError("protect failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_Unprotect(benchmark::State& state, Kind kind) {
  const int size = static_cast<int>(state.range(0));
  auto sender = Make(kind, true);
  auto receiver = Make(kind, false);
  const std::vector<uint8_t> plain = Plain(size);
  // Protected packets come in batches, made outside the timing, so every
  // packet timed is new to the receiver's replay window.
  std::vector<std::vector<uint8_t>> batch(kBatch, plain);
  std::vector<int> lengths(kBatch);
  uint16_t seq = 1;
  auto refill = [&] {
    for (int i = 0; i < kBatch; ++i) {
      std::memcpy(batch[i].data(), plain.data(), static_cast<size_t>(size));
      SetSeq(batch[i].data(), seq++);
      lengths[i] = size;
      sender->Protect(batch[i].data(), &lengths[i], static_cast<int>(batch[i].size()));
    }
  };
  refill();
  std::vector<uint8_t> buf(plain.size());
  int next = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      refill();
      next = 0;
      state.ResumeTiming();
    }
    int len = lengths[next];
    std::memcpy(buf.data(), batch[next].data(), static_cast<size_t>(len));
    ++next;
    if (!receiver->Unprotect(buf.data(), &len)) {
      state.SkipWithError("unprotect failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
}

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kOurs:
      return "ours";
    case Kind::kLibsrtp2:
      return "libsrtp2";
    case Kind::kFloor:
      return "openssl_floor";
  }
  return "?";
}

// Keeps each run's packets per second for the closing table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.run_name.str();
      rates_[name] = it->second.value;
    }
  }

  void PrintTable() const {
    std::printf("\n%-10s %6s %16s %16s %16s %10s %10s\n", "operation", "bytes", "ours pkt/s", "libsrtp2 pkt/s",
                "floor pkt/s", "x libsrtp2", "x floor");
    for (const char* op : {"protect", "unprotect"}) {
      for (int size : kSizes) {
        auto rate = [&](Kind k) {
          auto it = rates_.find(std::string(op) + "/" + Name(k) + "/" + std::to_string(size));
          return it == rates_.end() ? 0.0 : it->second;
        };
        const double ours = rate(Kind::kOurs), lib = rate(Kind::kLibsrtp2), floor = rate(Kind::kFloor);
        std::printf("%-10s %6d %16.0f %16.0f %16.0f %10.2f %10.2f\n", op, size, ours, lib, floor,
                    lib > 0 ? ours / lib : 0.0, floor > 0 ? ours / floor : 0.0);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

// The three must agree byte for byte, across a rollover of the sequence
// number, and each must take the others' packets and refuse a changed one:
// otherwise their figures would not be for the same work.
static bool CheckSameWork() {
  std::unique_ptr<Impl> senders[3], receivers[3];
  const Kind kinds[] = {Kind::kOurs, Kind::kLibsrtp2, Kind::kFloor};
  for (int k = 0; k < 3; ++k) {
    senders[k] = Make(kinds[k], true);
    receivers[k] = Make(kinds[k], false);
  }
  const std::vector<uint8_t> plain = Plain(172);
  for (uint32_t n = 0; n < 8; ++n) {
    const uint16_t seq = static_cast<uint16_t>(65532 + n);  // wraps after four
    std::vector<uint8_t> out[3];
    int len[3];
    for (int k = 0; k < 3; ++k) {
      out[k] = plain;
      SetSeq(out[k].data(), seq);
      len[k] = 172;
      if (!senders[k]->Protect(out[k].data(), &len[k], static_cast<int>(out[k].size()))) return false;
      out[k].resize(static_cast<size_t>(len[k]));
    }
    if (out[0] != out[1] || out[0] != out[2]) {
      std::fprintf(stderr, "protected packet %u differs between %s, %s and %s\n", n, Name(kinds[0]),
                   Name(kinds[1]), Name(kinds[2]));
      return false;
    }
    for (int k = 0; k < 3; ++k) {
      std::vector<uint8_t> bad = out[(k + 1) % 3];
      bad[bad.size() - 1] ^= 1;
      int bad_len = static_cast<int>(bad.size());
      std::vector<uint8_t> in = out[(k + 1) % 3];
      int in_len = static_cast<int>(in.size());
      if (receivers[k]->Unprotect(bad.data(), &bad_len)) {
        std::fprintf(stderr, "%s took a changed packet\n", Name(kinds[k]));
        return false;
      }
      std::vector<uint8_t> expected = plain;
      SetSeq(expected.data(), seq);
      if (!receivers[k]->Unprotect(in.data(), &in_len) || in_len != 172 ||
          !std::equal(in.begin(), in.begin() + 172, expected.begin())) {
        std::fprintf(stderr, "%s refused or changed packet %u\n", Name(kinds[k]), n);
        return false;
      }
      in = out[(k + 1) % 3];
      in_len = static_cast<int>(in.size());
      if (receivers[k]->Unprotect(in.data(), &in_len)) {
        std::fprintf(stderr, "%s took a replayed packet\n", Name(kinds[k]));
        return false;
      }
    }
  }
  return true;
}

int main(int argc, char** argv) {
  if (srtp_init() != srtp_err_status_ok) return 1;
  if (!CheckSameWork()) return 1;
  for (Kind kind : {Kind::kOurs, Kind::kLibsrtp2, Kind::kFloor}) {
    for (int size : kSizes) {
      benchmark::RegisterBenchmark((std::string("protect/") + Name(kind)).c_str(), BM_Protect, kind)->Arg(size);
      benchmark::RegisterBenchmark((std::string("unprotect/") + Name(kind)).c_str(), BM_Unprotect, kind)->Arg(size);
    }
  }
  std::vector<char*> args;
  if (!pleq_bench::Initialize(&argc, argv, &args)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  benchmark::Shutdown();
  srtp_shutdown();
  return 0;
}
