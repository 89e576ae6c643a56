# Warnings are errors everywhere.
add_compile_options(-Wall -Wextra -Werror)

# A second build directory configured with BOOTIMAGE_SANITIZE=ON runs the host tests under
# AddressSanitizer and UndefinedBehaviorSanitizer. Only host code gets them: everything built
# for bare metal links freestanding_flags, which turns them off again.
option(BOOTIMAGE_SANITIZE "Build host code with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(BOOTIMAGE_SANITIZE)
    set(host_sanitizer_options -fsanitize=address,undefined -fno-sanitize-recover=undefined)
    # The sanitizers' instrumentation gives gcc 12 false "may be used uninitialized" findings in
    # the standard library (std::regex); the normal build keeps that warning.
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${host_sanitizer_options}>"
        "$<$<COMPILE_LANGUAGE:C,CXX>:-Wno-maybe-uninitialized>")
    add_link_options(${host_sanitizer_options})
endif()

# The environment contract of code that runs on bare metal: no exceptions, RTTI, dynamic
# initialisation, floating point, red zone or C library.
add_library(freestanding_flags INTERFACE)
target_compile_options(freestanding_flags INTERFACE
    -ffreestanding -fno-builtin -nostdlib -mno-red-zone -mgeneral-regs-only -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-common
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
if(BOOTIMAGE_SANITIZE)
    target_compile_options(freestanding_flags INTERFACE -fno-sanitize=all)
    target_link_options(freestanding_flags INTERFACE -fno-sanitize=all)
endif()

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
