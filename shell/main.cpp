#include "shell/shell.hpp"

int main(int argc, char** argv) { return qv::shell::run(argc, argv); }
