// Process entry: hands over to the program's assembly.
#include "app/run.h"

int main(int argc, char** argv) {
  ubo::app::RunOptions options;
  options.args.assign(argv + 1, argv + argc);
  return ubo::app::run(std::move(options));
}
