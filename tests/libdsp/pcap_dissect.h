// Packets as a real dissector sees them: written to a capture file as UDP
// datagrams on one port and read back with tshark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pcap_dissect {

// The program's local RTP port.
constexpr uint16_t kRtpPort = 18747;

bool HaveTshark();

// The listed fields of every frame, one row per frame, the datagrams on
// `port` decoded as `protocol` (rtp, rtcp). With all_occurrences a field
// that occurs more than once in a frame lists every value, comma-separated.
std::vector<std::vector<std::string>> Dissect(const std::vector<std::vector<uint8_t>>& packets,
                                              const std::vector<std::string>& fields,
                                              const std::string& protocol = "rtp", uint16_t port = kRtpPort,
                                              bool all_occurrences = false);

// Every expert message and malformed-packet mark tshark gives the packets;
// empty when it finds nothing to say.
std::vector<std::string> ExpertNotes(const std::vector<std::vector<uint8_t>>& packets, const std::string& protocol,
                                     uint16_t port);

uint32_t Number(const std::string& s);
bool Flag(const std::string& s);
// Hex digits of a bytes field, whatever separators tshark puts between them.
std::string HexOf(const std::string& s);

}  // namespace pcap_dissect
