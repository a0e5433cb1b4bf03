#pragma once
// Audio and video as text: a media file, or the audio of a video page's URL
// (downloaded once by the audio downloader), through a speech-to-text engine
// into a plain-text transcript, reused unless told to redo it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::semantic {

inline constexpr std::string_view WHISPER_FALLBACK_PROMPT = "Use proper punctuation and paragraph breaks.";

bool is_url(std::string_view text);
// The downloaded audio's path; "yt_<12 hex of SHA-1 of the URL>.<suffix>" in `output_dir`.
std::string download_audio(const std::string& url, const std::string& output_dir);
// The engine's hint from the most connected nodes' labels.
std::string build_whisper_prompt(const std::vector<Json>& god_nodes);
// The transcript's path. Without `output_dir`, the output folder's "transcripts".
std::string transcribe(const std::string& path, const std::optional<std::string>& output_dir = std::nullopt,
                       const std::optional<std::string>& hint = std::nullopt, bool force = false);
// Items that fail print a warning and are left out.
std::vector<std::string> transcribe_all(const std::vector<std::string>& paths,
                                        const std::optional<std::string>& output_dir = std::nullopt,
                                        const std::optional<std::string>& hint = std::nullopt);

}  // namespace kelvora::semantic
