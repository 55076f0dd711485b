#pragma once
// An open file as the system names it: a descriptor on POSIX, a HANDLE on Windows.

namespace quillmoor {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

}  // namespace quillmoor
