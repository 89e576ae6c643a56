# The date and time that the build-identification text names: SOURCE_DATE_EPOCH when it is set,
# else the last commit's, so that one source gives the same bootimage bytes in any build directory
# while builds of different sources name different times. A new commit configures again. Without
# either (a tree outside git), the time of configuring.
function(bootimage_build_date date_variable time_variable)
    set(epoch "")
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
        set(epoch $ENV{SOURCE_DATE_EPOCH})
    else()
        execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE failed ERROR_QUIET)
        execute_process(COMMAND git rev-parse --absolute-git-dir WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                        OUTPUT_VARIABLE git_directory OUTPUT_STRIP_TRAILING_WHITESPACE
                        ERROR_QUIET)
        if(failed)
            set(epoch "")
        elseif(EXISTS ${git_directory}/logs/HEAD)
            set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                         ${git_directory}/logs/HEAD)
        endif()
    endif()
    # string(TIMESTAMP) takes the time from SOURCE_DATE_EPOCH when it is set.
    set(saved "$ENV{SOURCE_DATE_EPOCH}")
    if(epoch)
        set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    endif()
    string(TIMESTAMP month "%b" UTC)
    string(TIMESTAMP day "%d" UTC)
    string(TIMESTAMP year "%Y" UTC)
    string(TIMESTAMP time "%H:%M:%S" UTC)
    if(saved)
        set(ENV{SOURCE_DATE_EPOCH} ${saved})
    else()
        unset(ENV{SOURCE_DATE_EPOCH})
    endif()
    string(REGEX REPLACE "^0" " " day ${day}) # as __DATE__ writes it: "Jan  1 2027"
    set(${date_variable} "${month} ${day} ${year}" PARENT_SCOPE)
    set(${time_variable} "${time}" PARENT_SCOPE)
endfunction()
