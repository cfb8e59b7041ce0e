/*
 * Wraps cJSON for payloads from the phone and for objects the PC sends. Parsing gives a json_ptr
 * whose deleter wipes the texts, and the lookups treat a null tree like a missing member, so
 * callers can read from a failed parse without a test. Printing goes the other way, into a buffer
 * the caller owns.
 */
#include "pairing/json_util.h"

#include <openssl/crypto.h>

#include <cstring>

#include "common/event_fifo.h"

namespace {

void WipeTexts(cJSON* item) {
  for (; item != nullptr; item = item->next) {
    // The text must be wiped here, while the node still owns it; cJSON_Delete then frees the
    // strings.
    if (item->valuestring != nullptr) OPENSSL_cleanse(item->valuestring, std::strlen(item->valuestring));
    WipeTexts(item->child);
  }
}

}  // namespace

void json_delete_wiped(cJSON* item) {
  if (item == nullptr) return;
  WipeTexts(item);
  cJSON_Delete(item);
}

json_ptr json_new_object() { return json_ptr(cJSON_CreateObject()); }

json_ptr json_parse_bytes(const void* data, size_t len) {
  if (data == nullptr || len == 0) return nullptr;
  return json_ptr(cJSON_ParseWithLength(static_cast<const char*>(data), len));
}

json_ptr json_parse_payload(const event_msg* msg) {
  if (msg == nullptr) return nullptr;
  return json_parse_bytes(msg->data, msg->len);
}

int32_t json_get_int(const cJSON* obj, const char* key, int32_t fallback) {
  const cJSON* item = cJSON_GetObjectItem(obj, key);
  // cJSON keeps the integer part of the number, held within the int range.
  return cJSON_IsNumber(item) ? item->valueint : fallback;
}

bool json_has_number(const cJSON* obj, const char* key) { return cJSON_IsNumber(cJSON_GetObjectItem(obj, key)); }

const char* json_get_text(const cJSON* obj, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(obj, key);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool json_copy_text(const cJSON* obj, const char* key, char* dst, size_t size) {
  const char* text = json_get_text(obj, key);
  if (text == nullptr || dst == nullptr || size == 0) return false;
  // With size 4 and the text "abcdef", n is 3: "abc" is copied and dst[3] becomes the zero byte.
  const size_t n = strnlen(text, size - 1);
  std::memcpy(dst, text, n);
  dst[n] = '\0';
  return true;
}

size_t json_print_payload(const cJSON* obj, char* buf, size_t size) {
  if (obj == nullptr || buf == nullptr || size == 0 || size > static_cast<size_t>(INT32_MAX)) return 0;
  // Printed straight into the caller's buffer: no growing copy of a text
  // that may hold a credential is left behind in freed memory.
  if (!cJSON_PrintPreallocated(const_cast<cJSON*>(obj), buf, static_cast<int>(size), 1)) {
    // A print that fails for lack of room may have already written part of the text.
    OPENSSL_cleanse(buf, size);
    return 0;
  }
  return std::strlen(buf) + 1;
}
