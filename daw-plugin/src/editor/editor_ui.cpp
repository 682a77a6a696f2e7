// The plug-in's editor window for both faces: DPF's UI (a DGL window with an
// OpenGL 2 context, embedded in the host's X11 window) drawing the editor's
// lines with ImGui. DPF's VST3 view opens it; the CLAP face opens it through
// DPF's UIExporter. There are no controls: no input reaches ImGui.
//
// Threads: DPF constructs, draws, idles and destroys the editor on the host's
// GUI (main) thread, with the window's GL context current around construction,
// drawing and destruction.
#include <DistrhoUI.hpp>

#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>

#include <algorithm>
#include <memory>

#include "daw-plugin/src/editor/draw.h"
#include "daw-plugin/src/editor/fonts.h"
#include "daw-plugin/src/editor/lines.h"
#include "daw-plugin/src/editor/registry.h"
#include "daw-plugin/src/editor/size.h"
#include "daw-plugin/src/host_call.h"

START_NAMESPACE_DISTRHO

namespace {

namespace ed = tova::plugin::editor;

// What a frame shows: the shared EditorState, read once per frame, in a window
// of this size.
struct Shown {
  std::uint8_t status = 0;
  std::uint32_t block_frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Shown&) const = default;
};

// The state of the instance the window was opened for. An instance that was
// never registered (not expected) gets a window over a state of its own, which
// shows "not open".
ed::EditorShared shared_for(const void* instance) {
  if (auto shared = ed::find_editor_shared(instance)) return *shared;
  return {std::make_shared<tova::plugin::EditorState>(), std::make_shared<tova::plugin::TovaluneParams>()};
}

// Makes the editor's ImGui context current for a scope and restores whichever
// was current before: two editors may be open in one process.
class ContextScope {
 public:
  explicit ContextScope(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
    ImGui::SetCurrentContext(context);
  }
  ~ContextScope() { ImGui::SetCurrentContext(previous_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  ImGuiContext* previous_;
};

class TovaluneEditor final : public UI {
 public:
  TovaluneEditor()
      : UI(DISTRHO_UI_DEFAULT_WIDTH, DISTRHO_UI_DEFAULT_HEIGHT), shared_(shared_for(getPluginInstancePointer())) {
    setGeometryConstraints(ed::MIN_SIZE.width, ed::MIN_SIZE.height, false, false);
    const auto size = ed::opening_size(*shared_.params);
    if (size.width != getWidth() || size.height != getHeight()) setSize(size.width, size.height);
    shared_.params->editor_state.set_open(true);

    // DPF holds the window's GL context current while the UI is constructed.
    context_ = ImGui::CreateContext();
    const ContextScope scope(context_);
    ImGuiIO& io = ImGui::GetIO();
    ed::prepare_context(io);
    fonts_ = ed::build_editor_fonts(*io.Fonts, ed::debian_cjk_fonts());
    ImGui_ImplOpenGL2_Init();
  }

  ~TovaluneEditor() override {
    // DPF enters the GL context before deleting the UI: the font texture goes
    // with it.
    {
      const ContextScope scope(context_);
      ImGui_ImplOpenGL2_Shutdown();
    }
    ImGui::DestroyContext(context_);
    shared_.params->editor_state.set_open(false);
  }

 protected:
  void parameterChanged(uint32_t, float) override {}
  // The size is the editor's own; a state the host loads while the window is open
  // takes effect at the next opening.
  void stateChanged(const char*, const char*) override {}

  void onDisplay() override {
    tova::plugin::host_call("Tova Lune: drawing the editor failed", [&] {
      const ContextScope scope(context_);
      const Shown shown = now_shown();
      const auto lines = ed::editor_lines(shown.status, shown.block_frames, shown.sample_rate);
      ImGuiIO& io = ImGui::GetIO();
      io.DisplaySize = {static_cast<float>(shown.width), static_cast<float>(shown.height)};
      ImGui_ImplOpenGL2_NewFrame();
      ImGui::NewFrame();
      ed::draw_lines(lines, fonts_);
      ImGui::Render();
      ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
      // The first frame at a new size may go into the GL surface's old size
      // (Mesa's software drivers learn a window's size at the buffer swap): one
      // more frame at the new size makes it whole.
      const bool resized = !drawn_ || drawn_->width != shown.width || drawn_->height != shown.height;
      frames_to_settle_ = resized ? 1 : std::max(frames_to_settle_ - 1, 0);
      drawn_ = shown;
    });
  }

  // DGL draws only when the window is exposed or a repaint is asked for: each
  // idle tick compares the state and the size with what was drawn, so the
  // window follows the link within a tick with nothing exposing it from
  // outside. (A window sized while it opens may see its first expose before
  // the new size.)
  void uiIdle() override {
    if (!drawn_ || frames_to_settle_ > 0 || now_shown() != *drawn_) repaint();
  }

  // A resize by the host or the user is the size the project saves.
  void onResize(const ResizeEvent& ev) override {
    UI::onResize(ev);
    shared_.params->editor_state.set_size(ed::clamp_size({ev.size.getWidth(), ev.size.getHeight()}));
  }

 private:
  Shown now_shown() const {
    const auto& state = *shared_.state;
    return {state.status.load(std::memory_order_acquire), state.block_frames.load(std::memory_order_relaxed),
            state.sample_rate.load(std::memory_order_relaxed), getWidth(), getHeight()};
  }

  ed::EditorShared shared_;
  ImGuiContext* context_ = nullptr;
  ed::EditorFonts fonts_;
  std::optional<Shown> drawn_;
  int frames_to_settle_ = 0;

  DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TovaluneEditor)
};

}  // namespace

UI* createUI() {
  return tova::plugin::host_call("Tova Lune: opening the editor failed", static_cast<UI*>(nullptr),
                                 [] { return new TovaluneEditor(); });
}

END_NAMESPACE_DISTRHO
