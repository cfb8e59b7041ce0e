#include "usbdev/hid_reports_in.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/log.h"
#include "platform/clock.h"
#include "pairing/c2p_records.h"
#include "pairing/cmd_codes.h"
#include "pairing/pair_manager.h"
#include "usbdev/descriptors.h"
#include "usbdev/usb_device.h"
#include "usbdev/vbus_protocol.h"

const uint8_t kHidReportDescriptor[kHidReportDescriptorBytes] = {
    0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01, 0xA1, 0x02, 0x85, 0x01, 0x05, 0x0B, 0x09, 0x20, 0x15, 0xFF,
    0x25, 0x01, 0x95, 0x01, 0x75, 0x02, 0x81, 0x26, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02,
    0x09, 0x21, 0x09, 0x24, 0x81, 0x02, 0x95, 0x01, 0x09, 0x2F, 0x81, 0x06, 0x95, 0x01, 0x09, 0x07,
    0x05, 0x09, 0x09, 0x01, 0x81, 0x02, 0x06, 0x99, 0xFF, 0x0A, 0x1E, 0xFF, 0x81, 0x02, 0x95, 0x01,
    0x81, 0x03, 0x05, 0x0B, 0x09, 0x06, 0xA1, 0x02, 0x19, 0xB0, 0x29, 0xBC, 0x15, 0x01, 0x25, 0x0D,
    0x95, 0x01, 0x75, 0x04, 0x81, 0x00, 0xC0, 0x75, 0x04, 0x81, 0x03, 0xC0, 0x85, 0x05, 0x05, 0x0C,
    0xA1, 0x02, 0x15, 0x00, 0x26, 0x64, 0x00, 0x75, 0x08, 0x95, 0x01, 0x09, 0xE0, 0x81, 0x22, 0xC0,
    0xA1, 0x02, 0x85, 0x06, 0x15, 0x00, 0x25, 0x01, 0x95, 0x01, 0x75, 0x01, 0x05, 0x08, 0x09, 0x17,
    0x91, 0x02, 0x95, 0x07, 0x91, 0x03, 0xC0, 0xC0, 0x06, 0x99, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85,
    0x03, 0x05, 0x0A, 0xA1, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x20, 0x09, 0x01,
    0x91, 0x02, 0xC0, 0x85, 0x04, 0x05, 0x0A, 0xA1, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x95, 0x20, 0x09, 0x01, 0x81, 0x02, 0xC0, 0xC0, 0x06, 0x99, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x0A,
    0x00, 0xFF, 0xA1, 0x02, 0x85, 0x11, 0x0A, 0x01, 0xFF, 0x0A, 0x02, 0xFF, 0x15, 0x00, 0x27, 0xFF,
    0xFF, 0x00, 0x00, 0x95, 0x02, 0x75, 0x10, 0xB1, 0x03, 0xC0, 0x09, 0x20, 0xA1, 0x02, 0x85, 0x12,
    0x09, 0x35, 0x09, 0x36, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x95, 0x02, 0x75, 0x08, 0xB1, 0x03, 0x19,
    0x81, 0x29, 0x8A, 0x25, 0x01, 0x95, 0x0A, 0x75, 0x01, 0xB1, 0x03, 0x95, 0x01, 0x75, 0x06, 0xB1,
    0x03, 0xC0, 0x09, 0x24, 0xA1, 0x02, 0x85, 0x13, 0x09, 0x26, 0x09, 0x25, 0x0A, 0x10, 0xFF, 0x15,
    0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x91, 0x02, 0x0A, 0x11, 0xFF, 0x25, 0x0F, 0x95, 0x01,
    0x75, 0x04, 0x91, 0x02, 0x75, 0x01, 0x91, 0x03, 0xC0, 0x09, 0x48, 0xA1, 0x02, 0x85, 0x14, 0x19,
    0x81, 0x29, 0x8A, 0x15, 0x01, 0x25, 0x0A, 0x95, 0x01, 0x75, 0x04, 0x91, 0x00, 0x95, 0x01, 0x75,
    0x04, 0x91, 0x03, 0x0A, 0x23, 0xFF, 0x15, 0x00, 0x25, 0x03, 0x95, 0x01, 0x75, 0x02, 0x91, 0x02,
    0x95, 0x01, 0x75, 0x05, 0x91, 0x03, 0x0A, 0x22, 0xFF, 0x25, 0x01, 0x95, 0x01, 0x75, 0x01, 0x91,
    0x02, 0xC0, 0x09, 0x2B, 0xA1, 0x02, 0x85, 0x15, 0x95, 0x01, 0x75, 0x07, 0x91, 0x03, 0x0A, 0x24,
    0xFF, 0x15, 0x00, 0x25, 0x01, 0x95, 0x01, 0x75, 0x01, 0x91, 0x02, 0x0A, 0x2C, 0xFF, 0x27, 0xFF,
    0xFF, 0x00, 0x00, 0x95, 0x08, 0x75, 0x10, 0x91, 0x02, 0xC0, 0x0A, 0x17, 0xFF, 0xA1, 0x02, 0x85,
    0x16, 0x0A, 0x18, 0xFF, 0x15, 0x00, 0x25, 0x0F, 0x95, 0x01, 0x75, 0x04, 0x91, 0x02, 0x75, 0x04,
    0x91, 0x03, 0x0A, 0x1A, 0xFF, 0x0A, 0x1B, 0xFF, 0x0A, 0x1F, 0xFF, 0x0A, 0x20, 0xFF, 0x25, 0x01,
    0x95, 0x04, 0x75, 0x01, 0x91, 0x02, 0x95, 0x01, 0x75, 0x02, 0x15, 0xFF, 0x25, 0x01, 0x0A, 0x1C,
    0xFF, 0x91, 0x26, 0x75, 0x02, 0x91, 0x03, 0xC0, 0xC0,
};

// HID 1.01, no country, one report descriptor of 457 bytes.
const uint8_t kHidClassDescriptor[kHidClassDescriptorBytes] = {
    0x09, 0x21, 0x01, 0x01, 0x00, 0x01, 0x22,
    static_cast<uint8_t>(kHidReportDescriptorBytes & 0xFF), static_cast<uint8_t>(kHidReportDescriptorBytes >> 8)};

namespace {

// Descriptor types of a HID GET_DESCRIPTOR (high byte of wValue).
constexpr uint8_t kDescHid = 0x21;
constexpr uint8_t kDescReport = 0x22;
constexpr uint8_t kDescPhysical = 0x23;

// The feature reports' fixed answers.
constexpr uint8_t kFeature11[5] = {0x11, 0x5E, 0x04, 0x02, 0x00};
constexpr uint8_t kFeature12[5] = {0x12, 0x02, 0x48, 0x20, 0x08};

// Report 3: byte 1 chunk order and message id; a first or single chunk
// carries the total in bytes 2-3 and up to 29 text bytes from byte 4, a
// middle or last chunk up to 31 text bytes from byte 2.
constexpr uint32_t kFirstTextAt = 4;
constexpr uint32_t kFirstTextMax = kUcReportBytes - kFirstTextAt;  // 29
constexpr uint32_t kMiddleTextAt = 2;
constexpr uint32_t kMiddleTextMax = kUcReportBytes - kMiddleTextAt;  // 31

// A display-information buffer keeps its text and two zero bytes.
constexpr uint32_t kDisplayTextMax = kDisplayBufBytes - 2;
// Each converted display text: at most 199 bytes and its zero byte.
constexpr size_t kDisplayUtf8Room = 200;
constexpr uint8_t kLastDisplayChunk = 0x80;

const char kPcAudioName[] = "PC Audio";

uint8_t At(const uint8_t* data, uint32_t length, uint32_t i) { return i < length ? data[i] : 0; }

int Post(hid_context* ctx, int32_t cmd, int32_t value, const void* data = nullptr, uint32_t len = 0) {
  return pair_manager_post_cmd(ctx->owner.load(std::memory_order_acquire), cmd, value, data, len);
}

void PostDeviceUpdate(hid_context* ctx, const char* conversation, const char* name, int8_t type) {
  device_update_info info{};
  copy_utf8_cut(info.conversation_id, sizeof info.conversation_id, conversation, std::strlen(conversation));
  copy_utf8_cut(info.display_name, sizeof info.display_name, name, std::strlen(name));
  info.inc_call_type = type;
  Post(ctx, PLEQ_CMD_C2P_DEVICE_UPDATE, 0, &info, sizeof info);
}

// The phone is told the call has no names from Lync any more.
void PostPcAudioUpdate(hid_context* ctx) { PostDeviceUpdate(ctx, "", kPcAudioName, 0); }

uint8_t* DisplayBuffer(hid_context* ctx) {
  return ctx->info_state == ctdlginfo ? ctx->dlginfo_buf : ctx->dspname_buf;
}

// --- credentials ---

void WipeSlot(lync_credentials& c, int slot) { OPENSSL_cleanse(c.slot[slot], kCredentialSlotBytes); }

// Drops the set being received: every slot wiped, the next text is the
// first of a new sign-in.
void WipeCredentials(lync_credentials& c) {
  for (int i = 0; i < kCredentialSlots; ++i) WipeSlot(c, i);
  c.completed = 0;
  c.total = 0;
  c.offset = 0;
  c.in_text = 0;
}

// A set broken inside its burst: wiped, and the burst's remaining chunks are
// discarded. Lync goes on sending the texts that followed the lost chunk, and
// taken as a new sign-in they would fill the slots from the first, a password
// landing in the address field.
void BreakCredentials(lync_credentials& c, const char* why) {
  log_print(LOG_FILE_APP, LOG_WARN, "HIDDEV: %s, the set wiped and the rest of its burst discarded\n", why);
  WipeCredentials(c);
  c.discarding = 1;
}

bool CredentialsStarted(const lync_credentials& c) { return c.completed > 0 || c.in_text != 0; }

// After a quiet gap the burst has ended: a set it left incomplete is
// abandoned and wiped rather than kept for the next sign-in to fill, and the
// discarding of a broken burst ends.
void ForgetStaleCredentials(lync_credentials& c, uint64_t now_ms) {
  if (now_ms - c.last_ms < kCredentialQuietMs) return;
  if (CredentialsStarted(c)) {
    log_print(LOG_FILE_APP, LOG_WARN, "HIDDEV: incomplete credentials abandoned, wiped\n");
    WipeCredentials(c);
  }
  c.discarding = 0;
}

// Posts the three slots as one sign-in and wipes them and every copy.
void SendCredentials(hid_context* ctx) {
  lync_credentials& c = ctx->credentials;
  log_print(LOG_FILE_APP, LOG_INFO, "Send sign in help data\n");
  cfg_user_info info{};
  char* fields[kCredentialSlots] = {info.sip_uri, info.auth_uri, info.password};
  for (int i = 0; i < kCredentialSlots; ++i) {
    const auto* text = reinterpret_cast<const char*>(c.slot[i]);
    // The phone reads the fields as JSON text: bytes that are not UTF-8
    // would make the whole sign-in unreadable to it.
    utf8_valid_cut(fields[i], sizeof info.sip_uri, text, strnlen(text, kCredentialSlotBytes));
  }
  Post(ctx, PLEQ_CMD_C2P_CFG_USER_INFO, 0, &info, sizeof info);
  OPENSSL_cleanse(&info, sizeof info);
  WipeCredentials(c);
  // A sign-in from the PC replaces whatever gruu the phone had announced.
  std::lock_guard<std::mutex> g(ctx->gruu_lock);
  std::memset(ctx->gruu, 0, sizeof ctx->gruu);
  ctx->gruu_pos = 0;
}

// Copies what a chunk carries into the text being received: no more than
// the announced total still wants, the report carries, and the slot holds
// (its last byte stays the zero that ends the text).
void StoreChunk(lync_credentials& c, const uint8_t* bytes, uint32_t carried) {
  const uint32_t room = static_cast<uint32_t>(kCredentialSlotBytes - 1);
  const uint32_t wanted = c.total > c.offset ? c.total - c.offset : 0;
  const uint32_t space = room > c.offset ? room - c.offset : 0;
  const uint32_t n = std::min({wanted, carried, space});
  if (n < std::min(wanted, carried)) {
    log_print(LOG_FILE_APP, LOG_WARN, "HIDDEV: credentials text past the slot's end, cut\n");
  }
  if (n > 0) std::memcpy(c.slot[c.completed] + c.offset, bytes, n);
  c.offset += n;
}

void OnCredentials(hid_context* ctx, uint8_t order, const uint8_t* data, uint32_t length) {
  lync_credentials& c = ctx->credentials;
  // The length of a secret is not for the log at its usual level.
  log_print(LOG_FILE_APP, LOG_INFO, "HIDDEV: Credentials: %d\n", order);
  const uint32_t size = At(data, length, 2) | (static_cast<uint32_t>(At(data, length, 3)) << 8);
  const uint64_t now = platform::MonotonicMs();
  ForgetStaleCredentials(c, now);
  c.last_ms = now;
  // What the report really carries from a position on.
  auto carried = [&](uint32_t from, uint32_t most) { return length > from ? std::min(length - from, most) : 0u; };
  if (c.discarding != 0) {
    log_print(LOG_FILE_APP, LOG_DEBUG, "HIDDEV: credentials chunk of a broken burst discarded\n");
    return;
  }
  const bool starts = order == UC_CHUNK_FIRST || order == UC_CHUNK_SINGLE;
  if (starts && c.in_text != 0) {
    // A text begun again before its last chunk: which slot it belongs to
    // can no longer be known.
    BreakCredentials(c, "credentials begun again");
    return;
  }
  if (!starts && c.in_text == 0) {
    BreakCredentials(c, "credentials chunk without its first");
    return;
  }
  const int slot = c.completed;
  switch (order) {
    case UC_CHUNK_FIRST:
      WipeSlot(c, slot);
      c.total = size;
      c.offset = 0;
      c.in_text = 1;
      StoreChunk(c, data + kFirstTextAt, carried(kFirstTextAt, kFirstTextMax));
      break;
    case UC_CHUNK_MIDDLE:
      StoreChunk(c, data + kMiddleTextAt, carried(kMiddleTextAt, kMiddleTextMax));
      break;
    case UC_CHUNK_LAST: {
      StoreChunk(c, data + kMiddleTextAt, carried(kMiddleTextAt, kMiddleTextMax));
      c.in_text = 0;
      // Short of its total while the slot had room: a chunk in between was
      // lost, and the text is not the one Lync sent.
      if (c.offset < std::min<uint32_t>(c.total, kCredentialSlotBytes - 1)) {
        BreakCredentials(c, "credentials chunk missing");
        return;
      }
      ++c.completed;
      break;
    }
    case UC_CHUNK_SINGLE:
      WipeSlot(c, slot);
      c.total = size;
      c.offset = 0;
      StoreChunk(c, data + kFirstTextAt, carried(kFirstTextAt, kFirstTextMax));
      ++c.completed;
      break;
    default:
      break;
  }
  if (c.completed >= kCredentialSlots) SendCredentials(ctx);
}

// --- display information ---

// Step 8 and 9 of a last chunk without a complete pair of names: undo what
// the phone was told of this call.
void ForgetCallNames(hid_context* ctx, hid_call_state* call) {
  if (ctx->mute_sent != 0) {
    ctx->mute_sent = 0;
    Post(ctx, PLEQ_CMD_C2P_CALL_MUTE_USER, 0);
  }
  if (call != nullptr && call->name_update_sent()) {
    PostPcAudioUpdate(ctx);
    call->clear_name_update_sent();
    call->clear_call_names();
  }
}

void ClearDisplayBuffers(hid_context* ctx) {
  std::memset(ctx->dspname_buf, 0, sizeof ctx->dspname_buf);
  std::memset(ctx->dlginfo_buf, 0, sizeof ctx->dlginfo_buf);
}

bool Utf8Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

char* PutUtf8(char* p, uint32_t cp) {
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

size_t Utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

}  // namespace

size_t utf16le_to_utf8(const uint8_t* in, size_t in_bytes, char* out, size_t room) {
  if (out == nullptr || room == 0) return 0;
  out[0] = '\0';
  if (in == nullptr) return 0;
  const size_t units = in_bytes / 2;
  auto unit = [&](size_t i) { return static_cast<uint32_t>(in[2 * i] | (in[2 * i + 1] << 8)); };
  char* p = out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = unit(i);
    if (cp == 0) break;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (static_cast<size_t>(p - out) + Utf8Length(cp) + 1 > room) {
      // A text that does not fit is not sent cut.
      out[0] = '\0';
      return 0;
    }
    p = PutUtf8(p, cp);
  }
  *p = '\0';
  return static_cast<size_t>(p - out);
}

size_t copy_utf8_cut(char* out, size_t room, const char* text, size_t text_bytes) {
  if (out == nullptr || room == 0) return 0;
  size_t n = text == nullptr ? 0 : std::min(text_bytes, room - 1);
  // Never end inside a character: step back over its continuation bytes and
  // its lead byte when the character would not be whole.
  if (n < text_bytes) {
    while (n > 0 && Utf8Continuation(static_cast<unsigned char>(text[n]))) --n;
  }
  if (n > 0) std::memcpy(out, text, n);
  std::memset(out + n, 0, room - n);
  return n;
}

namespace {

// The length of the well-formed UTF-8 character at text[0] (at most n bytes
// there), or 0 when it is not one: overlong forms, surrogates and code
// points above U+10FFFF are not.
size_t Utf8CharLength(const unsigned char* t, size_t n) {
  const unsigned char b = t[0];
  if (b < 0x80) return 1;
  size_t len;
  uint32_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || t[1] < lo || t[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (!Utf8Continuation(t[k])) return 0;
  }
  return len;
}

}  // namespace

size_t utf8_valid_cut(char* out, size_t room, const char* text, size_t text_bytes) {
  if (out == nullptr || room == 0) return 0;
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  size_t at = 0;
  for (size_t i = 0; t != nullptr && i < text_bytes && t[i] != 0;) {
    size_t len = Utf8CharLength(t + i, text_bytes - i);
    const char* piece = text + i;
    size_t piece_len = len;
    if (len == 0) {
      // Each byte that begins no character stands for one unknown one.
      piece = kReplacement;
      piece_len = 3;
      len = 1;
    }
    if (at + piece_len + 1 > room) break;
    std::memcpy(out + at, piece, piece_len);
    at += piece_len;
    i += len;
  }
  std::memset(out + at, 0, room - at);
  return at;
}

// --- the name list ---

int name_list_add(name_list_entry** head, const char* dialog_info, const char* display_name) {
  if (head == nullptr || dialog_info == nullptr || display_name == nullptr) return 0;
  if (name_list_contains(*head, dialog_info)) return 0;
  auto* e = new (std::nothrow) name_list_entry{};
  if (e == nullptr) return 0;
  copy_utf8_cut(e->dialog_info, sizeof e->dialog_info, dialog_info, std::strlen(dialog_info));
  copy_utf8_cut(e->display_name, sizeof e->display_name, display_name, std::strlen(display_name));
  e->next = *head;
  if (*head != nullptr) (*head)->prev = e;
  *head = e;
  return 1;
}

int name_list_contains(const name_list_entry* head, const char* dialog_info) {
  if (dialog_info == nullptr) return 0;
  // Entries keep at most 127 bytes: compare with the text as it was stored.
  char key[kNameTextBytes];
  copy_utf8_cut(key, sizeof key, dialog_info, std::strlen(dialog_info));
  for (const name_list_entry* e = head; e != nullptr; e = e->next) {
    if (std::strcmp(e->dialog_info, key) == 0) return 1;
  }
  return 0;
}

void name_list_remove(name_list_entry** head, const char* display_name) {
  if (head == nullptr || display_name == nullptr) return;
  char key[kNameTextBytes];
  copy_utf8_cut(key, sizeof key, display_name, std::strlen(display_name));
  for (name_list_entry* e = *head; e != nullptr; e = e->next) {
    if (std::strcmp(e->display_name, key) != 0) continue;
    if (e->prev != nullptr) e->prev->next = e->next;
    if (e->next != nullptr) e->next->prev = e->prev;
    if (*head == e) *head = e->next;
    delete e;
    return;
  }
}

void name_list_free(name_list_entry** head) {
  if (head == nullptr) return;
  while (name_list_entry* e = *head) {
    *head = e->next;
    delete e;
  }
}

// --- the reports ---

void hid_on_uc_message(hid_context* ctx, const uint8_t* data, uint32_t length) {
  const uint8_t b1 = At(data, length, 1);
  const uint8_t order = b1 >> 6;
  const uint8_t id = b1 & 0x0F;
  log_print(LOG_FILE_APP, LOG_ANY, "set_report, uc costom message ReportType: 0x%02x, ChunkOrder: 0x%02x, MessageID: %d\n",
            At(data, length, 0), order, id);
  switch (id) {
    case UC_MSG_KEEPALIVE:
      ctx->lync_alive.store(1, std::memory_order_release);
      ctx->lync_keepalive_seen.store(1, std::memory_order_release);
      log_print(LOG_FILE_APP, LOG_DEBUG, "Lync keep alive :%d\n", 1);
      // While the gruu is being sent, its chunks take the interrupt answers.
      if (ctx->gruu_enabled.load(std::memory_order_acquire) != 1) {
        ctx->keepalive_reply.store(1, std::memory_order_release);
      }
      break;
    case UC_MSG_SIGNIN_HELP:
      log_print(LOG_FILE_APP, LOG_INFO, "Dismiss signin Help\n");
      // Whatever part of a sign-in came before is not to be sent, nor kept;
      // the next text Lync sends begins a new set.
      WipeCredentials(ctx->credentials);
      ctx->credentials.discarding = 0;
      Post(ctx, PLEQ_CMD_C2P_CFG_CANCEL, 0);
      break;
    case UC_MSG_CREDENTIALS:
      OnCredentials(ctx, order, data, length);
      break;
    case UC_MSG_SIGNOUT:
      log_print(LOG_FILE_APP, LOG_INFO, "SignOutDeskphoneUser\n");
      break;
    default:
      log_print(LOG_FILE_APP, LOG_ERR, "HIDDEV: Unknown Lync set report request!\n");
      break;
  }
}

void hid_on_led(hid_context* ctx, const uint8_t* data, uint32_t length) {
  const uint8_t state = At(data, length, 1);
  if (state == 1) {
    log_print(LOG_FILE_APP, LOG_DEBUG, "HID: Handset off-hook on\n");
    return;
  }
  if (state != 0) {
    log_print(LOG_FILE_APP, LOG_DEBUG, "HID: Handset off-hook state unknown: 0x%02x\n", state);
    return;
  }
  log_print(LOG_FILE_APP, LOG_DEBUG, "HID: Handset off-hook off\n");
  ctx->mute_sent = 0;
  hid_call_state* call = ctx->call.load(std::memory_order_acquire);
  if (call == nullptr) return;
  call->clear_call_names();
  if (call->device_active() && call->name_update_sent()) {
    PostPcAudioUpdate(ctx);
    call->clear_name_update_sent();
  }
}

void hid_on_info_state(hid_context* ctx, const uint8_t* data, uint32_t length) {
  if (At(data, length, 0) != HID_REPORT_INFO_STATE) return;
  const uint8_t b1 = At(data, length, 1);
  const uint8_t b2 = At(data, length, 2);
  if (b1 == 0x06 && b2 == 0x80) {
    ctx->info_state = ctdspname;
    ctx->write_pos = 0;
    ClearDisplayBuffers(ctx);
  } else if (b1 == 0x0C && b2 == 0x80) {
    ctx->info_state = ctdlginfo;
    ctx->write_pos = 0;
    std::memset(ctx->dlginfo_buf, 0, sizeof ctx->dlginfo_buf);
  }
  log_print(LOG_FILE_APP, LOG_DEBUG, "Switch infostate to %s\n", ctx->info_state == ctdlginfo ? "ctdlginfo" : "ctdspname");
}

void hid_on_display_info(hid_context* ctx, const uint8_t* data, uint32_t length) {
  uint8_t* buf = DisplayBuffer(ctx);
  // The text behind the id and flag byte, as much of it as arrived and as the
  // buffer still holds.
  const uint32_t carried = length > 2 ? length - 2 : 0;
  const uint32_t pos = std::min(ctx->write_pos, kDisplayTextMax);
  const uint32_t n = std::min(carried, kDisplayTextMax - pos);
  if (n > 0) std::memcpy(buf + pos, data + 2, n);
  ctx->write_pos = pos + n;
  if (At(data, length, 1) != kLastDisplayChunk) return;

  buf[ctx->write_pos] = 0;
  buf[ctx->write_pos + 1] = 0;
  ctx->write_pos = 0;
  hid_call_state* call = ctx->call.load(std::memory_order_acquire);
  // Without call audio the texts wait in their buffers.
  if (call == nullptr || !call->device_active()) return;

  char name[kDisplayUtf8Room];
  char dialog[kDisplayUtf8Room];
  utf16le_to_utf8(ctx->dspname_buf, sizeof ctx->dspname_buf, name, sizeof name);
  utf16le_to_utf8(ctx->dlginfo_buf, sizeof ctx->dlginfo_buf, dialog, sizeof dialog);
  const bool has_name = name[0] != '\0';
  const bool has_dialog = dialog[0] != '\0';
  if (has_name && has_dialog) {
    log_print(LOG_FILE_APP, LOG_INFO, "HIDDEV: Dsp Name: %s, dlg_info %s\n", log_escape(name).c_str(),
              log_escape(dialog).c_str());
    PostDeviceUpdate(ctx, dialog, name, 1);
    char dialog_cut[kNameTextBytes];
    char name_cut[kNameTextBytes];
    copy_utf8_cut(dialog_cut, sizeof dialog_cut, dialog, std::strlen(dialog));
    copy_utf8_cut(name_cut, sizeof name_cut, name, std::strlen(name));
    call->set_call_names(dialog_cut, name_cut);
    if (name_list_contains(ctx->name_list, dialog) && ctx->mute_request != ctx->mute_sent) {
      // The same conversation again: Lync's mute request now reaches the
      // phone.
      ctx->mute_sent = ctx->mute_request;
      log_print(LOG_FILE_APP, LOG_INFO, "PC Audio %s\n", ctx->mute_sent != 0 ? "mute" : "unmute");
      Post(ctx, PLEQ_CMD_C2P_CALL_MUTE_USER, ctx->mute_sent);
    } else {
      ctx->mute_request = 0;
      name_list_add(&ctx->name_list, dialog, name);
    }
    ClearDisplayBuffers(ctx);
    return;
  }
  if (has_name != has_dialog) {
    if (ctx->info_state == ctdspname) return;
    name_list_remove(&ctx->name_list, name);
  }
  ForgetCallNames(ctx, call);
}

void hid_on_lync_status(hid_context* ctx, uint16_t status, uint8_t mute_byte) {
  if (status == ctx->lync_status) {
    log_print(LOG_FILE_APP, LOG_ANY, "Hiddev: lync status %d\n", ctx->lync_status);
    return;
  }
  if (status == 0) {
    log_print(LOG_FILE_APP, LOG_INFO, "HIDDEV: Lync Logout\n");
    Post(ctx, PLEQ_CMD_C2P_CLT_SING_OUT, 0);
  } else {
    log_print(LOG_FILE_APP, LOG_DEBUG, "HIDDEV: Lync in(0x%02x)\n", status);
    const uint8_t word[2] = {static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
    Post(ctx, PLEQ_CMD_C2P_CLT_SING_IN, 0, word, sizeof word);
  }
  ctx->lync_status = status;
  // Bits 5-4 of the second byte: a two-bit relative mute, 1 mute, 3 unmute.
  const int mute = static_cast<int8_t>(mute_byte) >> 4;
  if (mute == 1) {
    log_print(LOG_FILE_APP, LOG_INFO, "PC Audio mute\n");
    ctx->mute_request = ctx->mute_sent = 1;
    Post(ctx, PLEQ_CMD_C2P_CALL_MUTE_USER, 1);
  } else if (mute == 3) {
    log_print(LOG_FILE_APP, LOG_INFO, "PC Audio unmute\n");
    ctx->mute_request = ctx->mute_sent = 0;
    Post(ctx, PLEQ_CMD_C2P_CALL_MUTE_USER, 0);
  }
  log_print(LOG_FILE_APP, LOG_ANY, "Hiddev: lync status %d\n", ctx->lync_status);
}

void hid_on_set_report(hid_context* ctx, uint8_t report_id, const uint8_t* data, uint32_t length) {
  // Lync writes keep-alives every few seconds: an abandoned sign-in does not
  // stay in memory much longer than that.
  ForgetStaleCredentials(ctx->credentials, platform::MonotonicMs());
  switch (report_id) {
    case HID_REPORT_UC_OUT:
      hid_on_uc_message(ctx, data, length);
      break;
    case HID_REPORT_LED:
      hid_on_led(ctx, data, length);
      break;
    case HID_REPORT_INFO_STATE:
      hid_on_info_state(ctx, data, length);
      break;
    case HID_REPORT_DISPLAY_INFO:
      hid_on_display_info(ctx, data, length);
      break;
    case HID_REPORT_LYNC_STATUS:
      hid_on_lync_status(ctx, static_cast<uint16_t>(At(data, length, 1) | (At(data, length, 2) << 8)),
                         At(data, length, 2));
      break;
    default:
      break;
  }
}

namespace {

void OnGetDescriptor(const vbus_request& req, usb_handle* dev) {
  switch (req.setup.wValue >> 8) {
    case kDescReport:
      log_print(LOG_FILE_APP, LOG_INFO, "HIDDEV: Paired..\n");
      reply_control(req, dev, kHidReportDescriptor, sizeof kHidReportDescriptor);
      break;
    case kDescHid:
      // The same descriptor the configuration carries: a host that asks for
      // it on its own gets what it would have read there.
      log_print(LOG_FILE_APP, LOG_INFO, "HIDDEV: HID Descriptor\n");
      reply_control(req, dev, kHidClassDescriptor, sizeof kHidClassDescriptor);
      break;
    case kDescPhysical:
      log_print(LOG_FILE_APP, LOG_INFO, "HIDDEV: HID Physical Descriptor\n");
      reply_empty(req, dev);
      break;
    default:
      log_print(LOG_FILE_APP, LOG_INFO, "USB_REQUEST_GET_DESCRIPTOR virtual ret submit\n");
      reply_empty(req, dev);
      break;
  }
}

void OnGetReport(const vbus_request& req, usb_handle* dev) {
  log_print(LOG_FILE_APP, LOG_DEBUG, "HID: Get Report\n");
  switch (req.setup.wValue & 0xFF) {
    case HID_REPORT_FEATURE_11:
      reply_control(req, dev, kFeature11, sizeof kFeature11);
      break;
    case HID_REPORT_FEATURE_12:
      reply_control(req, dev, kFeature12, sizeof kFeature12);
      break;
    default:
      log_print(LOG_FILE_APP, LOG_INFO, "HID_GET_REPORT virtual ret submit\n");
      reply_empty(req, dev);
      break;
  }
}

void OnSetReport(const vbus_request& req, usb_handle* dev) {
  log_print(LOG_FILE_APP, LOG_ANY, "recv HID_SET_REPORT, Report_Type: 0x%02x, Report_ID: 0x%02x\n",
            req.setup.wValue >> 8, req.setup.wValue & 0xFF);
  // The report as far as the host both announced and sent it.
  const uint32_t length = std::min<uint32_t>(req.data_length(), req.setup.wLength);
  hid_on_set_report(&dev->hid, static_cast<uint8_t>(req.setup.wValue & 0xFF), req.data(), length);
  // A report may carry a piece of a password: once acted on, no copy of it
  // stays in the reader's buffer, which the request only borrows.
  OPENSSL_cleanse(const_cast<uint8_t*>(req.data()), req.data_length());
  reply_empty(req, dev);
}

}  // namespace

int process_hid_requests(const vbus_request& req, usb_handle* dev) {
  if (dev == nullptr) return -1;
  switch (req.setup.bRequest) {
    case HID_REQUEST_GET_REPORT:
      OnGetReport(req, dev);
      break;
    case USB_REQUEST_GET_DESCRIPTOR:
      OnGetDescriptor(req, dev);
      break;
    case HID_REQUEST_SET_REPORT:
      OnSetReport(req, dev);
      break;
    case HID_REQUEST_SET_IDLE:
      log_print(LOG_FILE_APP, LOG_INFO, "HID: SET IDLE Request\n");
      reply_empty(req, dev);
      break;
    default:
      reply_empty(req, dev);
      break;
  }
  return 0;
}
