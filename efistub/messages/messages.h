// The stub's messages, printed through the firmware's text console (ConOut).
//
// A message is a format string of the bounded formatter that may begin with a level header: the
// byte 0x01 and a level character, '0' to '7' for a level ('3' error, '4' warning, '6'
// information, '7' debug) or 'c' for a continuation without one. The text proper carries its own
// "ERROR: ", "WARNING: " or "DEBUG: " word. The macros below write both, so that a message names
// only its level and its text:
//     log_message(MESSAGE_ERROR("Failed to open volume\n"));
// A levelled message prints only while log_level is above its level, after a separate
// "EFI stub: " write; text without the header prints at every level, without the prefix.
// Nothing here allocates or fails.
#pragma once

#include <cstdint>

// Macros rather than constexpr functions: the result stays one string literal, built by the
// compiler, that format checks can read; a text that is not a literal does not compile.
#define MESSAGE_HEADER "\x01"
// The level character is a literal of its own: "\x013" would be one escape.
#define MESSAGE_LEVEL(level_char, text) MESSAGE_HEADER level_char text
#define MESSAGE_ERROR(text) MESSAGE_LEVEL("3", "ERROR: " text)
#define MESSAGE_WARNING(text) MESSAGE_LEVEL("4", "WARNING: " text)
#define MESSAGE_INFO(text) MESSAGE_LEVEL("6", text)
#define MESSAGE_DEBUG(text) MESSAGE_LEVEL("7", "DEBUG: " text)
#define MESSAGE_CONTINUATION(text) MESSAGE_LEVEL("c", text)

namespace efistub {

// Messages of a level at or above this are dropped. 7 until the options are read ("quiet" sets
// 4, the "efi" item "debug" 10); kept in initialised data so it holds before any option is seen.
extern "C" int32_t log_level;

// Prints one message, formatted into 256 bytes: a text longer than 255 bytes is cut there and
// followed by "[Message truncated]\n". Returns 0 when the level filtered it out, -1 when it was
// cut, otherwise the length of the formatted text.
int32_t log_message(const char* format, ...);

// The level character of a message that starts with the header byte: its second byte when that is
// '0' to '7' or 'c', else 0. The first byte is not tested.
[[nodiscard]] char message_level_char(const char* format);

// Writes UTF-8 text to the firmware console as UTF-16, a carriage return before every line feed.
// Bytes that do not start a valid shortest-form sequence are shown as U+0080 to U+00FF.
void console_output_utf8(const char* text);

// Hands NUL-terminated UTF-16 text to ConOut->OutputString; the status is not looked at.
void console_output_utf16(const char16_t* text);

} // namespace efistub
