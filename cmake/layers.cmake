# The loader is a stack of layers, each a library built twice from the same sources: freestanding
# for the image (<layer>_image, an object library the image's link takes whole) and for the host
# (<layer>_host, a static library that unit tests link against the simulated platform).
# Subdirectories declare their layer with loader_layer(); finish_loader_targets() makes the host
# libraries at the top, boot/image makes the image's, so per-source flags set there stay there.
#
# Every include names its file from the repository root, so a file's folder tells its layer. A
# layer may include only from its own folders and those of the layers it DEPENDS on; the build
# checks every include of every layer's folders against that table (scripts/check_layer_includes.py)
# before anything is compiled.

# loader_layer(<name> FOLDERS <folders from the repository root> [DEPENDS <layers>]
#              [CALLS <layers>] [LOGIC <sources for image and host>] [IMAGE <sources only in the
#              image>] [OWN_IMAGE])
# CALLS names higher layers whose functions this one calls through declarations it owns (the
# hooks of boot/memory/confidential_support.h): linked, never included. OWN_IMAGE: the layer is
# not part of the loader's image but builds one of its own (the 16-bit setup).
function(loader_layer name)
    cmake_parse_arguments(ARG "OWN_IMAGE" "" "FOLDERS;DEPENDS;CALLS;LOGIC;IMAGE" ${ARGN})
    foreach(kind LOGIC IMAGE)
        set(absolute)
        foreach(source ${ARG_${kind}})
            cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
            list(APPEND absolute ${source})
        endforeach()
        set_property(GLOBAL PROPERTY LAYER_${name}_${kind} ${absolute})
    endforeach()
    set_property(GLOBAL PROPERTY LAYER_${name}_FOLDERS ${ARG_FOLDERS})
    set_property(GLOBAL PROPERTY LAYER_${name}_DEPENDS ${ARG_DEPENDS})
    set_property(GLOBAL PROPERTY LAYER_${name}_CALLS ${ARG_CALLS})
    set_property(GLOBAL APPEND PROPERTY LOADER_LAYERS ${name})
    if(NOT ARG_OWN_IMAGE)
        set_property(GLOBAL APPEND PROPERTY LOADER_IMAGE_LAYERS ${name})
    endif()
endfunction()

# loader_layer_sources(<variable> <layers>): the LOGIC sources of the layers, for programs that
# are not linked against the layers' libraries (fuzz targets, benchmarks, test applications).
function(loader_layer_sources variable)
    set(sources)
    foreach(layer ${ARGN})
        get_property(logic GLOBAL PROPERTY LAYER_${layer}_LOGIC)
        if(NOT DEFINED logic)
            message(FATAL_ERROR "loader_layer_sources: no layer ${layer}")
        endif()
        list(APPEND sources ${logic})
    endforeach()
    set(${variable} ${sources} PARENT_SCOPE)
endfunction()

# The host libraries, the layer table the include check reads, and the check itself.
function(finish_loader_targets)
    get_property(layers GLOBAL PROPERTY LOADER_LAYERS)
    set(table)
    set(checked_files)
    foreach(layer ${layers})
        get_property(logic GLOBAL PROPERTY LAYER_${layer}_LOGIC)
        get_property(folders GLOBAL PROPERTY LAYER_${layer}_FOLDERS)
        get_property(depends GLOBAL PROPERTY LAYER_${layer}_DEPENDS)
        list(FILTER logic INCLUDE REGEX "\\.cpp$")
        if(logic)
            add_library(${layer}_host STATIC ${logic})
            target_compile_options(${layer}_host PRIVATE -fno-builtin)
            set(scope PUBLIC)
        else()
            add_library(${layer}_host INTERFACE)
            set(scope INTERFACE)
        endif()
        target_include_directories(${layer}_host ${scope} ${CMAKE_SOURCE_DIR})
        foreach(dependency ${depends})
            target_link_libraries(${layer}_host ${scope} ${dependency}_host)
        endforeach()
        string(JOIN " " folder_text ${folders})
        string(JOIN " " depends_text ${depends})
        string(APPEND table "${layer}: ${folder_text} | ${depends_text}\n")
        foreach(folder ${folders})
            file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h
                 ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.S)
            list(APPEND checked_files ${files})
        endforeach()
    endforeach()
    # On the host the platform layer is the simulation (tests/sim/platform_sim), which every
    # host library that reaches the processor, ports or physical memory is linked against.
    target_link_libraries(arch_host INTERFACE platform_sim)
    # Calls into higher layers are link dependencies only, made once every host library exists.
    foreach(layer ${layers})
        get_property(calls GLOBAL PROPERTY LAYER_${layer}_CALLS)
        foreach(callee ${calls})
            target_link_libraries(${layer}_host INTERFACE ${callee}_host)
        endforeach()
    endforeach()

    set(table_file ${CMAKE_BINARY_DIR}/loader_layers.txt)
    file(WRITE ${table_file} "${table}")
    set(stamp ${CMAKE_BINARY_DIR}/loader_layers.checked)
    add_custom_command(
        OUTPUT ${stamp}
        COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_layer_includes.py
                --root ${CMAKE_SOURCE_DIR} --layers ${table_file}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${CMAKE_SOURCE_DIR}/scripts/check_layer_includes.py ${table_file} ${checked_files}
        COMMENT "Checking the loader's includes against its layers")
    add_custom_target(loader_layer_includes ALL DEPENDS ${stamp})
    foreach(layer ${layers})
        add_dependencies(${layer}_host loader_layer_includes)
    endforeach()
endfunction()
