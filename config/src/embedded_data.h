// The table that the build tool embed_pages generates from web/ (see CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orv/app/local_pages.h"

namespace orv::app::embedded {

extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
// 'sha256-...' of /offline.js, then of /voice.js.
extern const std::string_view kScriptHashes[2];
// 32 x 32 RGBA.
extern const std::uint8_t* const kWindowIcon;

}  // namespace orv::app::embedded
