// Transcription with fake downloader and speech-to-text scripts first on PATH.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include <string>
#include <vector>

#include "common/backend_env.hpp"
#include "kelvora/calls.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/semantic/errors.hpp"
#include "kelvora/semantic/ingest.hpp"
#include "kelvora/semantic/service.hpp"
#include "kelvora/semantic/transcribe.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"

namespace kelvora::semantic {
namespace {

namespace kd = foundation::detail;

// Each records its arguments, one line a call, items ended by "|".
constexpr const char* FAKE_DOWNLOADER = R"sh(#!/bin/sh
printf '%s|' "$@" >> "$0.log"; echo >> "$0.log"
prev=""; for a in "$@"; do [ "$prev" = "-o" ] && out="$a"; prev="$a"; done
printf 'audio of %s' "$a" > "$(printf '%s' "$out" | sed 's/%(ext)s/opus/')"
echo opus
)sh";
// Writes <stem>.json: the media's text as a padded segment, a blank one, and "end".
constexpr const char* FAKE_ENGINE = R"sh(#!/bin/sh
printf '%s|' "$@" >> "$0.log"; echo >> "$0.log"
prev=""; for a in "$@"; do [ "$prev" = "--output_dir" ] && dir="$a"; prev="$a"; done
b=$(basename "$1"); text=$(cat "$1")
if [ "$text" = "BLANK" ]; then
  printf '{"segments": [{"text": "  "}, {"text": ""}]}' > "$dir/${b%.*}.json"
else
  printf '{"segments": [{"text": "  %s "}, {"text": "   "}, {"text": "end"}], "language": "en"}' "$text" > "$dir/${b%.*}.json"
fi
)sh";

// Runs the real transcription code against two shell scripts. What a test can observe is the
// scripts' logs, the files they write and the messages in lines_.
class TranscribeTest : public testing::BackendEnv {
 protected:
  void SetUp() override {
    BackendEnv::SetUp();
    // The scripts carry the names of the real tools, and without the execute bits they would not
    // be found as programs.
    for (const auto& [name, script] : {std::pair{"yt-dlp", FAKE_DOWNLOADER}, std::pair{"whisper-ctranslate2", FAKE_ENGINE}}) {
      ::chmod(home_.write(std::string("bin/") + name, script).c_str(), 0755);
    }
    // The fakes come first so that they win over installed tools. The system folders stay because
    // the scripts themselves need sed, cat and basename.
    path_ = home_.path("bin") + ":/usr/bin:/bin";
    set({{"PATH", path_.c_str()}, {"KELVORA_WHISPER_MODEL", nullptr}, {"KELVORA_WHISPER_PROMPT", nullptr}});
    // The two video hosts get a fixed address, so their checks need no name server; other names
    // still go to the system resolver.
    kd::set_resolver_for_tests([](const std::string& host, const std::optional<std::string>& port) {
      if (host == "video.example" || host == "youtu.be") return std::vector<kd::ResolvedAddress>{{AF_INET, "93.184.216.34"}};
      return kd::system_resolve(host, port);
    });
  }
  // Each script appends to a log beside itself. No log means the tool has not run, which gives an
  // empty list, so a test can count runs without a special case.
  std::vector<std::string> calls(const std::string& tool) const {
    std::vector<std::string> out;
    if (!home_.exists("bin/" + tool + ".log")) return out;
    std::string log = home_.read("bin/" + tool + ".log");
    // Takes complete lines only; the loop ends when no further newline is found.
    for (std::size_t pos = 0, nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1)
      out.push_back(log.substr(pos, nl - pos));
    return out;
  }
  kd::ScopedFetchSeams seams_;
  std::string path_;
};

TEST_F(TranscribeTest, LocalFileIsTranscribedOnceUnlessForced) {
  const std::string media = home_.write("media/talk.mp4", "hello there");
  const std::string out = home_.path("out");
  const std::string transcript = transcribe(media, out, "Technical discussion about parsers.");
  EXPECT_EQ(transcript, out + "/talk.txt");
  // The script writes three segments. The first is trimmed, the blank one dropped, and the
  // remaining two joined by a newline.
  EXPECT_EQ(home_.read("out/talk.txt"), "hello there\nend");
  ASSERT_EQ(calls("whisper-ctranslate2").size(), 1u);
  const std::string args = calls("whisper-ctranslate2")[0];
  // Compares only the start, up to the option for the output folder, since the folder chosen there
  // is not fixed.
  EXPECT_EQ(args.rfind(media + "|--model|base|--device|cpu|--compute_type|int8|--beam_size|5|--initial_prompt|"
                               "Technical discussion about parsers.|--output_format|json|--output_dir|",
                       0),
            0u)
      << args;
  // Counts the two segments kept, not the three in the engine's file.
  EXPECT_EQ(lines_, (std::vector<std::string>{"  transcribing talk.mp4 (model=base) ...",
                                              "  transcript saved -> " + transcript + " (lang=en, 2 segments)"}));

  // New content under the same path: an existing transcript is reused without a look at the media,
  // so only the forced call further down picks up the change.
  home_.write("media/talk.mp4", "changed");
  EXPECT_EQ(transcribe(media, out), transcript);
  EXPECT_EQ(calls("whisper-ctranslate2").size(), 1u);  // reused without the engine
  EXPECT_EQ(transcribe(media, out, std::nullopt, true), transcript);
  EXPECT_EQ(home_.read("out/talk.txt"), "changed\nend");
  // Without a hint from the caller the engine still gets one, the general sentence on punctuation.
  EXPECT_NE(calls("whisper-ctranslate2")[1].find("|--initial_prompt|Use proper punctuation and paragraph breaks.|"),
            std::string::npos);
}

// Both files would naturally become talk.txt. The first keeps the plain name, the second gets a
// suffix, and later calls have to find the right one again.
TEST_F(TranscribeTest, MediaOfOneStemInTwoFoldersKeepTheirOwnTranscripts) {
  const std::string a = home_.write("a/talk.mp4", "from a");
  const std::string b = home_.write("b/talk.mp4", "from b");
  const std::string out = home_.path("out");
  EXPECT_EQ(transcribe(a, out), out + "/talk.txt");
  const std::string second = transcribe(b, out);
  // The suffix is the first eight hex digits of a digest of the media's path, not of its content,
  // so it stays the same from run to run.
  EXPECT_EQ(second, out + "/talk_" + support::sha256_hex(b).substr(0, 8) + ".txt");
  EXPECT_EQ(home_.read("out/talk.txt"), "from a\nend");
  EXPECT_EQ(support::read_file_bytes(second), "from b\nend");
  EXPECT_EQ(transcribe(b, out), second);
  EXPECT_EQ(transcribe(a, out), out + "/talk.txt");
  // Four calls but two runs: the repeated calls each found their own transcript.
  EXPECT_EQ(calls("whisper-ctranslate2").size(), 2u);
}

// The downloader script stores "audio of" and the URL as the audio, and the engine script copies
// that into the transcript, so each text shows which URL it came from.
TEST_F(TranscribeTest, UrlsDownloadOnceAndBadItemsOnlyWarn) {
  const std::string out = home_.path("out");
  const std::string one = "https://video.example/watch?v=1";
  const std::string two = "https://video.example/watch?v=2";
  // Four items give three results: the one without a scheme is left out with a warning, and the
  // repeated URL returns its earlier path once more. Order is kept.
  const std::vector<std::string> got = transcribe_all({one, "www.video.example/watch", two, one}, out);
  // The file name comes from the URL alone, twelve hex digits of its SHA-1, which is how a second
  // request finds the earlier download.
  const std::string name1 = "yt_" + support::sha1_hex(one).substr(0, 12);
  const std::string name2 = "yt_" + support::sha1_hex(two).substr(0, 12);
  EXPECT_EQ(got, (std::vector<std::string>{out + "/" + name1 + ".txt", out + "/" + name2 + ".txt",
                                           out + "/" + name1 + ".txt"}));
  EXPECT_EQ(home_.read("out/" + name1 + ".txt"), "audio of " + one + "\nend");
  // Two downloads for three valid items, as the repeated URL is served from the cache.
  EXPECT_EQ(calls("yt-dlp"), (std::vector<std::string>{
                                 "--no-playlist|--quiet|--no-warnings|-f|bestaudio[ext=m4a]/bestaudio/best|-o|" + out +
                                     "/downloads/" + name1 + ".%(ext)s|--print|after_move:ext|" + one + "|",
                                 "--no-playlist|--quiet|--no-warnings|-f|bestaudio[ext=m4a]/bestaudio/best|-o|" + out +
                                     "/downloads/" + name2 + ".%(ext)s|--print|after_move:ext|" + two + "|"}));
  EXPECT_EQ(lines_[0], "  downloading audio: " + one + " ...");
  // Index 3 because the first item prints three lines: downloading, transcribing, saved.
  EXPECT_EQ(lines_[3].rfind("  warning: could not transcribe www.video.example/watch: ", 0), 0u) << lines_[3];
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "  cached audio: " + name1 + ".opus"), lines_.end());
  EXPECT_TRUE(transcribe_all({}).empty());
}

TEST_F(TranscribeTest, IngestingAVideoPageDownloadsItsAudio) {
  install_semantic_service();
  const std::string url = "https://youtu.be/abc";
  const std::string name = "yt_" + support::sha1_hex(url).substr(0, 12) + ".opus";
  // Ingesting stops at the audio: the file lands directly in the given folder, and its content is
  // what the downloader wrote, not a transcript.
  EXPECT_EQ(ingest(url, home_.path("raw")), home_.path("raw") + "/" + name);
  EXPECT_EQ(home_.read("raw/" + name), "audio of " + url);
  ASSERT_GE(lines_.size(), 2u);
  // Looks from the end, so messages printed earlier do not matter.
  EXPECT_EQ(lines_[lines_.size() - 2], "  downloading audio: " + url + " ...");
  EXPECT_EQ(lines_.back(), "Downloaded audio: " + name);
}

// Removes the fakes from PATH. The test holds on a machine that has neither tool in /usr/bin or
// /bin.
TEST_F(TranscribeTest, MissingToolsAreMissingComponents) {
  const std::string media = home_.write("talk.mp4", "words");
  const std::string out = home_.path("out");
  set({{"PATH", "/usr/bin:/bin"}});
  EXPECT_THROW(transcribe(media, out), MissingComponentError);
  EXPECT_THROW(download_audio("https://video.example/v", out), MissingComponentError);
  home_.write("out/talk.txt", "earlier");
  EXPECT_EQ(transcribe(media, out), out + "/talk.txt");  // reuse needs no engine
  // A finished download already lies in place, yet the call below still throws.
  home_.write("out/yt_" + support::sha1_hex("https://video.example/v").substr(0, 12) + ".m4a", "a");
  EXPECT_THROW(download_audio("https://video.example/v", out), MissingComponentError);  // lookup comes first
  // The scheme is checked even before the tool is looked up, otherwise this would be a missing
  // component as well.
  EXPECT_THROW(download_audio("ftp://video.example/v", out), ValueError);
}

// A recording without speech is a valid result: the call succeeds and writes an empty file. The
// script's JSON has no language here, so the message says unknown.
TEST_F(TranscribeTest, BlankSegmentsWriteAnEmptyTranscript) {
  const std::string media = home_.write("quiet.wav", "BLANK");
  const calls::CallEntry* entry = calls::find_call("transcribe");
  ASSERT_NE(entry, nullptr);
  const Json path = entry->fn(Json{{"path", media}, {"output_dir", home_.path("out")}}).value;
  EXPECT_EQ(path, home_.path("out") + "/quiet.txt");
  EXPECT_EQ(home_.read("out/quiet.txt"), "");
  EXPECT_EQ(lines_.back(), "  transcript saved -> " + path.get<std::string>() + " (lang=unknown, 0 segments)");
}

TEST_F(TranscribeTest, HintFromTheMostConnectedNodes) {
  std::vector<Json> gods;
  // The first three nodes have no label. They are passed over without using up a place, so the
  // five names in the hint are L4 to L8 and the rest are ignored.
  for (int i = 1; i <= 15; ++i) gods.push_back(i <= 3 ? Json{{"id", i}} : Json{{"label", "L" + std::to_string(i)}});
  EXPECT_EQ(build_whisper_prompt(gods),
            "Technical discussion about L4, L5, L6, L7, L8. Use proper punctuation and paragraph breaks.");
  // An empty label and a node that is not an object give no name, and with no names the general
  // sentence is used.
  EXPECT_EQ(build_whisper_prompt({Json{{"label", ""}}, Json("bare")}), WHISPER_FALLBACK_PROMPT);
  set({{"KELVORA_WHISPER_PROMPT", "Custom hint"}});
  // With no nodes at all the general sentence wins even over the environment variable; with nodes,
  // the variable replaces the names.
  EXPECT_EQ(build_whisper_prompt({}), WHISPER_FALLBACK_PROMPT);
  EXPECT_EQ(build_whisper_prompt(gods), "Custom hint");
}

}  // namespace
}  // namespace kelvora::semantic
