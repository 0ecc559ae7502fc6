#pragma once

// The kernel32 calls of the certificate store back ends: the thread's last error, the system's
// message for it, and a short sleep.

#include "plataforma/win_types.hpp"

#ifndef _WIN32
#include <cstdarg>

using HLOCAL = void*;

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;

DWORD GetLastError();
void SetLastError(DWORD error);

// Only messages from the system (FORMAT_MESSAGE_FROM_SYSTEM), without inserts. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really a LPWSTR* that receives memory to release
// with LocalFree. Returns the message's length, or 0 when there is no message for the code.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language_id,
                     LPWSTR buffer, DWORD size, va_list* arguments);
HLOCAL LocalFree(HLOCAL memory);

void Sleep(DWORD milliseconds);

#endif
