#pragma once
// Sockets that a started program does not inherit: the game must not hold the
// launcher's connections open after the launcher has gone.

#include <cstdint>

namespace quillmoor::platform {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// A new socket as socket() makes it, but closed for child processes
// (SOCK_CLOEXEC; WSA_FLAG_NO_HANDLE_INHERIT). kNoSocket on failure, with the
// system's error where socket() leaves it.
SocketHandle open_uninherited_socket(int family, int type, int protocol);

}  // namespace quillmoor::platform
