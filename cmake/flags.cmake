# Warnings are errors everywhere.
add_compile_options(-Wall -Wextra -Werror)

# The environment contract of code that runs on bare metal: no exceptions, RTTI, dynamic
# initialisation, floating point, red zone or C library.
add_library(freestanding_flags INTERFACE)
target_compile_options(freestanding_flags INTERFACE
    -ffreestanding -fno-builtin -nostdlib -mno-red-zone -mgeneral-regs-only -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-common
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)

# The loader is linked as a PIE with hidden symbols, so it runs wherever it is loaded
# without run-time relocations. A section per function and object lets the link drop what
# nothing reaches.
add_library(loader_flags INTERFACE)
target_link_libraries(loader_flags INTERFACE freestanding_flags)
target_compile_options(loader_flags INTERFACE -fpie -fvisibility=hidden -O2 -m64
    -ffunction-sections -fdata-sections)

# The LZ4 block decoder, where a boot spends most of its time, is a few percent faster at -O3
# than at -O2 without vector registers. The image and the unpack benchmark both build it so.
set(lz4_decoder_compile_options -O3)
