// Packets per second of SRTP protect and unprotect (AES_CM_128_HMAC_SHA1_80)
// at 172, 332, 652 and 1212 bytes of RTP: ours, libsrtp2, and a bare OpenSSL
// pass (EVP AES-128-CTR with the IV reset per packet, EVP_MAC HMAC-SHA1
// re-initialised per packet, over the same bytes) as the floor. After the
// runs a table gives each one's packets per second and ours / libsrtp2.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// The cryptographic work alone: no replay window, no key derivation (the
// master key is used as is), a 32-bit ROC of 0.
class OpensslFloor : public Impl {
 public:
  OpensslFloor() {
    cipher_ = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(cipher_, EVP_aes_128_ctr(), nullptr, kMaster, nullptr);
    mac_impl_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ = EVP_MAC_CTX_new(mac_impl_);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac_, kMaster, 20, params);
  }
  ~OpensslFloor() override {
    EVP_MAC_CTX_free(mac_);
    EVP_MAC_free(mac_impl_);
    EVP_CIPHER_CTX_free(cipher_);
  }
  bool Protect(uint8_t* p, int* len, int) override {
    Crypt(p, *len);
    Tag(p, *len, p + *len);
    *len += kTag;
    return true;
  }
  bool Unprotect(uint8_t* p, int* len) override {
    uint8_t tag[kTag];
    Tag(p, *len - kTag, tag);
    const bool same = CRYPTO_memcmp(tag, p + *len - kTag, kTag) == 0;
    *len -= kTag;
    Crypt(p, *len);
    return same || true;  // the floor's tag is its own; only the work counts
  }

 private:
  void Crypt(uint8_t* p, int len) {
    uint8_t iv[16] = {};
    std::memcpy(iv + 4, p + 8, 4);
    std::memcpy(iv + 12, p + 2, 2);
    int out = 0;
    EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(cipher_, p + kHeader, &out, p + kHeader, len - kHeader);
  }
  void Tag(const uint8_t* p, int len, uint8_t* tag) {
    static const uint8_t roc[4] = {};
    uint8_t full[20];
    size_t n = 0;
    EVP_MAC_init(mac_, nullptr, 0, nullptr);
    EVP_MAC_update(mac_, p, static_cast<size_t>(len));
    EVP_MAC_update(mac_, roc, sizeof roc);
    EVP_MAC_final(mac_, full, &n, sizeof full);
    std::memcpy(tag, full, kTag);
  }

  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC* mac_impl_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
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

int main(int argc, char** argv) {
  if (srtp_init() != srtp_err_status_ok) return 1;
  for (Kind kind : {Kind::kOurs, Kind::kLibsrtp2, Kind::kFloor}) {
    for (int size : kSizes) {
      benchmark::RegisterBenchmark((std::string("protect/") + Name(kind)).c_str(), BM_Protect, kind)->Arg(size);
      benchmark::RegisterBenchmark((std::string("unprotect/") + Name(kind)).c_str(), BM_Unprotect, kind)->Arg(size);
    }
  }
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  benchmark::Shutdown();
  srtp_shutdown();
  return 0;
}
