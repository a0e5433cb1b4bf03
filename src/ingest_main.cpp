// kelvora-ingest: fetch one URL into a corpus folder. `kelvora-ingest URL [TARGET_DIR]
// [--author A] [--contributor C]`; an error prints its message and exits with 1.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "kelvora/semantic/ingest.hpp"
#include "sidecar/argparse.hpp"

// The exit status is the parser's own when parsing ends early, 1 when ingest throws a standard
// exception, and 0 once the resulting path is printed.
int main(int argc, char** argv) {
  using kelvora::sidecar::ArgSpec;
  kelvora::sidecar::ArgumentParser parser("kelvora-ingest", "Fetch a URL into a kelvora /raw folder");
  // Neither url nor target_dir has a flag, so both are told apart by position. Keep url added
  // first, or the two would swap places on the command line.
  ArgSpec url;
  url.dest = "url";
  url.required = true;
  url.help = "URL to fetch";
  parser.add_argument(url);
  ArgSpec target;
  target.dest = "target_dir";
  target.help = "Target directory (default: ./raw)";
  target.default_value = "./raw";
  parser.add_argument(target);
  ArgSpec author;
  // No dest is set here, yet the value is read back below as "author", so renaming the flag means
  // changing that lookup too.
  author.flags = {"--author"};
  author.help = "Your name (stored as node metadata)";
  parser.add_argument(author);
  ArgSpec contributor;
  contributor.flags = {"--contributor"};
  contributor.help = "Contributor name for team graphs";
  parser.add_argument(contributor);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = parser.parse_args(args);
  // Without parsed arguments there is nothing to run. The parser has already prepared its text for
  // both streams and the status to exit with.
  if (!parsed.args) {
    std::cout << parsed.out << std::flush;
    std::cerr << parsed.err << std::flush;
    return parsed.status;
  }
  const auto& ns = *parsed.args;
  try {
    const std::string path =
        kelvora::semantic::ingest(ns.str("url"), ns.str("target_dir"), ns.opt_str("author"), ns.opt_str("contributor"));
    std::cout << "Ready for kelvora: " << path << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
