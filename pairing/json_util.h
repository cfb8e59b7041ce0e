// The JSON payloads of the new framing, read and written the way the phone
// expects: members found by name without regard to letter case, numbers as
// integers (a fraction cut off), a text member of another type counted as
// absent, and the PC's objects written by cJSON's formatted printer with a
// zero byte behind. Texts may be credentials or keys, so every tree and
// every printed text is wiped before its memory goes back.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <memory>

struct event_msg;

// Wipes every text of the tree, then frees it; null is ignored.
void json_delete_wiped(cJSON* item);

struct json_deleter {
  void operator()(cJSON* item) const { json_delete_wiped(item); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// A new empty object; null when it cannot be allocated.
json_ptr json_new_object();

// The message's payload parsed as JSON (its bytes up to len, a zero byte
// among them ending the text). Null when there is no payload or it is not
// valid JSON: every member then reads as missing.
json_ptr json_parse_payload(const event_msg* msg);
json_ptr json_parse_bytes(const void* data, size_t len);

// The number member key as an integer, or fallback when it is missing or
// holds no number.
int32_t json_get_int(const cJSON* obj, const char* key, int32_t fallback);
// True when key holds a number.
bool json_has_number(const cJSON* obj, const char* key);
// The text of member key; null when it is missing or holds no text.
const char* json_get_text(const cJSON* obj, const char* key);
// Copies the text of member key into dst, cut to size - 1 characters and
// zero-terminated. False, dst untouched, when the member is missing or holds
// no text.
bool json_copy_text(const cJSON* obj, const char* key, char* dst, size_t size);

// Prints obj formatted (one member per line, tab indents, a tab after each
// colon) into buf with its zero byte. The payload length, zero byte
// counted; 0 when it does not fit into size bytes or obj is null.
size_t json_print_payload(const cJSON* obj, char* buf, size_t size);
