/*
 * Hands the command line to Execute and returns its exit code.
 */
#include "cmd/root.hpp"

int main(int argc, char** argv) {
  return kivo::cmd::Execute(argc, argv);
}
