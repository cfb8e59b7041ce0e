// Name-based (SHA-1, version 5) UUIDs in the byte order of the Windows GUID
// structure: the namespace is hashed in its in-memory GUID form and the first
// three fields are read from the digest as little-endian numbers, so the text
// differs from the RFC 4122 value for the same namespace and name. The phone
// stores and compares these texts, so the order must stay as it is.
#pragma once

#include <cstddef>
#include <cstdint>

// A UUID in the GUID layout.
struct uuid_record {
  uint32_t time_low;
  uint16_t time_mid;
  uint16_t time_hi_and_version;
  uint8_t clock_seq_and_node[8];
};

// The program's namespace fcacfb03-8a73-46ef-91b1-e5ebeeaba4fe.
extern const uuid_record kPleqUuidNamespace;

inline constexpr size_t kRandomNameBytes = 32;

// Allocates 32 bytes of cryptographically secure randomness (free them with
// delete[]) and stores them in *out. Returns 32; 0 with a null *out when
// the buffer cannot be allocated or the random source fails.
int gen_random_bytes(uint8_t** out);

// The version-5 UUID of name under ns. 0, or -1 when the digest fails.
int uuid_create_v5(uuid_record* out, const uuid_record& ns, const uint8_t* name, size_t len);

// The 36-character lower-case text of the UUID of name under the program's
// namespace, in a new zeroed 64-byte buffer (free it with delete[]) stored in
// *out. 0; -1 (no text) for a null or empty name, a null out or a failure.
int uuid_v5_string(const uint8_t* name, size_t len, char** out);
