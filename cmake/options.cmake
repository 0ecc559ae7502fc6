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
