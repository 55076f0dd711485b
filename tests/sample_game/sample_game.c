/* A stand-in for the game build: it only proves that it was started, where,
   with how many arguments and with which log filter. Each start appends one
   line to "started.txt" in the working folder, so repeated starts can be counted. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int append_marker(const char* cwd, int arguments, const char* log_filter) {
  FILE* marker = fopen("started.txt", "a");
  if (marker == NULL) {
    perror("started.txt");
    return 0;
  }
  fprintf(marker, "cwd=%s\targuments=%d\tQUILLMOOR_LOG=%s\n", cwd, arguments, log_filter);
  return fclose(marker) == 0;
}

int main(int argc, char** argv) {
  (void)argv;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == NULL) {
    perror("getcwd");
    return 1;
  }
  const char* log_filter = getenv("QUILLMOOR_LOG");
  if (!append_marker(cwd, argc - 1, log_filter != NULL ? log_filter : "(unset)")) {
    return 1;
  }
  printf("Quill Moor is running from %s\n", cwd);
  return 0;
}
