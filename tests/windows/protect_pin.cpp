// Test tool of the end-to-end run: prints the "pin_token_dpapi" form of a PIN for the current
// user (Base64 of its DPAPI blob).
//     protect_pin PIN
#include <cstdio>

#include "support/dpapi_support.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: protect_pin PIN\n", stderr);
        return 2;
    }
    const auto text = chancela::test::protect_for_current_user(argv[1]);
    if (!text) {
        std::fprintf(stderr, "CryptProtectData failed: %lu\n", GetLastError());
        return 1;
    }
    std::puts(text->c_str());
    return 0;
}
