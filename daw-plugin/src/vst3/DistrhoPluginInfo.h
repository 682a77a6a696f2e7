#pragma once
// What DPF builds the VST3 face from (DPF reads this file by its name). DPF 1.6's
// VST3 buses are fixed, so this face has only the stereo layout; the CLAP face
// has all three.

#define DISTRHO_PLUGIN_BRAND "Tova Lune"
#define DISTRHO_PLUGIN_NAME "Tova Lune"
#define DISTRHO_PLUGIN_URI "urn:tovalune:daw-plugin"

// The editor: DPF's UI on OpenGL (DGL), reaching the instance's state through the
// plug-in's address; 340 × 150 until a project says otherwise, resizable.
#define DISTRHO_PLUGIN_HAS_UI 1
#define DISTRHO_PLUGIN_WANT_DIRECT_ACCESS 1
#define DISTRHO_UI_DEFAULT_WIDTH 340
#define DISTRHO_UI_DEFAULT_HEIGHT 150
#define DISTRHO_UI_USER_RESIZABLE 1
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_IS_SYNTH 0
#define DISTRHO_PLUGIN_NUM_INPUTS 2
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_WANT_LATENCY 0
#define DISTRHO_PLUGIN_WANT_PROGRAMS 0
#define DISTRHO_PLUGIN_WANT_MIDI_INPUT 0
#define DISTRHO_PLUGIN_WANT_MIDI_OUTPUT 0
// The editor size travels with the project as the state "editor-state"; the full
// state lets the host read its current value at any time.
#define DISTRHO_PLUGIN_WANT_STATE 1
#define DISTRHO_PLUGIN_WANT_FULL_STATE 1
#define DISTRHO_PLUGIN_WANT_TIMEPOS 0

#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Tools|Stereo"
