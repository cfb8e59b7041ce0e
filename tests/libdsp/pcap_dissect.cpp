/*
 * Turns raw packets into decoded text fields by letting tshark dissect them. The packets are
 * wrapped as UDP datagrams in a temporary capture file, tshark is run over it, and its
 * tab-separated output is cut into one row per frame and one cell per field. ExpertNotes asks the
 * same path for warnings and malformed marks only. The small converters at the end turn cells into
 * numbers, flags and plain hex. A failed run yields no rows rather than an error, so callers
 * should ask HaveTshark first and check the row count.
 */
#include "pcap_dissect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pcap_dissect {
namespace {

// High byte first, as the Ethernet, IP and UDP headers require; the capture file's own fields use
// PutLe32.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A classic capture file of Ethernet frames carrying each packet as one UDP
// datagram from 127.0.0.1:port to 127.0.0.2:port.
std::string Capture(const std::vector<std::vector<uint8_t>>& packets, uint16_t port) {
  std::string out;
  // Readers learn the byte order of the file from how this number is stored; this value also
  // stands for microsecond time stamps.
  PutLe32(out, 0xa1b2c3d4);
  out.append("\x02\x00\x04\x00", 4);  // version 2.4
  PutLe32(out, 0);
  PutLe32(out, 0);
  PutLe32(out, 65535);
  PutLe32(out, 1);  // Ethernet
  uint32_t usec = 0;
  for (const auto& p : packets) {
    // Twelve zero bytes stand for the two hardware addresses; the type 0x0800 after them announces
    // IPv4.
    std::string frame(12, '\0');
    Put16(frame, 0x0800);
    // The IP length covers its own 20 bytes, the 8 of UDP and the payload, so 160 bytes of payload
    // give 188.
    const auto ip_len = static_cast<uint16_t>(20 + 8 + p.size());
    frame.append("\x45\x00", 2);
    Put16(frame, ip_len);
    // Identification zero, do not fragment, a time to live of 64, protocol 17 for UDP and a header
    // checksum left at zero.
    frame.append("\x00\x00\x40\x00\x40\x11\x00\x00", 8);
    frame.append("\x7f\x00\x00\x01\x7f\x00\x00\x02", 8);
    Put16(frame, port);
    Put16(frame, port);
    Put16(frame, static_cast<uint16_t>(8 + p.size()));
    // Over IPv4 a zero UDP checksum means that none was computed.
    Put16(frame, 0);
    frame.append(reinterpret_cast<const char*>(p.data()), p.size());
    PutLe32(out, 0);
    PutLe32(out, usec);
    // Captured and original length are equal, so no frame looks cut short.
    PutLe32(out, static_cast<uint32_t>(frame.size()));
    PutLe32(out, static_cast<uint32_t>(frame.size()));
    out += frame;
    usec += 10000;
  }
  return out;
}

// tshark's output over the capture with the given options, with a bounded
// run time.
std::string RunTshark(const std::vector<std::vector<uint8_t>>& packets, const std::string& protocol, uint16_t port,
                      const std::string& options) {
  static int serial = 0;
  // The process id and the serial number keep parallel test runs and repeated calls from sharing a
  // file.
  const std::string path = testing::TempDir() + "libdsp_pcap_" + std::to_string(getpid()) + "_" +
                           std::to_string(serial++) + ".pcap";
  {
    // The inner block closes the stream, so all data is on disk before tshark opens the file.
    std::ofstream f(path, std::ios::binary);
    f << Capture(packets, port);
  }
  // -n turns off name lookups and -d forces the given protocol on the port, whatever tshark would
  // guess for it.
  const std::string cmd = "timeout 60 tshark -n -r '" + path + "' -d udp.port==" + std::to_string(port) + "," +
                          protocol + " " + options + " 2>/dev/null";
  std::string text;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    pclose(pipe);
  }
  std::remove(path.c_str());
  return text;
}

std::vector<std::vector<std::string>> Rows(const std::string& text, size_t columns) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> row;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) row.push_back(cell);
    // getline yields no cell after a trailing tab, so a row whose last field is empty comes out
    // short. Padding it makes every column index valid.
    row.resize(columns);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

std::vector<std::vector<std::string>> Dissect(const std::vector<std::vector<uint8_t>>& packets,
                                              const std::vector<std::string>& fields, const std::string& protocol,
                                              uint16_t port, bool all_occurrences) {
  std::string options = "-T fields -E separator=/t -E aggregator=, ";
  // With a, repeated fields in one frame are joined by commas; with f, only the first is kept.
  options += all_occurrences ? "-E occurrence=a" : "-E occurrence=f";
  for (const std::string& f : fields) options += " -e " + f;
  return Rows(RunTshark(packets, protocol, port, options), fields.size());
}

std::vector<std::string> ExpertNotes(const std::vector<std::vector<uint8_t>>& packets, const std::string& protocol,
                                     uint16_t port) {
  const auto rows = Dissect(packets, {"_ws.expert.message", "_ws.malformed"}, protocol, port, true);
  std::vector<std::string> notes;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (const std::string& cell : rows[i]) {
      // Frames are numbered from 1, as tshark numbers them, while rows count from 0.
      if (!cell.empty()) notes.push_back("frame " + std::to_string(i + 1) + ": " + cell);
    }
  }
  return notes;
}

// Base 0 lets the prefix decide: 0x10 gives 16 and 12 gives 12. An empty cell makes stoul throw.
uint32_t Number(const std::string& s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 0)); }

bool Flag(const std::string& s) { return s == "1" || s == "True" || s == "true"; }

// Drops separators and lowers the case, so 80:C8 becomes 80c8 and compares equal however the bytes
// were printed.
std::string HexOf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0) out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

}  // namespace pcap_dissect
