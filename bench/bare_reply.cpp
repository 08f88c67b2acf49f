// The anchor of the start-up benchmark: the least a C++ program of this toolchain does to
// answer one line. Reads one line on standard input, writes one reply line, exits.
#include <cstdio>
#include <iostream>
#include <string>

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) return 1;
  std::cout << "{\"id\":1,\"ok\":true,\"value\":[]}" << std::endl;
  return 0;
}
