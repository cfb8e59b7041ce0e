// A list of new-framing frames with their delivery times: the requests the
// PC sent and the phone has not yet acknowledged (resent until they are, or
// given up), and the headers of the phone's recent requests (the duplicate
// filter). Time is the monotonic clock in milliseconds.
//
// Only the pair manager's worker uses its lists, so a list has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "pairing/wire.h"

struct msg_list_node {
  pleq_frame_header header;
  int64_t expire_ms;  // removed from this time on (0: never by time)
  int64_t due_ms;     // next resend
  int32_t max_tries;
  int32_t tries;      // resends made so far
  uint8_t payload[kNewPayloadMax];  // header.len bytes are meaningful
  msg_list_node* next;
  msg_list_node* prev;
};

struct msg_list_head {
  msg_list_node* head;
  msg_list_node* tail;
  int32_t count;
};

class CMsgList {
 public:
  static constexpr int64_t kLifetimeMs = 10000;
  static constexpr int64_t kFirstResendMs = 300;
  // A resend after `tries` resends is due kResendBaseMs + kResendStepMs *
  // tries later: 300, 550, 850 ms after the first send.
  static constexpr int64_t kResendBaseMs = 250;
  static constexpr int64_t kResendStepMs = 50;
  static constexpr int32_t kMaxTries = 3;
  // Nodes a list keeps at most: a peer that floods requests must not grow
  // the duplicate filter (or the worker's scans of it) without bound. Far
  // above what a lifetime of normal traffic leaves; the oldest node goes.
  static constexpr int32_t kMaxNodes = 1024;

  CMsgList();
  ~CMsgList();
  CMsgList(const CMsgList&) = delete;
  CMsgList& operator=(const CMsgList&) = delete;

  // Appends a node for the frame, with a copy of len payload bytes when
  // payload is given. 0; -1 when the node cannot be allocated or len is over
  // a node's payload (logged).
  int Add(const pleq_frame_header& header, const void* payload, uint32_t len);
  // Removes every node with the acknowledgement's cmd and seq.
  void RemoveAcked(const pleq_frame_header& ack);
  // Removes every node whose time is up or whose resends are used up.
  void RemoveExpired();
  // Takes the first node whose resend is due, schedules its next one and
  // copies its frame (header as first sent, then its payload) into out
  // (kFrameBufferSize bytes). 1 with *out_len set, or 0 when none is due.
  int GetResend(uint8_t* out, uint32_t* out_len);
  // Milliseconds until GetResend has a node to give (0: one is due now), or
  // longest_ms when no node has a resend left or the first is further away
  // (a negative longest_ms is no limit).
  // Nodes only pruned by time need no wake: Contains already reads their
  // expiry.
  int ResendWaitMs(int longest_ms) const;
  // True when a node that is still alive has this cmd and seq.
  bool Contains(uint8_t cmd, uint32_t seq) const;
  void Clear();
  // True when there is no head block or no node.
  bool IsEmpty() const;
  // False when the head block could not be allocated: the list keeps nothing.
  bool Ready() const { return list_ != nullptr; }
  int32_t Count() const;

 private:
  void Unlink(msg_list_node* node);
  static uint64_t Key(uint8_t cmd, uint32_t seq) { return (static_cast<uint64_t>(cmd) << 32) | seq; }

  msg_list_head* list_;
  // (cmd, seq) -> how many nodes carry it and the latest expiry among them
  // (the newest node's: expiries grow along the list), so that Contains
  // costs the same however long the list.
  struct KeyCount {
    int32_t nodes = 0;
    int64_t expire_ms = 0;
  };
  std::unordered_map<uint64_t, KeyCount> index_;
  int32_t used_up_ = 0;  // nodes whose resends are used up
};
