// Conversions between wide text and UTF-8, the program's narrow encoding.
#pragma once

#include <cstddef>
#include <string>

// Wide (UTF-32) text to UTF-8; code points that are no characters become U+FFFD.
std::string WideToUtf8(const wchar_t* text, size_t len);
std::string WideToUtf8(const std::wstring& text);

// UTF-8 to wide text; malformed bytes become U+FFFD.
std::wstring Utf8ToWide(const std::string& text);

// The largest length <= max_len at which text can be cut without splitting
// a UTF-8 sequence.
size_t Utf8CutPoint(const char* text, size_t len, size_t max_len);
