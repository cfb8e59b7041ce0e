// The phone's address announcement: with automatic addressing the phone tells
// the PC its IPv4 address in a 6-byte UDP datagram.
#pragma once

#include <cstddef>
#include <cstdint>

struct phone_link;

// The port the announcement arrives on, unless a test sets another.
inline constexpr uint16_t kAddrListenerDefaultPort = 14897;
// Size of an announcement: the address (first octet first) and the
// big-endian 16-bit sum of its four bytes.
inline constexpr size_t kAddrDatagramSize = 6;

// Waits for the announcement while watching the link's stop flag. 0 with the
// address (host byte order) in *ip; -3 when no valid datagram came within 41
// waits of 100 ms; -4 when the stop flag was set; -1 for any other failure,
// a datagram with a wrong sum included (*ip untouched then).
int get_ip_by_pc(uint32_t* ip, phone_link* link);

// The address an announcement carries: 0 with *ip set (host byte order), or
// -1 when the datagram is not 6 bytes or its sum is wrong.
int addr_datagram_parse(const uint8_t* data, size_t len, uint32_t* ip);

// The port the listener binds; 0 binds any free port, which
// addr_listener_bound_port then names while the listener waits (tests).
void addr_listener_set_port(uint16_t port);
uint16_t addr_listener_bound_port();
