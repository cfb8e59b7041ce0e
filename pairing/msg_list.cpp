#include "pairing/msg_list.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "common/log.h"
#include "platform/clock.h"

namespace {

int64_t NowMs() { return static_cast<int64_t>(platform::MonotonicMs()); }

bool TimeUp(const msg_list_node* n, int64_t now) { return n->expire_ms != 0 && now >= n->expire_ms; }

// A node's payload may be a credential: wiped before the memory goes back.
void FreeNode(msg_list_node* node) {
  OPENSSL_cleanse(node, sizeof *node);
  delete node;
}

}  // namespace

CMsgList::CMsgList() : list_(new (std::nothrow) msg_list_head{nullptr, nullptr, 0}) {}

CMsgList::~CMsgList() {
  Clear();
  delete list_;
}

int CMsgList::Add(const pleq_frame_header& header, const void* payload, uint32_t len) {
  if (list_ == nullptr) return -1;
  if (len > kNewPayloadMax) {
    log_print(LOG_FILE_APP, LOG_ERR, "msg list: cmd(0x%x) payload of %u bytes over %zu, not kept\n", header.cmd,
              len, kNewPayloadMax);
    return -1;
  }
  if (list_->count >= kMaxNodes) Unlink(list_->head);
  auto* node = new (std::nothrow) msg_list_node{};
  if (node == nullptr) return -1;
  const int64_t now = NowMs();
  node->header = header;
  node->expire_ms = now + kLifetimeMs;
  node->due_ms = now + kFirstResendMs;
  node->max_tries = kMaxTries;
  node->tries = 0;
  if (payload != nullptr && len != 0) std::memcpy(node->payload, payload, len);
  node->prev = list_->tail;
  if (list_->tail) {
    list_->tail->next = node;
  } else {
    list_->head = node;
  }
  list_->tail = node;
  ++list_->count;
  KeyCount& k = index_[Key(header.cmd, header.seq)];
  ++k.nodes;
  k.expire_ms = node->expire_ms;
  return 0;
}

void CMsgList::Unlink(msg_list_node* node) {
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    list_->head = node->next;
  }
  if (node->next) {
    node->next->prev = node->prev;
  } else {
    list_->tail = node->prev;
  }
  --list_->count;
  const auto it = index_.find(Key(node->header.cmd, node->header.seq));
  if (it != index_.end() && --it->second.nodes <= 0) index_.erase(it);
  if (node->tries >= node->max_tries) --used_up_;
  FreeNode(node);
}

void CMsgList::RemoveAcked(const pleq_frame_header& ack) {
  if (list_ == nullptr || index_.find(Key(ack.cmd, ack.seq)) == index_.end()) return;
  for (msg_list_node* n = list_->head; n != nullptr;) {
    msg_list_node* next = n->next;
    if (n->header.cmd == ack.cmd && n->header.seq == ack.seq) Unlink(n);
    n = next;
  }
}

void CMsgList::RemoveExpired() {
  if (list_ == nullptr) return;
  const int64_t now = NowMs();
  for (msg_list_node* n = list_->head; n != nullptr;) {
    // Expiries grow along the list: past the first live node only nodes
    // with their resends used up can go, and when there are none, nothing.
    if (!TimeUp(n, now) && used_up_ == 0) break;
    msg_list_node* next = n->next;
    if (TimeUp(n, now) || n->tries >= n->max_tries) Unlink(n);
    n = next;
  }
}

int CMsgList::GetResend(uint8_t* out, uint32_t* out_len) {
  if (list_ == nullptr || out == nullptr || out_len == nullptr) return 0;
  const int64_t now = NowMs();
  for (msg_list_node* n = list_->head; n != nullptr; n = n->next) {
    if (n->due_ms >= now) continue;
    if (n->header.len > kNewPayloadMax) {
      // Only a header was kept (a received request): there is no frame to
      // send, so the node is given up at the next pruning.
      if (n->tries < n->max_tries) ++used_up_;
      n->tries = n->max_tries;
      continue;
    }
    n->due_ms = now + kResendBaseMs + kResendStepMs * n->tries;
    ++n->tries;
    if (n->tries == n->max_tries) ++used_up_;
    frame_header_encode(n->header, out);
    std::memcpy(out + kFrameHeaderSize, n->payload, n->header.len);
    *out_len = static_cast<uint32_t>(kFrameHeaderSize) + n->header.len;
    return 1;
  }
  return 0;
}

int CMsgList::ResendWaitMs(int longest_ms) const {
  if (list_ == nullptr) return longest_ms;
  // GetResend takes a node once the clock is past its due time.
  int64_t first = -1;
  for (const msg_list_node* n = list_->head; n != nullptr; n = n->next) {
    if (n->tries >= n->max_tries) continue;
    if (first < 0 || n->due_ms < first) first = n->due_ms;
  }
  if (first < 0) return longest_ms;
  const int64_t wait = first + 1 - NowMs();
  if (wait <= 0) return 0;
  if (longest_ms >= 0 && wait >= longest_ms) return longest_ms;
  return wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
}

bool CMsgList::Contains(uint8_t cmd, uint32_t seq) const {
  if (list_ == nullptr) return false;
  const auto it = index_.find(Key(cmd, seq));
  if (it == index_.end()) return false;
  // The newest node of the key is alive exactly when any of them is.
  return it->second.expire_ms == 0 || NowMs() < it->second.expire_ms;
}

void CMsgList::Clear() {
  if (list_ == nullptr) return;
  while (list_->head != nullptr) Unlink(list_->head);
}

bool CMsgList::IsEmpty() const { return list_ == nullptr || list_->head == nullptr; }

int32_t CMsgList::Count() const { return list_ == nullptr ? 0 : list_->count; }
