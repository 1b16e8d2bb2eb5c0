// The process entry: everything happens in `run`, which ends the process itself.
#include "lib.hpp"

int main(int argc, char** argv) { quorvel::run(argc, argv); }
