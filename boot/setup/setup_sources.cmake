# Sources of the 16-bit setup. LOGIC files also build for the host, where the unit tests stand a
# scripted BIOS and machine behind bios.h and real_mode.h; IMAGE files are real mode only. The
# setup also takes the loader's console, command-line, string and port routines.
set(SETUP_LOGIC_SOURCES
    ${CMAKE_SOURCE_DIR}/boot/setup/format.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/video_menu.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/vesa_mode_list.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/cpu_check.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/memory_detect.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/setup_console.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/bios_registers.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/setup_heap.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/disk_info.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/a20.cpp)
set(SETUP_IMAGE_SOURCES
    ${CMAKE_SOURCE_DIR}/boot/setup/setup_entry.S
    ${CMAKE_SOURCE_DIR}/boot/setup/setup_main.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/real_mode.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/command_line_copy.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/video.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/protected_mode.cpp
    ${CMAKE_SOURCE_DIR}/boot/setup/wide_division.cpp
    ${CMAKE_SOURCE_DIR}/boot/core/console.cpp
    ${CMAKE_SOURCE_DIR}/boot/core/command_line.cpp
    ${CMAKE_SOURCE_DIR}/boot/core/string_routines.cpp
    ${CMAKE_SOURCE_DIR}/boot/core/port_io.cpp
    ${CMAKE_SOURCE_DIR}/boot/core/compiler_support.cpp
    ${CMAKE_SOURCE_DIR}/boot/arch/port_instructions_x86.cpp
    ${CMAKE_SOURCE_DIR}/boot/arch/halt_x86.cpp)
