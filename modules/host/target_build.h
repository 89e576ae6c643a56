// Fixed facts about the build of the host kernel that modules are made for. The release text
// and the export checksums are build settings (MODULE_KERNEL_RELEASE, MODULE_EXPORT_TABLE);
// what is here does not change between builds of the target.
#pragma once

// The build-option words of the target kernel's version magic, each followed by a blank.
inline constexpr char vermagic_build_options[] = "SMP preempt mod_unload modversions ";

// Names of the notes that tie a module to its kernel.
inline constexpr char kernel_note_name[] = "Quarn";
inline constexpr unsigned kernel_note_release = 0x100;  // descriptor: the release text
inline constexpr unsigned kernel_note_reserved = 0x101; // descriptor: a 4-byte 0

// The export that stands for the layout of the host's module record in __versions.
inline constexpr char module_layout_symbol[] = "module_layout";

// An entry of __versions: the checksum, then the symbol name NUL-padded.
inline constexpr unsigned version_entry_size = 64;
inline constexpr unsigned version_name_size = 56;

// The text that ends every signed module file.
inline constexpr char module_signature_magic[] = "~Module signature appended~\n";
