// Codes of the messages that threads hand each other (event_msg.type) and of
// the commands exchanged with the phone (event_msg.cmd). The enumerator names
// are the phone protocol's own and are kept letter for letter, misspellings
// included, because log lines and tables print them.
#pragma once

#include <cstdint>

// event_msg.type
enum pleq_msg_type : uint32_t {
  PLEQ_MSG_P2C_CMD = 0x14001,  // a command received from the phone; cmd = its byte
  PLEQ_MSG_C2P_CMD = 0x15001,  // a command to send to the phone; cmd = its byte
  PLEQ_MSG_C2C_NOTIFY_START_PAIR = 0x16001,
  PLEQ_MSG_C2C_NOTIFY_STOP_PAIR = 0x16002,
  PLEQ_MSG_TO_AUDIO_CREATE_RTP = 0x16003,
  PLEQ_MSG_TO_AUDIO_DESTORY_RTP = 0x16004,
  PLEQ_MSG_TO_AUDIO_CHANGE_STATUS = 0x16005,
  PLEQ_MSG_TO_AUDIO_SET_DEBUG = 0x16006,  // cmd = the audio session's new debug-dump request
  PLEQ_MSG_TO_HID_SET_OPTION = 0x16010,   // cmd = a hid_option code, data its argument
};

// Every type in these ranges counts as a command of that direction.
inline constexpr uint32_t kP2cTypeFirst = 0x14001;
inline constexpr uint32_t kP2cTypeLast = 0x140FF;
inline constexpr uint32_t kC2pTypeFirst = 0x15001;
inline constexpr uint32_t kC2pTypeLast = 0x150FF;

// Command bytes. P2C: phone to PC; C2P: PC to phone; COM: both ways.
enum pleq_cmd : int32_t {
  PLEQ_CMD_C2P_CFG_USER_INFO = 0x10,
  PLEQ_CMD_C2P_CFG_AUTH_URI = 0x11,
  PLEQ_CMD_C2P_CFG_PASSWORD = 0x12,
  PLEQ_CMD_C2P_CFG_SIP_URI = 0x14,
  PLEQ_CMD_C2P_CFG_CANCEL = 0x15,
  PLEQ_CMD_C2P_GET_DEV_INFO = 0x16,
  PLEQ_CMD_C2P_CLT_SING_IN = 0x17,
  PLEQ_CMD_C2P_CLT_SING_OUT = 0x18,
  PLEQ_CMD_C2P_GET_PAIRED_INFO = 0x19,
  PLEQ_CMD_C2P_SYSLOG_UPDATE = 0x1b,
  PLEQ_CMD_C2P_PIN_VERIFICATION = 0x1c,
  PLEQ_CMD_C2P_PHONE_LOCK = 0x1d,
  PLEQ_CMD_C2P_GET_PAIRING_MODE = 0x1e,
  PLEQ_CMD_C2P_CANCEL_PAIRING_CODE = 0x1f,
  PLEQ_CMD_C2P_CONNECT_TYPE = 0x20,
  PLEQ_CMD_P2C_GRUU = 0x21,
  PLEQ_CMD_P2C_ACTIVE_OK = 0x22,
  PLEQ_CMD_P2C_ACTIVE_FAILED = 0x23,
  PLEQ_CMD_P2C_HELP_LOGIN_FAIL = 0x24,
  PLEQ_CMD_P2C_REQUEST_HELP_LOGIN = 0x25,
  PLEQ_CMD_P2C_DEV_NAME = 0x26,
  PLEQ_CMD_P2C_DEV_VID = 0x27,
  PLEQ_CMD_P2C_DEV_PID = 0x28,
  PLEQ_CMD_P2C_DEV_REV = 0x29,
  PLEQ_CMD_COM_UN_PAIR = 0x2a,
  PLEQ_CMD_COM_UN_SIGN = 0x2b,
  PLEQ_CMD_P2C_PAIRED_INFO = 0x2c,
  PLEQ_CMD_P2C_SYSLOG_INFO = 0x2e,
  PLEQ_CMD_P2C_CANCEL_HELP_LOGIN = 0x2f,
  PLEQ_CMD_P2C_SIP_VERSION = 0x30,
  PLEQ_CMD_P2C_VERIFICATION_RESULT = 0x31,
  PLEQ_CMD_P2C_PLEQ_DISABLE = 0x32,
  PLEQ_CMD_P2C_PAIRING_MODE_RESULT = 0x34,
  PLEQ_CMD_P2C_PAIR_MODE_SWITCH = 0x35,
  PLEQ_CMD_P2C_ACCEPT_CALL = 0x36,
  PLEQ_CMD_P2C_NOFITY_INACTIVE = 0x37,
  PLEQ_CMD_P2C_SEND_UPDATE_URL = 0x38,
  PLEQ_CMD_P2C_NOTIFY_SUPPORT_NEW_FORMATE = 0x39,
  PLEQ_CMD_COM_CLOSE_FD = 0x3a,
  PLEQ_CMD_C2P_PLEQ_VERSION = 0x3b,
  PLEQ_CMD_P2C_DEV_INFO = 0x3c,
  PLEQ_CMD_P2C_ACC_SIGN_OUT = 0x3d,
  PLEQ_CMD_C2P_DEVICE_ACTIVE = 0x40,
  PLEQ_CMD_C2P_DEVICE_UN_ACTIVE = 0x41,
  PLEQ_CMD_C2P_DEVICE_UPDATE = 0x42,
  PLEQ_CMD_C2P_CALL_MUTE_USER = 0x44,
  PLEQ_CMD_P2C_CALL_START = 0x50,
  PLEQ_CMD_P2C_CALL_END = 0x51,
  PLEQ_CMD_P2C_CALL_DTMF_VALUE = 0x55,
  PLEQ_CMD_P2C_CALL_PC_AUDIO_MUTE = 0x56,
  PLEQ_CMD_P2C_CALL_DEACTIVE = 0x57,
  PLEQ_CMD_C2P_KEEPALIVE = 0x60,
  PLEQ_CMD_P2C_KEEPALIVE = 0x61,
  PLEQ_CMD_C2P_LYNC_INACTIVE = 0x62,
  PLEQ_CMD_C2P_PAIR_CONV_ID = 0x65,
  PLEQ_CMD_C2P_DETECT_NEW_FORMATE = 0x66,
  PLEQ_CMD_C2P_VERSION_INFO = 0x67,
  PLEQ_CMD_C2P_UPDATE_PC_STATUS = 0x68,
};
