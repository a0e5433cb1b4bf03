#pragma once
// The Elixir extractor: one ".ex" or ".exs" file into its modules, functions,
// use/alias/import/require references and calls.
#include <array>
#include <string>
#include <string_view>

#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_elixir(const std::string& path);

// Calls that reference modules.
inline constexpr std::array<std::string_view, 4> ELIXIR_IMPORT_KEYWORDS{"use", "alias", "import", "require"};
// Definition and control forms: never recorded as calls.
inline constexpr std::array<std::string_view, 19> ELIXIR_SKIP_KEYWORDS{
    "alias",       "case",     "cond", "def",     "defguard", "defimpl", "defmacro", "defmacrop", "defmodule", "defp",
    "defprotocol", "defstruct", "for", "if",      "import",   "require", "unless",   "use",       "with",
};

const Vocabulary& elixir_vocabulary();

}  // namespace kelvora::extractors
