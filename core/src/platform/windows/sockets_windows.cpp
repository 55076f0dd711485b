#include <winsock2.h>

#include "platform/sockets.h"

namespace quillmoor::platform {

// Overlapped, as socket() makes them; without inheritance, which socket() gives
// every new socket.
SocketHandle open_uninherited_socket(int family, int type, int protocol) {
  return WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace quillmoor::platform
