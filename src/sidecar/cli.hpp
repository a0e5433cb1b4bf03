#pragma once
// The brovane-graph program: command handlers and the entry point.
#include <string>
#include <vector>

namespace kelvora::sidecar {

inline constexpr const char* VERSION = "0.1.0";

// Parses argv (without the program name) and runs the chosen command; returns the exit status.
int main_entry(const std::vector<std::string>& args);

}  // namespace kelvora::sidecar
