// The applications' shared sources, compiled for this IA32 application. add_efi_application
// announces gcc's 128-bit integer to the host's libstdc++ headers for every target, and the IA32
// target has none: the announcement is taken back here, before the headers are read. Once the
// function makes it for x86_64 only, these sources belong in the SOURCES list instead.
#undef __GLIBCXX_TYPE_INT_N_0
#undef __GLIBCXX_BITSIZE_INT_N_0

#include "tests/boot/efi_apps/common/bootimage_file.cpp"
#include "tests/boot/efi_apps/common/compiler_support.cpp"
#include "tests/boot/efi_apps/common/emulator_exit.cpp"
#include "tests/boot/efi_apps/common/launcher_settings.cpp"
