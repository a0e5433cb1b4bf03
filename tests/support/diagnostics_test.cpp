/*
 * Checks that diagnostic calls put the right prefix on each line and send it to the right channel.
 * The fixture installs a sink that stores lines in a vector in place of printing them, and the
 * last test drops the sink to look at the real streams.
 */
#include "kelvora/support/diagnostics.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

namespace kelvora::support {
namespace {

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to reset it before the fixture is destroyed.
    // The view is copied into a string because the stored line must outlive the call.
    set_line_sink([this](Channel ch, std::string_view line) {
      lines.emplace_back(ch, std::string(line));
    });
  }
  void TearDown() override { reset_line_sink(); }
  std::vector<std::pair<Channel, std::string>> lines;
};

TEST_F(DiagnosticsTest, Prefixes) {
  diag("scan done");
  diag_warning("cache unreadable");
  warn("stat index corrupt");
  log_warning("kelvora.extract", "pass x failed, skipping: boom");
  out_line("[brovane-graph] progress");
  err_line("  warning: raw");
  const std::vector<std::pair<Channel, std::string>> want = {
      {Channel::Stderr, "[kelvora] scan done"},
      {Channel::Stderr, "[kelvora] WARNING: cache unreadable"},
      {Channel::Stderr, "[kelvora] WARNING: stat index corrupt"},
      {Channel::Stderr, "WARNING:kelvora.extract:pass x failed, skipping: boom"},
      {Channel::Stdout, "[brovane-graph] progress"},
      {Channel::Stderr, "  warning: raw"},
  };
  EXPECT_EQ(lines, want);
}

TEST_F(DiagnosticsTest, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      // The sink appends to a plain vector without a lock of its own, so reaching 8 * 100 = 800
      // whole lines depends on diag passing lines on one at a time.
      for (int k = 0; k < 100; ++k) diag("t" + std::to_string(i) + " line " + std::to_string(k));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& [ch, line] : lines) EXPECT_EQ(line.rfind("[kelvora] t", 0), 0u) << line;
}

TEST(DiagnosticsDefault, WritesToTheStreamsWithLineEnds) {
  reset_line_sink();
  std::ostringstream err, out;
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  diag("one");
  out_line("two");
  // An empty function is the same as a reset.
  set_line_sink(LineSink());
  log_warning("x", "three");
  // The old buffers go back before the checks, and before err and out are destroyed, or the global
  // streams would point at dead buffers.
  std::cerr.rdbuf(old_err);
  std::cout.rdbuf(old_out);
  EXPECT_EQ(err.str(), "[kelvora] one\nWARNING:x:three\n");
  EXPECT_EQ(out.str(), "two\n");
}

}  // namespace
}  // namespace kelvora::support
