// Records that the HID interface and the audio session put into the data of
// a PLEQ_MSG_C2P_CMD message for the pair manager to send to the phone. The
// builders read them byte for byte, so their layout is fixed: texts are
// zero-terminated within their fields, numbers in host order.
#pragma once

#include <cstddef>
#include <cstdint>

// PLEQ_CMD_C2P_CFG_USER_INFO: Lync's sign-in credentials. 768 bytes.
struct cfg_user_info {
  char sip_uri[256];
  char auth_uri[256];
  char password[256];
};

// PLEQ_CMD_C2P_DEVICE_ACTIVE: where the phone sends its RTP, and the PC's
// SDES crypto line (empty when SRTP is off). 132 bytes.
struct device_active_info {
  int32_t rtp_port;
  char srtp_key[128];
};

// PLEQ_CMD_C2P_DEVICE_UPDATE: the call's conversation and display name.
// 257 bytes.
struct device_update_info {
  char conversation_id[128];
  char display_name[128];
  int8_t inc_call_type;
};

// Posters copy these records whole into the message; a change of size would
// make the builders read past what older posters send.
static_assert(sizeof(cfg_user_info) == 768);
static_assert(sizeof(device_active_info) == 132 && offsetof(device_active_info, srtp_key) == 4);
static_assert(sizeof(device_update_info) == 257 && offsetof(device_update_info, inc_call_type) == 256);
