// Holds a file open the way a virus scanner or the game itself does, for the
// tests of files in use: `hold_file <file> <seconds> <ready-file>` opens
// <file> (on Windows without FILE_SHARE_DELETE, so that it can be neither
// moved nor deleted), creates <ready-file>, waits, lets go and exits.

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path file = std::filesystem::path(argv[1]);
#ifdef _WIN32
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 3;
#else
  const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (held < 0) return 3;
#endif
  { std::ofstream ready{std::filesystem::path(argv[3])}; }
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(std::atof(argv[2]) * 1000)));
#ifdef _WIN32
  CloseHandle(held);
#else
  ::close(held);
#endif
  return 0;
}
