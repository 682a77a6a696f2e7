#pragma once
// The CLAP face's entry: the exported clap_entry, its one plug-in factory and the
// plug-in's descriptor.
#include <type_traits>

#include <clap/entry.h>
#include <clap/plugin-factory.h>

#include "daw-plugin/src/core/tovalune.h"

namespace tova::plugin::clap {

// The plug-in's identity, as hosts list it and projects find it again.
inline constexpr char PLUGIN_ID[] = "com.brenwick.tovalune.daw-plugin";

// [any-thread] The descriptor (built at load time; constant afterwards).
const clap_plugin_descriptor_t& descriptor() noexcept;

// A plug-in factory whose instances get `seams`. The exported entry's factory
// uses the defaults (the current user's link); tests make their own with a
// temporary link.
class PluginFactory {
 public:
  explicit PluginFactory(TovaluneSeams seams = {}) noexcept;
  PluginFactory(const PluginFactory&) = delete;
  PluginFactory& operator=(const PluginFactory&) = delete;

  // The record a host calls through; valid as long as this object.
  const clap_plugin_factory_t* record() const noexcept { return &head_.record; }
  const TovaluneSeams& seams() const noexcept { return seams_; }

  // The factory behind a record that record() gave out.
  static const PluginFactory& of(const clap_plugin_factory_t* record) noexcept;

 private:
  // Standard layout with the CLAP record first, so the record's address is the
  // head's and leads back here.
  struct Head {
    clap_plugin_factory_t record;
    const PluginFactory* self;
  };
  static_assert(std::is_standard_layout_v<Head>);

  Head head_;
  TovaluneSeams seams_;
};

}  // namespace tova::plugin::clap
