/*
 * Program entry: updater_main's return value becomes the exit status.
 */
#include "ai-updater/main/updater_main.hpp"

int main(int argc, char** argv) { return tavrin::updater::updater_main(argc, argv); }
