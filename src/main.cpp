// Process entry of the launcher. Until the shell exists it only reports which build this is.
#include <cstdio>

int main() {
  std::fputs("ubo " UBO_VERSION "\n", stdout);
  return 0;
}
