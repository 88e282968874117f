/*
 * Starts the shell with the PATH launcher as its set-up hook.
 */
#include "desktop/path_launcher.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
  qv::shell::RunOptions options;
  options.setup = qv::run_path_launcher_at_start;
  return qv::shell::run(argc, argv, std::move(options));
}
