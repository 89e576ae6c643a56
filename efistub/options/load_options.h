// The loaded image's LoadOptions: the UTF-16 text a boot manager or shell passes to the image,
// which becomes the kernel command line on the PE roads and is searched for "initrd=" files.
#pragma once

#include <cstdint>

namespace efistub {

// The longest command line made from the options, in UTF-8 bytes without the NUL.
inline constexpr uint32_t command_line_limit = 2047;

extern "C" {
// Set once the matching firmware-bug warning has been printed, so each shows once per boot.
// Initialised data: the IA32 PE road clears nothing, and the 32-bit head uses the start of the
// uninitialised data as its stack.
extern uint8_t efi_load_option_descriptor_noted;
extern uint8_t efi_optional_data_workaround_noted;
}

// Some firmware passes a whole EFI_LOAD_OPTION in place of the options. When the `*size` bytes
// at `*options` form a well-formed one (known attribute bits, a terminated description, device
// path nodes that end at FilePathListLength), they are replaced by its OptionalData: the start
// (0 when it is empty) and the bytes left. Anything else is left as it is. Nothing is read at or
// beyond `*size` bytes.
void unwrap_load_option_descriptor(uint64_t* options, uint32_t* size);

// Measures the options as the firmware passed them (tagged event "LOADED_IMAGE::LoadOptions"),
// unwraps a descriptor, and converts the text, up to a NUL, a line feed or LoadOptionsSize, into
// a NUL-terminated UTF-8 command line in pool memory (loader data). Beyond command_line_limit
// bytes it is cut at the last blank outside double quotes, with an error message. Returns the
// line's address and stores its size with the NUL in *length; 0 when no pool was had.
[[nodiscard]] uint64_t load_options_to_command_line(uint64_t loaded_image, uint32_t* length);

// UTF-8 bytes of the command line made from `count` units at `units`, cut as
// load_options_to_command_line cuts it (and reporting the cut).
[[nodiscard]] uint32_t command_line_bytes(const char16_t* units, uint32_t count);

} // namespace efistub
