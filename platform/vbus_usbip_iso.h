// Isochronous streams between a host and the program's device, as the
// USB/IP server adapts them. The device works in 10 ms steps: each step
// answers one ten-packet request per direction with one 10 ms block. A host
// submits requests of any number of 1 ms packets (Linux's audio driver: one
// packet per capture request with a dozen in flight, up to six per playback
// request) and expects them to complete at the endpoint's real-time pace,
// one packet per frame.
//
// Between the two the server keeps, per endpoint:
// - capture (IN): the host's requests waiting for data, and the blocks the
//   device answered to ten-packet requests the server hands it on its own
//   (two at most at the device, so every device step finds one). Packets
//   are filled from the blocks in order, frame_bytes each, nothing dropped
//   or repeated while the stream runs;
// - playback (OUT): the packets the host sent, collected in order until a
//   10 ms block is whole, which then goes to the device as one ten-packet
//   request.
// Either way the host's request completes at the pace of its packets, never
// earlier than its data allows. The device never sees a host's request, so
// an unlink withdraws the request here and nothing at the device changes.
//
// A host that stops submitting for a while gets no backlog: capture keeps
// only the newest block and drops blocks too old to be the stream's
// continuation; a playback block left half full is completed with silence
// and handed on. Each gap is reported once.
//
// Time is given by the caller in microseconds of a monotonic clock; nothing
// here reads a clock, takes a lock or touches a socket. Once a stream has
// run a while, nothing here allocates either: requests, blocks and answers
// go through queues and buffers kept from one to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/vbus_usbip_ring.h"
#include "platform/vbus_usbip_wire.h"

namespace platform::usbip {

// Packets in one of the device's 10 ms requests.
inline constexpr uint32_t kBlockPackets = 10;
inline constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

struct IsoStreamShape {
  // Bytes of one packet of the stream: the endpoint's wMaxPacketSize
  // (32 bytes per 1 ms at 16 kHz, 64 at 32 kHz).
  uint32_t frame_bytes = 0;
  // One packet per this many microseconds: 1 ms frames at full speed,
  // 2^(bInterval-1) of them.
  int64_t period_us = 1000;
  uint32_t block_bytes() const { return frame_bytes * kBlockPackets; }
  int64_t block_us() const { return period_us * kBlockPackets; }
};

// The period of an isochronous endpoint from its descriptor's bInterval
// and the device's speed (3: high speed, 125 us microframes; otherwise 1 ms
// frames).
int64_t IsoPeriodUs(uint8_t interval, uint32_t speed);

// A host request the server answered itself: the RET_SUBMIT to send.
struct IsoAnswer {
  uint32_t host_seqnum = 0;
  int64_t due_us = 0;  // when its last frame passed
  std::vector<uint8_t> ret;
};

class IsoCapture {
 public:
  // Device requests in flight at most, and how much the server keeps.
  static constexpr uint32_t kAtDevice = 2;
  // A host that has not submitted for this long has stopped: no more device
  // requests on its behalf.
  static constexpr int64_t kHoldUs = 30000;

  explicit IsoCapture(IsoStreamShape shape);

  // A host request; its packets come from the command's packet list.
  void Submit(const UrbCommand& cmd, int64_t now_us);
  // Withdraws a waiting request: true when it was waiting here.
  bool Unlink(uint32_t host_seqnum);
  bool Holds(uint32_t host_seqnum) const;
  size_t waiting() const { return waiting_.size(); }

  // A block the device answered (its PCM, any length).
  void Block(const uint8_t* pcm, size_t size, int64_t now_us);
  // How many more ten-packet requests to hand to the device now, when it
  // holds at_device of them unanswered.
  uint32_t DeviceRequestsWanted(uint32_t at_device, int64_t now_us) const;

  // Appends the answers due by now, in order.
  void Complete(int64_t now_us, std::vector<IsoAnswer>* out);
  // The same answers as the RET_SUBMITs alone, appended to out one after
  // another (a connection's output); returns how many.
  size_t CompleteInto(int64_t now_us, std::vector<uint8_t>* out);
  // When Complete next has an answer without new input; kNever when it
  // waits for a block or a request.
  int64_t NextDueUs() const;

  // True once for each gap in which blocks were dropped; cleared by reading.
  bool TakeGap();
  // Bytes of PCM kept, not yet given to a host request.
  size_t buffered() const { return buffered_; }

 private:
  struct Waiting {
    uint32_t seqnum = 0;
    std::vector<IsoPacket> packets;
  };
  struct Kept {
    int64_t arrival_us = 0;
    std::vector<uint8_t> pcm;
    size_t taken = 0;  // bytes already given to host requests
  };
  // The time the head request may complete, kNever without its data.
  int64_t HeadDueUs() const;
  uint64_t HeadNeed() const;
  void DropBlocks(size_t keep_newest);
  // Appends the head request's answer to out when it is due by now.
  bool CompleteOne(int64_t now_us, std::vector<uint8_t>* out, uint32_t* seqnum, int64_t* due_us);

  const IsoStreamShape shape_;
  ReuseRing<Waiting> waiting_;
  ReuseRing<Kept> blocks_;
  // An answer's packet lengths and data while it is built.
  std::vector<uint32_t> actual_;
  std::vector<uint8_t> data_;
  size_t buffered_ = 0;
  int64_t last_due_us_ = std::numeric_limits<int64_t>::min() / 2;
  int64_t last_submit_us_ = std::numeric_limits<int64_t>::min() / 2;
  bool in_gap_ = false;
  bool gap_pending_ = false;
};

class IsoPlayback {
 public:
  // Whole blocks handed to the device and not yet answered, at most: the
  // device cannot give back a block it holds, so the rest wait here, where
  // an unlink can still withdraw them. Linux keeps under 20 ms queued ahead,
  // so three is enough for every whole block to go to the device at once.
  static constexpr uint32_t kAtDevice = 3;
  // Whole blocks kept when the device takes none: past this the oldest goes.
  static constexpr size_t kMaxQueuedBlocks = 50;
  // A half-full block with no packet for this long is completed with
  // silence.
  static constexpr int64_t kGapUs = 40000;

  explicit IsoPlayback(IsoStreamShape shape);

  // A host request: its packets' data (data_offset/data_length of the
  // command inside parsed) is collected at once; the request completes at
  // the pace of its packets.
  void Submit(const UrbCommand& cmd, const uint8_t* parsed, int64_t now_us);
  // Withdraws a request not yet complete, with whatever of its data is still
  // in the block being collected, and the whole blocks not yet at the device
  // that carry nothing but data of withdrawn requests: true when it was
  // waiting here.
  bool Unlink(uint32_t host_seqnum);
  bool Holds(uint32_t host_seqnum) const;
  size_t waiting() const { return waiting_.size(); }

  // Completes a half-full block with silence after a gap; call with the time.
  void Tick(int64_t now_us);
  // The oldest whole block for the device, when it holds fewer than
  // kAtDevice: true with the PCM in *pcm. The block's buffer and pcm's are
  // swapped, so a caller that keeps pcm for the next block allocates
  // nothing.
  bool TakeBlock(uint32_t at_device, std::vector<uint8_t>* pcm);
  // Whole blocks waiting for the device.
  size_t queued_blocks() const { return blocks_.size(); }

  void Complete(int64_t now_us, std::vector<IsoAnswer>* out);
  size_t CompleteInto(int64_t now_us, std::vector<uint8_t>* out);
  int64_t NextDueUs() const;

  bool TakeGap();
  // Blocks dropped since the last call because the device took none.
  uint64_t TakeDropped();

 private:
  struct Waiting {
    uint32_t seqnum = 0;
    std::vector<IsoPacket> packets;
    int64_t arrival_us = 0;
  };
  // A run of bytes of the block being collected and the request they came
  // from.
  struct Piece {
    uint32_t seqnum;
    size_t bytes;
  };
  // A whole block and the requests whose data it carries (silence carries
  // none), less those withdrawn since.
  struct Whole {
    std::vector<uint8_t> pcm;
    std::vector<uint32_t> from;
  };
  int64_t HeadDueUs() const;
  void PushWholeBlocks();
  bool CompleteOne(int64_t now_us, std::vector<uint8_t>* out, uint32_t* seqnum, int64_t* due_us);

  const IsoStreamShape shape_;
  ReuseRing<Waiting> waiting_;
  std::vector<uint8_t> partial_;
  std::vector<Piece> pieces_;
  ReuseRing<Whole> blocks_;
  std::vector<uint32_t> actual_;
  int64_t last_due_us_ = std::numeric_limits<int64_t>::min() / 2;
  int64_t last_packet_us_ = 0;
  uint64_t dropped_blocks_ = 0;
  bool gap_pending_ = false;
};

}  // namespace platform::usbip
