# Compiler options shared by every target of the project, carried by one interface target.
add_library(chancela_options INTERFACE)
add_library(chancela::options ALIAS chancela_options)

if(MSVC)
    target_compile_options(chancela_options INTERFACE /W4 /utf-8 /permissive-)
    if(CHANCELA_WERROR)
        target_compile_options(chancela_options INTERFACE /WX)
    endif()
else()
    target_compile_options(chancela_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
    if(CHANCELA_WERROR)
        target_compile_options(chancela_options INTERFACE -Werror)
    endif()
endif()

if(WIN32)
    target_compile_definitions(chancela_options INTERFACE
        WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
endif()

option(CHANCELA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(CHANCELA_SANITIZE)
    target_compile_options(chancela_options INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(chancela_options INTERFACE -fsanitize=address,undefined)
endif()

# The fuzz build (the fuzz preset, clang only): every library carries libFuzzer's coverage
# instrumentation with ASan and UBSan, so that the fuzz targets of fuzz/ are steered through our
# code and any undefined behaviour stops them like a crash. Only the fuzz targets link libFuzzer
# itself (fuzz/CMakeLists.txt), the other executables keep their own main.
if(CHANCELA_BUILD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "CHANCELA_BUILD_FUZZ needs clang (the fuzz preset uses clang++-19)")
    endif()
    target_compile_options(chancela_options INTERFACE
        -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
    # Bounds checks of the standard containers too: an index past the end is a finding.
    target_compile_definitions(chancela_options INTERFACE _GLIBCXX_ASSERTIONS)
    target_link_options(chancela_options INTERFACE -fsanitize=address,undefined)
endif()
