/*
 * Copies argv without the program name, runs the sidecar's entry point, and turns an escaped
 * std::exception into status 1.
 */
#include <exception>
#include <iostream>

#include "sidecar/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kelvora::sidecar::exit_after_command();
  try {
    return kelvora::sidecar::main_entry(args);
  } catch (const std::exception& e) {
    std::cerr << "brovane-graph: error: " << e.what() << "\n";
    return 1;
  }
}
