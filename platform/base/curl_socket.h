// API: ready
#pragma once
// libcurl opens its connections with socket(2) without SOCK_CLOEXEC. Given
// as CURLOPT_OPENSOCKETFUNCTION, this opens them close-on-exec at once, so
// that a program started while a request runs inherits none. (The wake-up
// socket pair of the multi handle libcurl makes for each transfer is beyond
// every option; our own paths that start programs close all descriptors
// but 0-2 in the child.)
//
// Thread model: any thread; a C callback that throws nothing.

#include <curl/curl.h>
#include <sys/socket.h>

namespace platform::base {

inline curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) noexcept
{
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace platform::base
