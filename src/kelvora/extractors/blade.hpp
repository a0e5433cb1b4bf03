#pragma once
// Blade templates: the views they include, the Livewire components they embed
// and the component methods their "wire:click" attributes bind.
#include <string>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extractors {

extraction::FileRecord extract_blade(const std::string& path);

}  // namespace kelvora::extractors
