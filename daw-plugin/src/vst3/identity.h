#pragma once
// The VST3 face's identity, as hosts list it.
#include <cstdint>

namespace tova::plugin::vst3 {

inline constexpr char LABEL[] = "TovaLune";
inline constexpr char MAKER[] = "Tova Lune";
inline constexpr char LICENSE[] = "Proprietary";
inline constexpr char DESCRIPTION[] = "把 DAW 的聲音送進 Tova Lune 合奏";
inline constexpr char HOME_PAGE[] = TOVALUNE_PLUGIN_URL;

// The four characters "TvLn", big-endian, as DPF's d_cconst packs them. Fixed for
// good: it is the third word of the VST3 class id that projects save.
inline constexpr std::int64_t UNIQUE_ID = std::int64_t{'T'} << 24 | std::int64_t{'v'} << 16 | 'L' << 8 | 'n';

}  // namespace tova::plugin::vst3
