// Prints the five install locations of this process, one "NAME=path" line each
// ("NAME!message" when one cannot be formed). With a number argument it asks
// for TEMP_FOLDER that many times from as many threads first.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quillmoor/locations.h"

namespace {

void print(const char* name, const quillmoor::locations::PathResult& result) {
  if (result)
    std::printf("%s=%s\n", name, result->string().c_str());
  else
    std::printf("%s!%s\n", name, result.error().message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int askers = argc > 1 ? std::atoi(argv[1]) : 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < askers; ++i) threads.emplace_back([] { (void)quillmoor::locations::TEMP_FOLDER(); });
  for (auto& thread : threads) thread.join();

  print("VERSION_FILE", quillmoor::locations::VERSION_FILE());
  print("GAME_EXECUTABLE", quillmoor::locations::GAME_EXECUTABLE());
  print("GAME_WORKING_DIR", quillmoor::locations::GAME_WORKING_DIR());
  print("BUILD_FOLDER", quillmoor::locations::BUILD_FOLDER());
  print("TEMP_FOLDER", quillmoor::locations::TEMP_FOLDER());
  print("TEMP_FOLDER", quillmoor::locations::TEMP_FOLDER());
  return 0;
}
