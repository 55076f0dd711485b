// The standard streams of a window program: the caller's, the parent's console, or none.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

#include "platform/text_output.h"

namespace quillmoor::shell {
namespace {

bool is_connected(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

bool connect_text_output() {
  if (is_connected(STD_ERROR_HANDLE)) {
    return true;  // redirected by the caller, or a console already
  }
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
    return false;
  }
  // The C library's streams were set up without a console; point them at it.
  FILE* reopened = nullptr;
  freopen_s(&reopened, "CONOUT$", "w", stdout);
  freopen_s(&reopened, "CONOUT$", "w", stderr);
  return true;
}

}  // namespace quillmoor::shell
