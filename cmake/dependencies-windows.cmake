# Third-party libraries of the Windows builds. With mingw-w64 they come from the prefix that
# scripts/windows/build-thirdparty makes (CHANCELA_MINGW_PREFIX, static libraries only); with MSVC
# from the vcpkg manifest (vcpkg.json). Both end in the targets the Linux build gets from its
# packages, so the source folders link the same names everywhere.
find_package(Threads REQUIRED)

if(CHANCELA_MINGW_PREFIX)
    # Boost header-only, from a folder that holds nothing but the boost headers. Boost.JSON and
    # Boost.URL are compiled into the project from their own sources.
    add_library(Boost::headers INTERFACE IMPORTED)
    set_target_properties(Boost::headers PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${CHANCELA_MINGW_PREFIX}/boost")
    file(WRITE ${CMAKE_BINARY_DIR}/boost_json.cpp "#include <boost/json/src.hpp>\n")
    add_library(chancela_boost_json STATIC ${CMAKE_BINARY_DIR}/boost_json.cpp)
    target_link_libraries(chancela_boost_json PUBLIC Boost::headers)
    add_library(Boost::json ALIAS chancela_boost_json)
    file(WRITE ${CMAKE_BINARY_DIR}/boost_url.cpp "#include <boost/url/src.hpp>\n")
    add_library(chancela_boost_url STATIC ${CMAKE_BINARY_DIR}/boost_url.cpp)
    target_link_libraries(chancela_boost_url PUBLIC Boost::headers)
    add_library(Boost::url ALIAS chancela_boost_url)
    set(OPENSSL_ROOT_DIR ${CHANCELA_MINGW_PREFIX})
    # The MinGW sysroot also has zlib's DLL import library: take the static one.
    find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
else()
    find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)
endif()

set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(ZLIB REQUIRED)

# The libraries without a CMake package of their own, as an imported target named like the one
# pkg-config gives the Linux build. NAMES lists the libraries in link order, each a "|"-separated
# list of possible names; DEPENDS what the last one needs. Each library is a target that depends
# on the next, so static libraries keep their order on the link line.
function(chancela_windows_library target header)
    cmake_parse_arguments(L "" "" "NAMES;DEFINES;DEPENDS" ${ARGN})
    find_path(${target}_INCLUDE_DIR ${header} REQUIRED)
    set(next ${L_DEPENDS})
    list(REVERSE L_NAMES)
    foreach(names IN LISTS L_NAMES)
        string(REPLACE "|" ";" choices "${names}")
        list(GET choices 0 first)
        find_library(${target}_${first}_LIBRARY NAMES ${choices} REQUIRED)
        add_library(chancela_${target}_${first} UNKNOWN IMPORTED)
        set_target_properties(chancela_${target}_${first} PROPERTIES
            IMPORTED_LOCATION "${${target}_${first}_LIBRARY}"
            INTERFACE_LINK_LIBRARIES "${next}")
        set(next chancela_${target}_${first})
    endforeach()
    add_library(PkgConfig::${target} INTERFACE IMPORTED)
    set_target_properties(PkgConfig::${target} PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${${target}_INCLUDE_DIR}"
        INTERFACE_LINK_LIBRARIES "${next}"
        INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}")
endfunction()

# Static utf8proc needs UTF8PROC_STATIC, or its header declares the functions as DLL imports.
chancela_windows_library(UTF8PROC utf8proc.h NAMES "utf8proc_static|utf8proc" DEFINES UTF8PROC_STATIC)
chancela_windows_library(BROTLI brotli/decode.h
    NAMES "brotlidec-static|brotlidec" "brotlicommon-static|brotlicommon")
chancela_windows_library(ZSTD zstd.h NAMES "zstd_static|zstd")

if(CHANCELA_MINGW_PREFIX)
    # Static qpdf with its native crypto: its images need libjpeg, its streams zlib.
    chancela_windows_library(QPDF qpdf/QPDF.hh NAMES qpdf jpeg DEPENDS ZLIB::ZLIB advapi32)
else()
    find_package(qpdf CONFIG REQUIRED)
    add_library(PkgConfig::QPDF INTERFACE IMPORTED)
    set_target_properties(PkgConfig::QPDF PROPERTIES INTERFACE_LINK_LIBRARIES qpdf::libqpdf)
endif()
add_library(PkgConfig::ZLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::ZLIB PROPERTIES INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

# Windows error texts from Boost.System in UTF-8, like every other text of the service.
add_compile_definitions(BOOST_SYSTEM_USE_UTF8)
