#include <sys/socket.h>

#include "platform/sockets.h"

namespace quillmoor::platform {

SocketHandle open_uninherited_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace quillmoor::platform
