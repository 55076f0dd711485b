// A stand-in game for the launch tests: writes where and how it was started to
// the file named by QUILLMOOR_LAUNCH_REPORT (working folder, argument count,
// raw command line, the value of QUILLMOOR_LAUNCH_PROBE, and on Windows
// whether it has a standard output), one per line. The report appears whole,
// by a rename, so a test polling for it never reads half.
//
// On Windows it also sets the event whose handle value QUILLMOOR_LAUNCH_EVENT
// names: the event is set only when the probe inherited that very handle.
// With QUILLMOOR_LAUNCH_STAY it then stays running that many seconds: a game
// that runs while the installer looks.

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string command_line(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  const wchar_t* line = GetCommandLineW();
  const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), size, nullptr, nullptr);
  text.resize(text.size() - 1);
  return text;
#else
  std::string text;
  for (int i = 0; i < argc; ++i) text += (i > 0 ? " " : "") + std::string(argv[i]);
  return text;
#endif
}

#ifdef _WIN32
void set_inherited_event() {
  if (const char* value = std::getenv("QUILLMOOR_LAUNCH_EVENT"))
    SetEvent(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(value, nullptr, 10))));
}

const char* standard_output() {
  DWORD flags = 0;
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  return output != nullptr && output != INVALID_HANDLE_VALUE && GetHandleInformation(output, &flags) ? "stdout"
                                                                                                     : "none";
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const char* report = std::getenv("QUILLMOOR_LAUNCH_REPORT");
  if (report == nullptr) return 2;
  const char* probe = std::getenv("QUILLMOOR_LAUNCH_PROBE");
  const std::filesystem::path target{report};
  std::filesystem::path part = target;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary);
    out << std::filesystem::current_path().string() << "\n"
        << argc - 1 << "\n"
        << command_line(argc, argv) << "\n"
        << (probe != nullptr ? probe : "") << "\n";
#ifdef _WIN32
    out << standard_output() << "\n";
    set_inherited_event();
#endif
  }
  std::error_code error;
  std::filesystem::rename(part, target, error);
  if (const char* stay = std::getenv("QUILLMOOR_LAUNCH_STAY"))
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(stay)));
  return error ? 1 : 0;
}
