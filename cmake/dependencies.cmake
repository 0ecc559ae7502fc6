# Third-party libraries, all from the distribution's packages (see scripts/install-deps).
if(WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/dependencies-windows.cmake)
else()
    # Boost's own package file, not CMake's FindBoost, which knows no header of Boost.URL and warns
    # at every configure. The file's version is 1.81.0, and EXACT compares it with all three parts.
    find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
    find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
    find_package(Threads REQUIRED)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
    pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
    pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
    pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
    pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
endif()

# Boost.Asio and Beast, header-only, with the platform socket libraries.
add_library(chancela_asio INTERFACE)
target_link_libraries(chancela_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(chancela_asio INTERFACE
    BOOST_ASIO_NO_DEPRECATED)
if(WIN32)
    target_link_libraries(chancela_asio INTERFACE ws2_32 mswsock)
endif()
