/*
 * Hands the command line to program_main and returns its exit code.
 */
#include "ai-server/startup/program.hpp"

int main(int argc, char** argv) { return tavrin::server::program_main(argc, argv); }
