// The VST3 face: DPF's VST3 code around a Tovalune. DPF 1.6 makes every
// VST3 bus fixed, so this face is stereo in, stereo out; it has no tail, so hosts
// may stop calling it in silence (the CLAP face asks them not to while linked).
//
// DPF creates one dummy instance when the host loads the module (ModuleEntry) to
// read the plug-in's description: the constructor therefore opens nothing.
#include <DistrhoPlugin.hpp>

#include <cstring>
#include <span>

#include "daw-plugin/src/core/tovalune.h"
#include "daw-plugin/src/editor/registry.h"
#include "daw-plugin/src/host_call.h"
#include "daw-plugin/src/vst3/identity.h"

START_NAMESPACE_DISTRHO

namespace {

constexpr uint32_t STATE_EDITOR = 0;

class TovaluneVst3 final : public Plugin {
 public:
  // The editor finds the state through this plug-in's address, which DPF's view
  // hands it as the instance pointer.
  TovaluneVst3()
      : Plugin(/*parameters=*/0, /*programs=*/0, /*states=*/1),
        editor_registration_(static_cast<const Plugin*>(this), {tovalune_.state(), tovalune_.params()}) {}

 protected:
  const char* getLabel() const override { return tova::plugin::vst3::LABEL; }
  const char* getDescription() const override { return tova::plugin::vst3::DESCRIPTION; }
  const char* getMaker() const override { return tova::plugin::vst3::MAKER; }
  const char* getHomePage() const override { return tova::plugin::vst3::HOME_PAGE; }
  const char* getLicense() const override { return tova::plugin::vst3::LICENSE; }
  uint32_t getVersion() const override { return d_version(0, 1, 0); }
  // Also the third word of the VST3 class id {"DPF ", "clas", id, 0}: projects
  // find the plug-in by it, so it never changes.
  int64_t getUniqueId() const override { return tova::plugin::vst3::UNIQUE_ID; }

  void initState(uint32_t index, State& state) override {
    if (index != STATE_EDITOR) return;
    state.key = tova::plugin::TovaluneParams::EDITOR_STATE_KEY.data();
    state.label = "Editor";
    state.defaultValue = tova::plugin::editor_state_json(tova::plugin::DEFAULT_EDITOR_SIZE).c_str();
    state.hints = kStateIsOnlyForDSP;
  }

  String getState(const char* key) const override {
    return tova::plugin::host_call("Tova Lune: saving the state failed", String(), [&] {
      const auto fields = tovalune_.params()->serialize_fields();
      const auto it = fields.find(key != nullptr ? key : "");
      return it == fields.end() ? String() : String(it->second.c_str());
    });
  }

  void setState(const char* key, const char* value) override {
    tova::plugin::host_call("Tova Lune: loading the state failed", [&] {
      if (key == nullptr || value == nullptr) return;
      tovalune_.params()->deserialize_fields({{key, value}});
    });
  }

  void activate() override {
    tova::plugin::host_call("Tova Lune: activate failed", [&] {
      tovalune_.initialize(2, getSampleRate(), getBufferSize());
    });
  }

  void deactivate() override {
    tova::plugin::host_call("Tova Lune: deactivate failed", [&] { tovalune_.deactivate(); });
  }

  void run(const float** inputs, float** outputs, uint32_t frames) noexcept override {
    // The core works in place on the outputs; DPF may hand the same buffers in
    // and out.
    for (uint32_t c = 0; c < DISTRHO_PLUGIN_NUM_OUTPUTS; ++c) {
      if (inputs[c] != outputs[c]) std::memmove(outputs[c], inputs[c], sizeof(float) * frames);
    }
    (void)tovalune_.process(std::span<float* const>(outputs, DISTRHO_PLUGIN_NUM_OUTPUTS), frames);
  }

 private:
  tova::plugin::Tovalune tovalune_;
  tova::plugin::editor::EditorRegistration editor_registration_;

  DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TovaluneVst3)
};

}  // namespace

Plugin* createPlugin() {
  return tova::plugin::host_call("Tova Lune: creating the plug-in failed", static_cast<Plugin*>(nullptr),
                                 [] { return new TovaluneVst3(); });
}

END_NAMESPACE_DISTRHO
