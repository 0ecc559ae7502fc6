# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model, so that std::thread
# and std::mutex exist), linked statically so that the executables need no MinGW DLL.
# CHANCELA_MINGW_PREFIX names the folder of the third-party libraries built for Windows
# (scripts/windows/build-thirdparty); scripts/build-windows passes it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CHANCELA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CHANCELA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CHANCELA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${CHANCELA_MINGW_TRIPLET}-windres)

if(NOT CHANCELA_MINGW_PREFIX AND DEFINED ENV{CHANCELA_MINGW_PREFIX})
    set(CHANCELA_MINGW_PREFIX "$ENV{CHANCELA_MINGW_PREFIX}")
endif()
# try_compile projects read this file again: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CHANCELA_MINGW_PREFIX)

# Look for headers and libraries only in the MinGW sysroot and the prefix, never in the build
# machine's own folders; programs (pkg-config, perl) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${CHANCELA_MINGW_TRIPLET} ${CHANCELA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config sees only the prefix's own .pc files.
if(CHANCELA_MINGW_PREFIX)
    set(ENV{PKG_CONFIG_LIBDIR} "${CHANCELA_MINGW_PREFIX}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests and test discovery run the Windows executables through Wine.
find_program(CHANCELA_WINE NAMES wine wine64)
if(CHANCELA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CHANCELA_WINE})
endif()
