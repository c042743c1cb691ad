#pragma once

// WinHTTP's synchronous calls, as winhttp.dll exports them, over the tree's one HTTP client.
// Handles are sessions, connections and requests; a request is sent whole by WinHttpSendRequest,
// which returns once its answer begins, and the answer is read back through the data calls as it
// arrives, a window of it held at a time. Opening a session or a connection touches no network:
// only sending does.

#include <cstdint>

#include "platform/win32/types.hpp"

namespace zx::platform::winhttp {

using win32::BOOL;
using win32::DWORD;
using win32::LPCWSTR;
using win32::LPVOID;
using HINTERNET = void*;
using INTERNET_PORT = std::uint16_t;
using DWORD_PTR = std::uintptr_t;
using LPDWORD = DWORD*;

inline constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass, DWORD flags);
// Time-outs in milliseconds; 0 is none.
BOOL WinHttpSetTimeouts(HINTERNET session, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout);
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT serverPort, DWORD reserved);
HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version,
                             LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags);
// `headers` are "Name: value\r\n" lines; a length of (DWORD)-1 reads them to their zero.
BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, DWORD_PTR context);
BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved);
BOOL WinHttpQueryDataAvailable(HINTERNET request, LPDWORD available);
BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read);
BOOL WinHttpCloseHandle(HINTERNET handle);

namespace testing {
// Handles open in this process.
long OpenHandles();
}  // namespace testing

}  // namespace zx::platform::winhttp
