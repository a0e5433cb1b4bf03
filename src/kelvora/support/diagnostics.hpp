#pragma once
// The process-wide sink for standard-error lines and the standard-output progress channel.
#include <functional>
#include <string>
#include <string_view>

namespace kelvora::support {

enum class Channel { Stderr, Stdout };

// Replaceable in tests; the default writes the line plus "\n" to the stream and flushes.
using LineSink = std::function<void(Channel, std::string_view line)>;
void set_line_sink(LineSink sink);  // empty function restores the default
void reset_line_sink();

void emit_line(Channel ch, std::string_view line);
inline void err_line(std::string_view line) { emit_line(Channel::Stderr, line); }
inline void out_line(std::string_view line) { emit_line(Channel::Stdout, line); }

// "[kelvora] " + message
void diag(std::string_view message);
// "[kelvora] WARNING: " + message
void diag_warning(std::string_view message);
// Run-time warning facility (caches, detection): "[kelvora] WARNING: " + message on stderr.
void warn(std::string_view message);
// Named logger at warning level: "WARNING:{logger}:{message}".
void log_warning(std::string_view logger, std::string_view message);

}  // namespace kelvora::support
