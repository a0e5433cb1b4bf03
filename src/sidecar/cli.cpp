#include "sidecar/cli.hpp"

namespace kelvora::sidecar {
int main_entry(const std::vector<std::string>&) { return 0; }
}  // namespace kelvora::sidecar
