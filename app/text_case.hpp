#pragma once
// Case-insensitive comparison in the searches means both sides after the full Unicode
// lower-case mapping (root locale, so one character may become several), nothing else.
// Text that is not valid UTF-8 has each invalid sequence replaced by U+FFFD first.
#include <string>
#include <string_view>

namespace qv {

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);
// Lower-cases ASCII text into `out`; false (out undefined) when a byte is not ASCII.
bool lower_ascii_into(std::string_view text, std::string& out);
// Lower-cases UTF-8 text; ASCII text takes a fast path with the same result.
std::string lower_utf8(std::string_view text);
// The same into a reused buffer (cleared first).
void lower_utf8_into(std::string_view text, std::string& out);
// Lower-cases text given as code points, writing UTF-8 (cleared first).
void lower_chars_to_utf8(std::u32string_view chars, std::string& out);
// Decodes UTF-8 into code points, each invalid sequence becoming U+FFFD (cleared first).
void utf8_to_chars(std::string_view text, std::u32string& out);
// Lower-cases a name and decodes it into code points in one step (cleared first).
void lower_chars_into(std::string_view name, std::u32string& out, std::string& scratch);
// Code points back to UTF-8.
std::string chars_to_utf8(std::u32string_view chars);

// The simple (one character to one) lower-case mapping.
char32_t simple_lower(char32_t c);

// Unicode White_Space.
bool is_white_space(char32_t c);
// Unicode Alphabetic, or general category Nd/Nl/No, or "_".
bool is_word_char(char32_t c);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace qv
