/*
 * Checks how a message finds its handler, by comparing cmd_lookup and dispatch_msg with a
 * hand-written list of routes. Before each fixture test a different recording function is
 * installed for every owner and handler pair of that list, and its position there is its identity.
 * A dispatched message then leaves an entry in the global g_seen, from which the test reads which
 * handler ran, with what context and content. Handlers live in tables shared by the process, so
 * the fixture takes them out again afterwards, and g_seen has to be cleared before a dispatch
 * whose calls are counted.
 */
#include "pairing/cmd_tables.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/log_capture.h"

namespace {

// Every row as the protocol defines it: message type, key, enumerator,
// handler and the owner whose thread dispatches it.
struct Route {
  // For the two command directions this is the first type of a range and cmd selects the row; for
  // the 0x16xxx messages the type itself selects it and cmd is 0.
  uint32_t type;
  int32_t cmd;
  const char* name;
  const char* handler;
  cmd_owner owner;
};

constexpr cmd_owner PM = CMD_OWNER_PAIR_MANAGER;
constexpr cmd_owner HID = CMD_OWNER_HID_CONTEXT;
constexpr cmd_owner AUDIO = CMD_OWNER_AUDIO_SESSION;
constexpr uint32_t P2C = 0x14001, C2P = 0x15001;

// Written out and not derived from the tables, so that an accidental change there shows up as a
// difference. A row added to a table needs one here too, or the size comparison in
// RoutesEveryRowOfTheThreeTables fails.
const Route kRoutes[] = {
    {P2C, 0x39, "PLEQ_CMD_P2C_NOTIFY_SUPPORT_NEW_FORMATE", "handle_support_new_format", PM},
    {P2C, 0x55, "PLEQ_CMD_P2C_CALL_DTMF_VALUE", "handle_dtmf_value", PM},
    {P2C, 0x56, "PLEQ_CMD_P2C_CALL_PC_AUDIO_MUTE", "handle_pc_audio_mute", PM},
    {P2C, 0x51, "PLEQ_CMD_P2C_CALL_END", "handle_call_end", PM},
    {P2C, 0x50, "PLEQ_CMD_P2C_CALL_START", "handle_call_start", PM},
    {P2C, 0x26, "PLEQ_CMD_P2C_DEV_NAME", "handle_dev_name", PM},
    {P2C, 0x27, "PLEQ_CMD_P2C_DEV_VID", "handle_dev_vid", PM},
    {P2C, 0x28, "PLEQ_CMD_P2C_DEV_PID", "handle_dev_pid", PM},
    {P2C, 0x31, "PLEQ_CMD_P2C_VERIFICATION_RESULT", "handle_verification_result", PM},
    {P2C, 0x32, "PLEQ_CMD_P2C_PLEQ_DISABLE", "handle_pleq_disable", PM},
    {P2C, 0x35, "PLEQ_CMD_P2C_PAIR_MODE_SWITCH", "handle_pair_mode_switch", PM},
    {P2C, 0x36, "PLEQ_CMD_P2C_ACCEPT_CALL", "handle_accept_call", PM},
    {P2C, 0x22, "PLEQ_CMD_P2C_ACTIVE_OK", "handle_active_ok", PM},
    {P2C, 0x2b, "PLEQ_CMD_COM_UN_SIGN", "handle_un_sign", PM},
    {P2C, 0x2a, "PLEQ_CMD_COM_UN_PAIR", "handle_un_pair", PM},
    {P2C, 0x29, "PLEQ_CMD_P2C_DEV_REV", "handle_dev_info", PM},
    {P2C, 0x3c, "PLEQ_CMD_P2C_DEV_INFO", "handle_dev_info", PM},
    {P2C, 0x2f, "PLEQ_CMD_P2C_CANCEL_HELP_LOGIN", "handle_cancel_help_login", PM},
    {P2C, 0x25, "PLEQ_CMD_P2C_REQUEST_HELP_LOGIN", "handle_request_help_login", PM},
    {P2C, 0x24, "PLEQ_CMD_P2C_HELP_LOGIN_FAIL", "handle_help_login_fail", PM},
    {P2C, 0x23, "PLEQ_CMD_P2C_ACTIVE_FAILED", "handle_active_failed", PM},
    {P2C, 0x21, "PLEQ_CMD_P2C_GRUU", "handle_gruu", PM},
    {P2C, 0x34, "PLEQ_CMD_P2C_PAIRING_MODE_RESULT", "handle_pairing_mode_result", PM},
    {P2C, 0x2c, "PLEQ_CMD_P2C_PAIRED_INFO", "handle_paired_info", PM},
    {P2C, 0x38, "PLEQ_CMD_P2C_SEND_UPDATE_URL", "handle_send_update_url", PM},
    {P2C, 0x30, "PLEQ_CMD_P2C_SIP_VERSION", "handle_sip_version", PM},
    {P2C, 0x57, "PLEQ_CMD_P2C_CALL_DEACTIVE", "handle_call_deactive", PM},
    {P2C, 0x37, "PLEQ_CMD_P2C_NOFITY_INACTIVE", "handle_notify_inactive", PM},
    {P2C, 0x3d, "PLEQ_CMD_P2C_ACC_SIGN_OUT", "handle_acc_sign_out", PM},
    {P2C, 0x3a, "PLEQ_CMD_COM_CLOSE_FD", "handle_close_fd", PM},
    {P2C, 0x2e, "PLEQ_CMD_P2C_SYSLOG_INFO", "handle_syslog_info", PM},
    {C2P, 0x10, "PLEQ_CMD_C2P_CFG_USER_INFO", "send_cfg_user_info", PM},
    {C2P, 0x15, "PLEQ_CMD_C2P_CFG_CANCEL", "send_empty_cmd", PM},
    {C2P, 0x17, "PLEQ_CMD_C2P_CLT_SING_IN", "send_clt_sign_in", PM},
    {C2P, 0x18, "PLEQ_CMD_C2P_CLT_SING_OUT", "send_clt_sign_out", PM},
    {C2P, 0x1c, "PLEQ_CMD_C2P_PIN_VERIFICATION", "send_pin_verification", PM},
    {C2P, 0x1f, "PLEQ_CMD_C2P_CANCEL_PAIRING_CODE", "send_cancel_pairing_code", PM},
    {C2P, 0x40, "PLEQ_CMD_C2P_DEVICE_ACTIVE", "send_device_active", PM},
    {C2P, 0x41, "PLEQ_CMD_C2P_DEVICE_UN_ACTIVE", "send_empty_cmd", PM},
    {C2P, 0x42, "PLEQ_CMD_C2P_DEVICE_UPDATE", "send_device_update", PM},
    {C2P, 0x44, "PLEQ_CMD_C2P_CALL_MUTE_USER", "send_call_mute_user", PM},
    {C2P, 0x68, "PLEQ_CMD_C2P_UPDATE_PC_STATUS", "send_update_pc_status", PM},
    {C2P, 0x1b, "PLEQ_CMD_C2P_SYSLOG_UPDATE", "send_syslog_update", PM},
    {0x16001, 0, "PLEQ_MSG_C2C_NOTIFY_START_PAIR", "handle_notify_start_pair", PM},
    {0x16002, 0, "PLEQ_MSG_C2C_NOTIFY_STOP_PAIR", "handle_notify_stop_pair", PM},
    {0x16006, 0, "PLEQ_MSG_TO_AUDIO_SET_DEBUG", "handle_audio_set_debug", PM},
    {0x16010, 0, "PLEQ_MSG_TO_HID_SET_OPTION", "on_msg_hid_set_option", HID},
    {0x16003, 0, "PLEQ_MSG_TO_AUDIO_CREATE_RTP", "on_msg_audio_create_rtp", AUDIO},
    {0x16004, 0, "PLEQ_MSG_TO_AUDIO_DESTORY_RTP", "on_msg_audio_destroy_rtp", AUDIO},
    {0x16005, 0, "PLEQ_MSG_TO_AUDIO_CHANGE_STATUS", "on_msg_audio_change_status", AUDIO},
};

// One recording handler per distinct handler name: handler I records its
// own index, the context it got and a copy of the message.
constexpr size_t kMaxHandlers = 48;

// Holds copies and no pointer to the message, because dispatch_msg has freed it by the time a test
// looks.
struct Seen {
  int handler = -1;
  void* ctx = nullptr;
  uint32_t type = 0;
  int32_t cmd = 0;
  int32_t value = 0;
  std::string data;
};
// Global because the handlers are plain function pointers and have no object of the test's to
// write to.
std::vector<Seen> g_seen;

// The index is a template argument, so each instantiation is a separate function that knows its
// own number without any state.
template <size_t I>
int Recorder(void* ctx, const event_msg* msg) {
  // The data is taken by its length, as it need not end in a zero byte; absent data is recorded as
  // an empty string.
  g_seen.push_back({static_cast<int>(I), ctx, msg->type, msg->cmd, msg->value,
                    msg->data ? std::string(reinterpret_cast<char*>(msg->data), msg->len) : ""});
  return 0;
}

template <size_t... I>
constexpr std::array<cmd_handler, sizeof...(I)> MakeRecorders(std::index_sequence<I...>) {
  // Expands to &Recorder<0>, &Recorder<1> and so on, so array position and recorded index agree.
  return {&Recorder<I>...};
}
constexpr auto kRecorders = MakeRecorders(std::make_index_sequence<kMaxHandlers>());

// The distinct (owner, handler) pairs of kRoutes, in first-seen order.
std::vector<std::pair<cmd_owner, std::string>> HandlerNames() {
  // The position in this list is the number of the recorder. The owner is part of the key because
  // registration is by owner and name. A name met again adds nothing: 0x29 and 0x3c share
  // handle_dev_info at index 15, and the next handler gets 16.
  std::vector<std::pair<cmd_owner, std::string>> names;
  for (const Route& r : kRoutes) {
    std::pair<cmd_owner, std::string> key{r.owner, r.handler};
    bool known = false;
    for (const auto& n : names) known = known || n == key;
    if (!known) names.push_back(key);
  }
  return names;
}

// Builds the same list as SetUp in the same order, so it finds the number under which the row's
// handler was installed.
int HandlerIndex(const Route& r) {
  auto names = HandlerNames();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].first == r.owner && names[i].second == r.handler) return static_cast<int>(i);
  }
  return -1;
}

class CmdTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    auto names = HandlerNames();
    // The 50 rows name 48 different handlers, as two are used twice, which is exactly
    // kMaxHandlers. One more handler stops every fixture test here until that constant is raised.
    ASSERT_LE(names.size(), kMaxHandlers);
    for (size_t i = 0; i < names.size(); ++i) {
      // The result is the number of rows that took the handler, so 0 means that the tables know no
      // such name for this owner.
      ASSERT_GT(cmd_register_handler(names[i].first, names[i].second.c_str(), kRecorders[i]), 0)
          << names[i].second;
    }
  }
  void TearDown() override {
    // A null handler empties the rows again, so that no recorder stays behind for tests outside
    // this fixture.
    for (const auto& [owner, name] : HandlerNames()) cmd_register_handler(owner, name.c_str(), nullptr);
  }

  static void Dispatch(uint32_t type, int32_t cmd, cmd_owner owner, void* ctx, const char* data = nullptr) {
    // The value is always 42, which the routing test looks for. The length leaves out the
    // terminating zero, and without data it is 0.
    event_msg* m = event_msg_new(type, cmd, 42, data, data ? static_cast<uint32_t>(std::strlen(data)) : 0);
    ASSERT_NE(m, nullptr);
    dispatch_msg(m, owner, ctx);  // frees m; the sanitizer tree checks it
  }

  // Nothing reads these numbers; their addresses serve as three contexts that can be told apart.
  int pm_ = 0, hid_ = 0, audio_ = 0;
  void* CtxOf(cmd_owner o) { return o == PM ? &pm_ : o == HID ? static_cast<void*>(&hid_) : &audio_; }
};

// Every row of the three tables: the table chosen by the type range, the
// row's enumerator text, its handler and its owner's context.
TEST_F(CmdTablesTest, RoutesEveryRowOfTheThreeTables) {
  // The loop below finds routes that a table lacks; this comparison finds table rows that the list
  // lacks.
  EXPECT_EQ(std::size(kRoutes), p2c_cmd_table.size() + c2p_cmd_table.size() + msg_table.size());
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    // Any type of a command range serves, not only the first.
    for (uint32_t type : r.type == P2C   ? std::vector<uint32_t>{P2C, 0x14005, 0x140FF}
                         : r.type == C2P ? std::vector<uint32_t>{C2P, 0x15080, 0x150FF}
                                         : std::vector<uint32_t>{r.type}) {
      const cmd_handler_entry* row = cmd_lookup(type, r.cmd);
      ASSERT_NE(row, nullptr);
      EXPECT_STREQ(row->name, r.name);
      EXPECT_STREQ(row->handler, r.handler);
      EXPECT_EQ(row->owner, r.owner);

      g_seen.clear();
      Dispatch(type, r.cmd, r.owner, CtxOf(r.owner), "payload");
      ASSERT_EQ(g_seen.size(), 1u);
      EXPECT_EQ(g_seen[0].handler, HandlerIndex(r));
      EXPECT_EQ(g_seen[0].ctx, CtxOf(r.owner));
      EXPECT_EQ(g_seen[0].type, type);
      EXPECT_EQ(g_seen[0].cmd, r.cmd);
      EXPECT_EQ(g_seen[0].value, 42);
      EXPECT_EQ(g_seen[0].data, "payload");

      // Every other thread drops it, with a line naming the row.
      for (cmd_owner other : {PM, HID, AUDIO}) {
        if (other == r.owner) continue;
        // Made anew for each foreign owner, so the line found must come from this dispatch and not
        // from the one before.
        LogCapture log;
        g_seen.clear();
        Dispatch(type, r.cmd, other, CtxOf(other));
        EXPECT_TRUE(g_seen.empty());
        EXPECT_TRUE(log.Contains(r.name));
      }
    }
  }
}

// The commands of a pair are recorded into a set: both must reach a handler, and one element at
// the end means that it was the same one.
TEST_F(CmdTablesTest, SharedHandlersServeBothRows) {
  std::set<int> dev_info, empty_cmd;
  for (int32_t cmd : {0x29, 0x3c}) {
    g_seen.clear();
    Dispatch(P2C, cmd, PM, &pm_);
    ASSERT_EQ(g_seen.size(), 1u);
    dev_info.insert(g_seen[0].handler);
  }
  for (int32_t cmd : {0x15, 0x41}) {
    g_seen.clear();
    Dispatch(C2P, cmd, PM, &pm_);
    ASSERT_EQ(g_seen.size(), 1u);
    empty_cmd.insert(g_seen[0].handler);
  }
  EXPECT_EQ(dev_info.size(), 1u);
  EXPECT_EQ(empty_cmd.size(), 1u);
}

TEST_F(CmdTablesTest, MessagesWithoutARowAreFreedSilently) {
  struct Case {
    uint32_t type;
    int32_t cmd;
  } cases[] = {
      {P2C, 0x61},       // the phone's keepalive
      {P2C, 0x16001},    // a message type is no command byte
      {C2P, 0x39},       // a phone-to-PC byte in the other direction
      {C2P, -1},
      {0x16007, 0},      // an internal type without a row
      {0x14000, 0x50},   // just below the phone-to-PC range: looked up as a type
      {0x14100, 0x50},   // just above it
      {0x13001, 0},
  };
  LogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(cmd_lookup(c.type, c.cmd), nullptr) << std::hex << c.type << " " << c.cmd;
    // The context is valid and the recorders are installed, so the missing row is the only reason
    // for the silence. A wrong owner or a row without a handler would leave a log line.
    Dispatch(c.type, c.cmd, PM, &pm_, "x");
  }
  EXPECT_TRUE(g_seen.empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CmdTablesTest, NullContextSuppressesTheHandler) {
  LogCapture log;
  // Both messages go to the owner of their row with a recorder in place, so nothing but the null
  // context can hold them back.
  Dispatch(P2C, 0x50, PM, nullptr, "x");
  Dispatch(0x16010, 3, HID, nullptr);
  EXPECT_TRUE(g_seen.empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CmdTablesTest, RowWithoutAnInstalledHandlerIsDroppedWithALogLine) {
  // Returns 2 because the handler serves 0x29 and 0x3c. Each of the two dispatches below then
  // leaves its own line, with the row's name and the handler's.
  EXPECT_EQ(cmd_register_handler(PM, "handle_dev_info", nullptr), 2);
  LogCapture log;
  Dispatch(P2C, 0x3c, PM, &pm_, "info");
  Dispatch(P2C, 0x29, PM, &pm_);
  EXPECT_TRUE(g_seen.empty());
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_TRUE(log.Contains("handle_dev_info"));
  EXPECT_TRUE(log.Contains("PLEQ_CMD_P2C_DEV_REV"));
}

// The calls all pass a null handler, so the test can read the number of matching rows without
// leaving anything installed. A null or unknown name, or one under another owner, matches 0 rows.
TEST(CmdTables, RegistrationIsByOwnerAndHandlerName) {
  EXPECT_EQ(cmd_register_handler(PM, "no_such_handler", nullptr), 0);
  // A module cannot install a handler on another owner's rows.
  EXPECT_EQ(cmd_register_handler(HID, "handle_call_start", nullptr), 0);
  EXPECT_EQ(cmd_register_handler(PM, "on_msg_hid_set_option", nullptr), 0);
  EXPECT_EQ(cmd_register_handler(PM, nullptr, nullptr), 0);
  EXPECT_EQ(cmd_register_handler(PM, "send_empty_cmd", nullptr), 2);
  EXPECT_EQ(cmd_register_handler(AUDIO, "on_msg_audio_create_rtp", nullptr), 1);
}

TEST(CmdTables, EachCodeOccursOnceInItsTable) {
  // The set is local to a call, so a code has to be unique within its own table and not across the
  // three. A second insert of the same code reports false and names the row.
  auto unique = [](std::span<const cmd_handler_entry> table) {
    std::set<uint32_t> codes;
    for (const cmd_handler_entry& row : table) EXPECT_TRUE(codes.insert(row.code).second) << row.name;
  };
  unique(p2c_cmd_table);
  unique(c2p_cmd_table);
  unique(msg_table);
}

}  // namespace
