#pragma once
// A small command-line parser in the conventional argparse style: sub-commands,
// positionals, required options, repeatable options, integer options, flags,
// long options by unambiguous prefix, -h/--help, and the usual usage layout.
//
// Parsing prints nothing: the result carries the help or error text and the exit
// status, so callers decide where text goes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::sidecar {

enum class ArgKind {
  Store,      // one value
  StoreInt,   // one value read as an integer
  StoreTrue,  // a flag
  Append,     // one value per use, collected into a list
  Help,       // -h/--help
};

struct ArgSpec {
  std::vector<std::string> flags;  // empty for a positional
  std::string dest;                // defaults from the first long flag ("--include-ext" -> "include_ext")
  ArgKind kind = ArgKind::Store;
  bool required = false;
  std::string metavar;  // defaults to the dest upper-cased (options) or the dest (positionals)
  std::string help;
  Json default_value;  // null: absent
};

// Parsed values by dest: text, integer, bool or list of texts; null when absent.
class Namespace {
 public:
  const std::string& command() const noexcept { return command_; }
  bool has(const std::string& dest) const;  // present and not null
  std::string str(const std::string& dest) const;
  std::optional<std::string> opt_str(const std::string& dest) const;
  long long integer(const std::string& dest) const;
  bool flag(const std::string& dest) const;
  std::optional<std::vector<std::string>> list(const std::string& dest) const;
  const Json& values() const noexcept { return values_; }

 private:
  friend class ArgumentParser;
  std::string command_;
  Json values_ = Json::object();
};

struct ParseResult {
  std::optional<Namespace> args;  // set when parsing succeeded
  int status = 0;                 // exit status when it did not
  std::string out;                // help text (stdout)
  std::string err;                // usage and error text (stderr)
};

class ArgumentParser {
 public:
  explicit ArgumentParser(std::string prog, std::string description = {});
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  void add_argument(ArgSpec spec);
  // Sub-commands: one is required; its name is stored under `dest`.
  void set_commands_dest(std::string dest) { commands_dest_ = std::move(dest); }
  ArgumentParser& add_command(const std::string& name, const std::string& help,
                              const std::string& description = {});

  ParseResult parse_args(const std::vector<std::string>& args) const;

  const std::string& prog() const noexcept { return prog_; }
  std::string format_usage() const;  // "usage: ...\n"
  std::string format_help() const;

 private:
  struct Command {
    std::string name;
    std::string help;
    std::unique_ptr<ArgumentParser> parser;
  };
  struct Failure;  // a usage error on its way out
  struct Exit;     // help on its way out

  void parse_into(const std::vector<std::string>& args, Namespace& ns, std::vector<std::string>& extras) const;
  [[noreturn]] void fail(const std::string& message) const;
  std::string usage_body() const;
  std::string commands_metavar() const;

  std::string prog_;
  std::string description_;
  std::vector<ArgSpec> actions_;
  std::string commands_dest_ = "command";
  std::vector<Command> commands_;
};

namespace detail {
// Greedy wrapping of a paragraph in the manner of the conventional text wrapper
// (white space collapsed, breaks after hyphens inside words, over-long words cut).
std::vector<std::string> wrap_text(const std::string& text, std::size_t width);
// Integer text as the conventional int() reads it: blanks around, an optional sign,
// digits with single "_" between them. Saturates at the 64-bit range.
std::optional<long long> parse_int(const std::string& text);
}  // namespace detail

}  // namespace kelvora::sidecar
