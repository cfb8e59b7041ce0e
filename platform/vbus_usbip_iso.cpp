#include "platform/vbus_usbip_iso.h"

#include <algorithm>
#include <utility>

namespace platform::usbip {

int64_t IsoPeriodUs(uint8_t interval, uint32_t speed) {
  const int exponent = std::clamp<int>(interval, 1, 16) - 1;
  const int64_t unit = speed == 3 ? 125 : 1000;
  return unit << exponent;
}

// Room kept from the start for what a stream holds at once: Linux keeps a
// dozen capture requests and three playback requests in flight; capture
// keeps a few blocks, playback up to kMaxQueuedBlocks of them.
constexpr size_t kWaitingRoom = 16;
constexpr size_t kPacketsRoom = 16;

// --- Capture ---

IsoCapture::IsoCapture(IsoStreamShape shape) : shape_(shape), waiting_(kWaitingRoom), blocks_(2 * kAtDevice + 2) {
  waiting_.ForEachSlot([](Waiting& w) { w.packets.reserve(kPacketsRoom); });
  blocks_.ForEachSlot([&](Kept& k) { k.pcm.reserve(shape_.block_bytes()); });
  actual_.reserve(kPacketsRoom);
  data_.reserve(2 * shape_.block_bytes());
}

void IsoCapture::Submit(const UrbCommand& cmd, int64_t now_us) {
  if (waiting_.empty() && !blocks_.empty() && blocks_.back().arrival_us < now_us - 3 * shape_.block_us()) {
    // The host comes back after the device stopped answering on its behalf:
    // what is kept is no continuation of anything.
    DropBlocks(0);
    if (!in_gap_) gap_pending_ = true;
    in_gap_ = true;
  }
  Waiting& w = waiting_.PushBack();
  w.seqnum = cmd.header.seqnum;
  w.packets.assign(cmd.packets.begin(), cmd.packets.end());
  last_submit_us_ = now_us;
}

bool IsoCapture::Unlink(uint32_t host_seqnum) {
  for (size_t i = 0; i < waiting_.size(); ++i) {
    if (waiting_[i].seqnum == host_seqnum) {
      waiting_.Erase(i);
      return true;
    }
  }
  return false;
}

bool IsoCapture::Holds(uint32_t host_seqnum) const {
  for (size_t i = 0; i < waiting_.size(); ++i) {
    if (waiting_[i].seqnum == host_seqnum) return true;
  }
  return false;
}

void IsoCapture::DropBlocks(size_t keep_newest) {
  while (blocks_.size() > keep_newest) {
    buffered_ -= blocks_.front().pcm.size() - blocks_.front().taken;
    blocks_.PopFront();
  }
}

void IsoCapture::Block(const uint8_t* pcm, size_t size, int64_t now_us) {
  if (waiting_.empty() && buffered_ >= shape_.block_bytes() && now_us - last_submit_us_ >= shape_.block_us()) {
    // No one asks, a whole block is already kept and the host has sent
    // nothing for a block's time: it has paused (a host whose requests
    // just ran out sends its next ones at once). It resumes with the
    // newest block, not with what piled up meanwhile.
    DropBlocks(0);
    if (!in_gap_) gap_pending_ = true;
    in_gap_ = true;
  }
  if (size == 0) return;
  Kept& k = blocks_.PushBack();
  k.arrival_us = now_us;
  k.pcm.assign(pcm, pcm + size);
  k.taken = 0;
  buffered_ += size;
}

uint32_t IsoCapture::DeviceRequestsWanted(uint32_t at_device, int64_t now_us) const {
  const bool streaming = !waiting_.empty() || now_us - last_submit_us_ < kHoldUs;
  if (!streaming || shape_.block_bytes() == 0) return 0;
  // Enough for the request at the head, and a block or two of lead for the
  // ones behind it; never more.
  const uint64_t block = shape_.block_bytes();
  const uint64_t limit = std::max<uint64_t>(3 * block, HeadNeed() + 2 * block);
  uint32_t wanted = 0;
  while (at_device + wanted < kAtDevice && buffered_ + (at_device + wanted) * block < limit) ++wanted;
  return wanted;
}

uint64_t IsoCapture::HeadNeed() const {
  if (waiting_.empty()) return 0;
  uint64_t need = 0;
  for (const IsoPacket& p : waiting_.front().packets) need += std::min(p.length, shape_.frame_bytes);
  return need;
}

int64_t IsoCapture::HeadDueUs() const {
  if (waiting_.empty()) return kNever;
  const uint64_t need = HeadNeed();
  if (buffered_ < need) return kNever;
  const int64_t n = static_cast<int64_t>(waiting_.front().packets.size());
  // Where the request's last byte lies: the block it came in and its frame
  // within that block. A block's packets are due one frame after another
  // from its arrival; a request of n packets ends n - 1 frames after its
  // first, so one of ten packets takes the block at once and one of one
  // packet waits for its own frame.
  int64_t anchor = last_due_us_;
  if (need > 0) {
    uint64_t left = need;
    for (size_t i = 0; i < blocks_.size(); ++i) {
      const Kept& b = blocks_[i];
      const uint64_t avail = b.pcm.size() - b.taken;
      if (left <= avail) {
        const int64_t frame = static_cast<int64_t>((b.taken + left - 1) / std::max<uint32_t>(shape_.frame_bytes, 1));
        anchor = b.arrival_us + std::max<int64_t>(0, frame - (n - 1)) * shape_.period_us;
        break;
      }
      left -= avail;
    }
  }
  // Never faster than twice real time, so a schedule held back by a late
  // block catches up within a few packets without a burst.
  const int64_t earliest = last_due_us_ + n * shape_.period_us / 2;
  return std::max(anchor, earliest);
}

bool IsoCapture::CompleteOne(int64_t now_us, std::vector<uint8_t>* out, uint32_t* seqnum, int64_t* due_us) {
  const int64_t due = HeadDueUs();
  if (due == kNever || due > now_us) return false;
  const Waiting& w = waiting_.front();
  actual_.clear();
  data_.clear();
  for (const IsoPacket& p : w.packets) {
    const uint32_t n = std::min(p.length, shape_.frame_bytes);
    actual_.push_back(n);
    uint32_t left = n;
    while (left > 0) {
      Kept& b = blocks_.front();
      const size_t take = std::min<size_t>(left, b.pcm.size() - b.taken);
      data_.insert(data_.end(), b.pcm.begin() + static_cast<ptrdiff_t>(b.taken),
                   b.pcm.begin() + static_cast<ptrdiff_t>(b.taken + take));
      b.taken += take;
      buffered_ -= take;
      left -= static_cast<uint32_t>(take);
      if (b.taken == b.pcm.size()) blocks_.PopFront();
    }
  }
  AppendIsoRetSubmit(w.seqnum, kVbusDirIn, w.packets, actual_, data_.data(), out);
  *seqnum = w.seqnum;
  *due_us = due;
  waiting_.PopFront();
  last_due_us_ = due;
  in_gap_ = false;
  return true;
}

void IsoCapture::Complete(int64_t now_us, std::vector<IsoAnswer>* out) {
  IsoAnswer a;
  while (CompleteOne(now_us, &a.ret, &a.host_seqnum, &a.due_us)) {
    out->push_back(std::move(a));
    a = IsoAnswer{};
  }
}

size_t IsoCapture::CompleteInto(int64_t now_us, std::vector<uint8_t>* out) {
  size_t n = 0;
  uint32_t seqnum = 0;
  int64_t due = 0;
  while (CompleteOne(now_us, out, &seqnum, &due)) ++n;
  return n;
}

int64_t IsoCapture::NextDueUs() const { return HeadDueUs(); }

bool IsoCapture::TakeGap() { return std::exchange(gap_pending_, false); }


// --- Playback ---

IsoPlayback::IsoPlayback(IsoStreamShape shape)
    : shape_(shape), waiting_(kWaitingRoom), blocks_(kMaxQueuedBlocks + 1) {
  waiting_.ForEachSlot([](Waiting& w) { w.packets.reserve(kPacketsRoom); });
  blocks_.ForEachSlot([&](Whole& b) {
    b.pcm.reserve(shape_.block_bytes());
    b.from.reserve(kBlockPackets);
  });
  partial_.reserve(2 * shape_.block_bytes());
  pieces_.reserve(kWaitingRoom);
  actual_.reserve(kPacketsRoom);
}

void IsoPlayback::Submit(const UrbCommand& cmd, const uint8_t* parsed, int64_t now_us) {
  const uint8_t* data = parsed + cmd.data_offset;
  for (const IsoPacket& p : cmd.packets) {
    // The parser holds every packet inside the transfer's buffer.
    if (p.length == 0 || static_cast<uint64_t>(p.offset) + p.length > cmd.data_length) continue;
    partial_.insert(partial_.end(), data + p.offset, data + p.offset + p.length);
    if (!pieces_.empty() && pieces_.back().seqnum == cmd.header.seqnum) {
      pieces_.back().bytes += p.length;
    } else {
      pieces_.push_back(Piece{cmd.header.seqnum, p.length});
    }
  }
  last_packet_us_ = now_us;
  PushWholeBlocks();
  Waiting& w = waiting_.PushBack();
  w.seqnum = cmd.header.seqnum;
  w.packets.assign(cmd.packets.begin(), cmd.packets.end());
  w.arrival_us = now_us;
}

void IsoPlayback::PushWholeBlocks() {
  const size_t block = shape_.block_bytes();
  if (block == 0) return;
  while (partial_.size() >= block) {
    Whole& w = blocks_.PushBack();
    w.pcm.assign(partial_.begin(), partial_.begin() + static_cast<ptrdiff_t>(block));
    w.from.clear();
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<ptrdiff_t>(block));
    size_t left = block;
    while (left > 0 && !pieces_.empty()) {
      const size_t take = std::min(left, pieces_.front().bytes);
      if (take > 0 && pieces_.front().seqnum != 0) w.from.push_back(pieces_.front().seqnum);
      pieces_.front().bytes -= take;
      left -= take;
      if (pieces_.front().bytes == 0) pieces_.erase(pieces_.begin());
    }
    if (blocks_.size() > kMaxQueuedBlocks) {
      blocks_.PopFront();
      ++dropped_blocks_;
    }
  }
}

bool IsoPlayback::Unlink(uint32_t host_seqnum) {
  size_t at = 0;
  while (at < waiting_.size() && waiting_[at].seqnum != host_seqnum) ++at;
  if (at == waiting_.size()) return false;
  waiting_.Erase(at);
  // A whole block still here goes once every request it carries is
  // withdrawn; while it carries sound of a request that stands, it stays.
  blocks_.EraseIf([&](Whole& b) {
    const size_t before = b.from.size();
    b.from.erase(std::remove(b.from.begin(), b.from.end(), host_seqnum), b.from.end());
    return before > 0 && b.from.empty();
  });
  // Its bytes still in the block being collected go.
  size_t pos = 0;
  for (auto p = pieces_.begin(); p != pieces_.end();) {
    if (p->seqnum == host_seqnum) {
      partial_.erase(partial_.begin() + static_cast<ptrdiff_t>(pos),
                     partial_.begin() + static_cast<ptrdiff_t>(pos + p->bytes));
      p = pieces_.erase(p);
    } else {
      pos += p->bytes;
      ++p;
    }
  }
  return true;
}

bool IsoPlayback::Holds(uint32_t host_seqnum) const {
  for (size_t i = 0; i < waiting_.size(); ++i) {
    if (waiting_[i].seqnum == host_seqnum) return true;
  }
  return false;
}

void IsoPlayback::Tick(int64_t now_us) {
  if (partial_.empty() || now_us - last_packet_us_ < kGapUs) return;
  // The host stopped mid-block: what it sent is played, the rest of the
  // block is silence, and later sound starts a block of its own.
  const size_t pad = shape_.block_bytes() - partial_.size() % shape_.block_bytes();
  partial_.insert(partial_.end(), pad, 0);
  pieces_.push_back(Piece{0, pad});
  PushWholeBlocks();
  gap_pending_ = true;
}

bool IsoPlayback::TakeBlock(uint32_t at_device, std::vector<uint8_t>* pcm) {
  if (at_device >= kAtDevice || blocks_.empty()) return false;
  pcm->swap(blocks_.front().pcm);
  blocks_.PopFront();
  return true;
}

int64_t IsoPlayback::HeadDueUs() const {
  if (waiting_.empty()) return kNever;
  const Waiting& w = waiting_.front();
  const int64_t n = static_cast<int64_t>(w.packets.size());
  // One frame per packet, after the previous request's frames or, when the
  // host fell behind, from its arrival.
  return std::max(w.arrival_us, last_due_us_) + n * shape_.period_us;
}

bool IsoPlayback::CompleteOne(int64_t now_us, std::vector<uint8_t>* out, uint32_t* seqnum, int64_t* due_us) {
  const int64_t due = HeadDueUs();
  if (due == kNever || due > now_us) return false;
  const Waiting& w = waiting_.front();
  actual_.clear();
  for (const IsoPacket& p : w.packets) actual_.push_back(p.length);
  AppendIsoRetSubmit(w.seqnum, kVbusDirOut, w.packets, actual_, nullptr, out);
  *seqnum = w.seqnum;
  *due_us = due;
  waiting_.PopFront();
  last_due_us_ = due;
  return true;
}

void IsoPlayback::Complete(int64_t now_us, std::vector<IsoAnswer>* out) {
  IsoAnswer a;
  while (CompleteOne(now_us, &a.ret, &a.host_seqnum, &a.due_us)) {
    out->push_back(std::move(a));
    a = IsoAnswer{};
  }
}

size_t IsoPlayback::CompleteInto(int64_t now_us, std::vector<uint8_t>* out) {
  size_t n = 0;
  uint32_t seqnum = 0;
  int64_t due = 0;
  while (CompleteOne(now_us, out, &seqnum, &due)) ++n;
  return n;
}

int64_t IsoPlayback::NextDueUs() const {
  const int64_t gap = partial_.empty() ? kNever : last_packet_us_ + kGapUs;
  return std::min(HeadDueUs(), gap);
}

bool IsoPlayback::TakeGap() { return std::exchange(gap_pending_, false); }

uint64_t IsoPlayback::TakeDropped() { return std::exchange(dropped_blocks_, 0); }


}  // namespace platform::usbip
