// The stand-in's last error, system messages and sleep.

#include "plataforma/kernel32.hpp"

#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <thread>

#include "plataforma/standin_state.hpp"

using namespace chancela::standin;

namespace {

// One value per thread. Successful calls do not reset it, so it means something only right after a
// call that reported failure.
thread_local DWORD last_error = 0;

struct Message {
    DWORD code;
    const wchar_t* text;
};

// The messages of the codes the stand-in leaves, ending with a line break as the system's do.
constexpr Message messages[] = {
    {0, L"The operation completed successfully.\r\n"},
    {error_file_not_found, L"The system cannot find the file specified.\r\n"},
    {error_access_denied, L"Access is denied.\r\n"},
    {error_invalid_data, L"The data is invalid.\r\n"},
    {error_invalid_parameter, L"The parameter is incorrect.\r\n"},
    {error_open_failed, L"The system cannot open the device or file specified.\r\n"},
    {error_more_data, L"More data is available.\r\n"},
    {error_directory, L"The directory name is invalid.\r\n"},
    {nte_bad_hash, L"Bad Hash.\r\n"},
    {nte_bad_signature, L"Invalid Signature.\r\n"},
    {nte_bad_key_state, L"Key not valid for use in specified state.\r\n"},
    {nte_bad_algid, L"Invalid algorithm specified.\r\n"},
    {nte_bad_flags, L"Invalid flags specified.\r\n"},
    {nte_bad_hash_state, L"Hash not valid for use in specified state.\r\n"},
    {nte_no_key, L"Key does not exist.\r\n"},
    {nte_bad_keyset, L"Keyset does not exist\r\n"},
    {nte_prov_type_not_def, L"Provider type not defined.\r\n"},
    {nte_keyset_not_def, L"The requested provider does not exist.\r\n"},
    {nte_failure, L"An internal error occurred.\r\n"},
    {crypt_e_not_found, L"Cannot find object or property.\r\n"},
    {crypt_e_no_key_property, L"Cannot find the certificate and private key for decryption.\r\n"},
};

// Win32 codes are also known in their HRESULT form, 0x8007xxxx.
const wchar_t* message_of(DWORD code) {
    // The low 16 bits of an 0x8007xxxx value are the Win32 code: 0x80070005 is also looked up as
    // 5. Other codes, such as the nte_ ones, have to match whole.
    const DWORD win32 = (code & 0xFFFF0000) == 0x80070000 ? code & 0xFFFF : code;
    for (const Message& m : messages) {
        if (m.code == code || m.code == win32) {
            return m.text;
        }
    }
    return nullptr;
}

} // namespace

// Returning FALSE lets a caller record the error and leave in one statement, `return
// failed(code)`; in functions that return a handle, the same FALSE becomes the null handle 0.
BOOL chancela::standin::failed(DWORD error) {
    last_error = error;
    return FALSE;
}

DWORD GetLastError() {
    return last_error;
}

void SetLastError(DWORD error) {
    last_error = error;
}

// The source, language and insert arguments are ignored. A null `buffer` is reported in the same
// way as an unknown code.
DWORD FormatMessageW(DWORD flags, const void*, DWORD message_id, DWORD, LPWSTR buffer, DWORD size,
                     va_list*) {
    const wchar_t* text = (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? message_of(message_id) : nullptr;
    if (text == nullptr || buffer == nullptr) {
        last_error = 317; // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    const std::size_t length = std::wcslen(text);
    // In this mode `size` is not consulted, since the block is made to fit the text and its
    // terminator.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        auto* copy = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
        if (copy == nullptr) {
            last_error = 8; // ERROR_NOT_ENOUGH_MEMORY
            return 0;
        }
        std::wmemcpy(copy, text, length + 1);
        *reinterpret_cast<LPWSTR*>(buffer) = copy;
    } else {
        // The terminator needs a place too, so a size equal to the length is refused: "Access is
        // denied." with its line break is 19 characters and needs a size of 20.
        if (size <= length) {
            last_error = 122; // ERROR_INSUFFICIENT_BUFFER
            return 0;
        }
        std::wmemcpy(buffer, text, length + 1);
    }
    return static_cast<DWORD>(length);
}

// Pairs with the malloc in FormatMessageW. Null is accepted, as free accepts it, and the null
// result means success.
HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}

void Sleep(DWORD milliseconds) {
    trace("Sleep");
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
