// Process entry: hands over to the shell.
#include "shell/run.h"

int main(int argc, char** argv) {
  ubo::shell::RunOptions options;
  options.args.assign(argv + 1, argv + argc);
  return ubo::shell::run(std::move(options));
}
