#pragma once
// A minimal CLAP host for tests: the host record a plug-in is created with, the
// streams its state travels through (with transfers cut short on purpose), and
// one block of processing over plain channel vectors.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <clap/ext/state.h>
#include <clap/host.h>
#include <clap/plugin.h>
#include <clap/process.h>

namespace tova::plugin::testing {

// A host that offers no extensions and ignores the plug-in's requests.
inline const clap_host_t* mini_host() {
  static const clap_host_t host{
      {1, 2, 2},
      nullptr,
      "Tova Lune test host",
      "Tova Lune",
      "",
      "0.1.0",
      [](const clap_host_t*, const char*) -> const void* { return nullptr; },
      [](const clap_host_t*) {},
      [](const clap_host_t*) {},
      [](const clap_host_t*) {},
  };
  return &host;
}

// An output stream collecting what the plug-in writes, taking at most `step`
// bytes per call; `fail_after` calls later (when set) it reports an error, and
// with `stall` it accepts nothing.
struct TestOStream {
  std::string bytes;
  std::size_t step = SIZE_MAX;
  int fail_after = -1;
  bool stall = false;
  clap_ostream_t stream{this, [](const clap_ostream_t* s, const void* buffer, std::uint64_t size) -> std::int64_t {
                          auto& self = *static_cast<TestOStream*>(s->ctx);
                          if (self.fail_after == 0) return -1;
                          if (self.fail_after > 0) --self.fail_after;
                          if (self.stall) return 0;
                          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, self.step));
                          self.bytes.append(static_cast<const char*>(buffer), n);
                          return static_cast<std::int64_t>(n);
                        }};
};

// An input stream over `bytes`, giving at most `step` bytes per call; after
// `fail_after` calls (when set) it reports an error.
struct TestIStream {
  std::string bytes;
  std::size_t step = SIZE_MAX;
  int fail_after = -1;
  std::size_t at = 0;
  clap_istream_t stream{this, [](const clap_istream_t* s, void* buffer, std::uint64_t size) -> std::int64_t {
                          auto& self = *static_cast<TestIStream*>(s->ctx);
                          if (self.fail_after == 0) return -1;
                          if (self.fail_after > 0) --self.fail_after;
                          const auto n = std::min<std::size_t>(
                              {static_cast<std::size_t>(size), self.step, self.bytes.size() - self.at});
                          std::memcpy(buffer, self.bytes.data() + self.at, n);
                          self.at += n;
                          return static_cast<std::int64_t>(n);
                        }};

  explicit TestIStream(std::string b, std::size_t s = SIZE_MAX) : bytes(std::move(b)), step(s) {}
};

// Planar channels of one port and the CLAP buffer over them.
struct TestPort {
  std::vector<std::vector<float>> channels;
  std::vector<float*> pointers;
  clap_audio_buffer_t buffer{};

  TestPort(std::uint32_t count, std::uint32_t frames, float fill = 0.0f)
      : channels(count, std::vector<float>(frames, fill)) {
    for (auto& c : channels) pointers.push_back(c.data());
    buffer.data32 = pointers.data();
    buffer.channel_count = count;
  }
  TestPort(const TestPort&) = delete;
  TestPort& operator=(const TestPort&) = delete;
};

// One block: `in` (may be null: no input port) into `out` (may be null).
inline clap_process_status process_block(const clap_plugin_t* plugin, TestPort* in, TestPort* out,
                                         std::uint32_t frames) {
  clap_process_t process{};
  process.steady_time = -1;
  process.frames_count = frames;
  process.audio_inputs = in != nullptr ? &in->buffer : nullptr;
  process.audio_inputs_count = in != nullptr ? 1 : 0;
  process.audio_outputs = out != nullptr ? &out->buffer : nullptr;
  process.audio_outputs_count = out != nullptr ? 1 : 0;
  return plugin->process(plugin, &process);
}

template <class T>
const T* extension(const clap_plugin_t* plugin, const char* id) {
  return static_cast<const T*>(plugin->get_extension(plugin, id));
}

}  // namespace tova::plugin::testing
