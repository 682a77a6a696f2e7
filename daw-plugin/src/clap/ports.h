#pragma once
// The plug-in's three audio layouts and how a host's request by channel counts
// picks one. Both CLAP extensions that change the layout (audio-ports-config and
// configurable audio ports) come down to these.
#include <array>
#include <cstdint>
#include <optional>

#include "daw-plugin/src/clap/clap_ext.h"

namespace tova::plugin::clap {

// One layout: a main input and a main output, nothing else. Its position in
// LAYOUTS is its audio-ports-config id.
struct PortLayout {
  std::uint32_t id;
  std::uint32_t inputs;   // channels of the main input
  std::uint32_t outputs;  // channels of the main output
  const char* name;       // shown by hosts that list the configurations
};

inline constexpr std::array<PortLayout, 3> LAYOUTS{{
    {0, 2, 2, "Stereo"},
    {1, 1, 2, "Mono in, stereo out"},
    {2, 1, 1, "Mono"},
}};

// The layout a freshly created instance has.
inline constexpr std::uint32_t DEFAULT_LAYOUT = 0;

// The layout with `id`, or null. [any-thread]
const PortLayout* layout_by_id(std::uint32_t id) noexcept;

// [any-thread] The layout that configurable audio ports' requests ask for, or none
// when they cannot be met. Requests are read in order; any request for a port
// other than 0 refuses the whole list; for each direction the last request counts;
// a direction nobody asked about takes what the other one needs (an empty or null
// list is layout 0). Port type and details are not looked at: the channel count
// decides.
//
//   input  output  layout
//   -      -       0
//   2      -       0        1      -       1
//   -      2       0        -      1       2
//   2      2       0        1      2       1        1      1       2
//   anything else: none
std::optional<std::uint32_t> layout_for_requests(const clap_audio_port_configuration_request_t* requests,
                                                 std::uint32_t count) noexcept;

// [any-thread] Fills a CLAP audio-ports-config record for `layout`.
void describe_layout(const PortLayout& layout, clap_audio_ports_config_t& out) noexcept;

}  // namespace tova::plugin::clap
