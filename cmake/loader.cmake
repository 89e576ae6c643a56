# The loader is built twice from the same sources: freestanding into the image, and as a host
# library (loader_host) that unit tests link against the simulated platform. Subdirectories add
# their sources with loader_sources(); finish_loader_targets() creates both targets at the end.

# loader_sources(LOGIC <sources for image and host> IMAGE <sources only in the image>)
function(loader_sources)
    cmake_parse_arguments(ARG "" "" "LOGIC;IMAGE" ${ARGN})
    foreach(kind LOGIC IMAGE)
        set(absolute)
        foreach(source ${ARG_${kind}})
            list(APPEND absolute ${CMAKE_CURRENT_SOURCE_DIR}/${source})
        endforeach()
        set_property(GLOBAL APPEND PROPERTY LOADER_${kind}_SOURCES ${absolute})
    endforeach()
endfunction()

function(finish_loader_targets)
    get_property(logic GLOBAL PROPERTY LOADER_LOGIC_SOURCES)
    get_property(image GLOBAL PROPERTY LOADER_IMAGE_SOURCES)
    list(FILTER logic INCLUDE REGEX "\\.cpp$")
    add_library(loader_host STATIC ${logic})
    target_include_directories(loader_host PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(loader_host PRIVATE -fno-builtin)
    set(LOADER_IMAGE_SOURCES ${logic} ${image} PARENT_SCOPE)
endfunction()
