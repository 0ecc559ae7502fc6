// A shared library without C_GetFunctionList: it loads, but is no PKCS#11 module. Loading it
// leaves a mark in the environment, so a test can tell whether it was ever loaded.
#include <cstdlib>

extern "C" __attribute__((constructor)) void chancela_no_export_loaded() {
    ::setenv("CHANCELA_NO_EXPORT_LOADED", "1", 1);
}
