#include "kelvora/support/diagnostics.hpp"

#include <iostream>
#include <memory>
#include <mutex>

namespace kelvora::support {

namespace detail {

void default_sink(Channel ch, std::string_view line) {
  std::ostream& os = ch == Channel::Stdout ? std::cout : std::cerr;
  std::string text(line);
  text += '\n';
  os.write(text.data(), static_cast<std::streamsize>(text.size()));
  os.flush();
}

// One owner for the sink: swapped under one lock, lines written under another
// (recursive, so a sink that reports through these functions does not deadlock),
// which keeps lines from several threads whole.
struct SinkState {
  std::mutex swap_mutex;
  std::recursive_mutex emit_mutex;
  std::shared_ptr<const LineSink> sink;
};

SinkState& sink_state() {
  static SinkState state;
  return state;
}

}  // namespace detail

void set_line_sink(LineSink sink) {
  auto& st = detail::sink_state();
  std::shared_ptr<const LineSink> next;
  if (sink) next = std::make_shared<const LineSink>(std::move(sink));
  std::lock_guard<std::mutex> lock(st.swap_mutex);
  st.sink = std::move(next);
}

void reset_line_sink() { set_line_sink(LineSink()); }

void emit_line(Channel ch, std::string_view line) {
  auto& st = detail::sink_state();
  std::shared_ptr<const LineSink> sink;
  {
    std::lock_guard<std::mutex> lock(st.swap_mutex);
    sink = st.sink;
  }
  std::lock_guard<std::recursive_mutex> lock(st.emit_mutex);
  if (sink) {
    (*sink)(ch, line);
  } else {
    detail::default_sink(ch, line);
  }
}

void diag(std::string_view message) {
  std::string line = "[kelvora] ";
  line += message;
  err_line(line);
}

void diag_warning(std::string_view message) {
  std::string line = "[kelvora] WARNING: ";
  line += message;
  err_line(line);
}

void warn(std::string_view message) { diag_warning(message); }

void log_warning(std::string_view logger, std::string_view message) {
  std::string line = "WARNING:";
  line += logger;
  line += ':';
  line += message;
  err_line(line);
}

}  // namespace kelvora::support
