// The three command tables and the dispatcher through which every thread
// that owns an event FIFO handles its messages: commands from the phone
// (P2C), commands to send to the phone (C2P) and the internal messages.
//
// Each row names the handler that serves it and the thread context the
// handler expects. The tables are constant; the handlers live in the modules
// that own the contexts (the pair manager, the device's HID interface, the
// audio session), and each module installs its own with cmd_register_handler
// when it is set up. The library graph stays acyclic that way: this module
// knows the rows, not the handlers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/event_fifo.h"
#include "pairing/cmd_codes.h"

// Whose thread dispatches a row, and so which object its handler gets.
enum cmd_owner {
  CMD_OWNER_PAIR_MANAGER = 1,  // the pair manager's worker; context pair_manager
  CMD_OWNER_HID_CONTEXT = 2,   // the device's interrupt thread; context hid_context
  CMD_OWNER_AUDIO_SESSION = 3, // the device's audio thread; context audio_session
};

// A handler reads the message (and its data) but neither keeps nor frees it;
// it may post new messages to any FIFO. The result is not used.
using cmd_handler = int (*)(void* ctx, const event_msg* msg);

struct cmd_handler_entry {
  uint32_t code;        // the command byte, or for msg_table the message type
  const char* name;     // the enumerator's name, e.g. "PLEQ_CMD_P2C_CALL_START"
  const char* handler;  // the name of the handler that serves the row
  cmd_owner owner;
};

extern const std::array<cmd_handler_entry, 31> p2c_cmd_table;
extern const std::array<cmd_handler_entry, 12> c2p_cmd_table;
extern const std::array<cmd_handler_entry, 7> msg_table;

// Installs fn (null removes it) for every row of this owner whose handler
// has this name; rows sharing a handler get it together. Returns the number
// of rows set: 0 means that no row of the owner names the handler.
int cmd_register_handler(cmd_owner owner, const char* handler, cmd_handler fn);

// The row that serves a message of this type and command, or null. Types
// 0x15001..0x150FF look cmd up in c2p_cmd_table, 0x14001..0x140FF in
// p2c_cmd_table; any other type is itself looked up in msg_table.
const cmd_handler_entry* cmd_lookup(uint32_t type, int32_t cmd);

// Hands the message to its row's handler with ctx, then frees it and its
// data: the caller must not touch either afterwards. Called by the thread
// that took the message from its FIFO, naming the owner whose context ctx is.
// A message without a row, or with a null ctx, is only freed. One whose row
// belongs to another owner, or whose handler is not installed, is freed with
// a log line and never reaches a handler.
void dispatch_msg(event_msg* msg, cmd_owner owner, void* ctx);
