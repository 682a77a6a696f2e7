// One member's side of a JACK server, as a process of its own: a tone played
// into an engine's input 1 (its client's first input port) and a tap on its
// first output,
// read out as "<hz> <dbfs>" lines five times a second. libjack serves one
// server per process, so a test that listens on two servers runs one of these
// for each (jack_ear.h).
//
//   jack_ear SERVER HZ DBFS CLIENT_PREFIX

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/jack_tone/jack_tone.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: jack_ear SERVER HZ DBFS CLIENT_PREFIX\n");
    return 2;
  }
  // Gone with the test that started it.
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) return 0;
  const std::string server = argv[1];
  const double hz = std::atof(argv[2]);
  const double db = std::atof(argv[3]);
  const std::string prefix = argv[4];
  // A server busy with slow clients on a loaded machine may let an opening
  // time out: asked again, as a musician would start the program again.
  std::unique_ptr<tova::test::JackToneSource> voice;
  std::unique_ptr<tova::test::JackTap> ear;
  for (int attempt = 0; attempt < 30 && !(voice && voice->open() && ear && ear->open()); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!voice || !voice->open()) voice = std::make_unique<tova::test::JackToneSource>(server, hz, db, "ear-voice");
    if (!ear || !ear->open()) ear = std::make_unique<tova::test::JackTap>(server, "ear-tap");
  }
  if (!voice->open() || !ear->open()) {
    std::printf("no-client on %s (voice %s, tap %s)\n", server.c_str(), voice->open() ? "open" : "refused",
                ear->open() ? "open" : "refused");
    std::fflush(stdout);
    return 1;
  }
  for (;;) {
    const int inputs = voice->connect_to_first_input(prefix) ? 1 : 0;
    const bool tapped = ear->stay_connected(prefix);
    const tova::test::Tone t = tova::test::measure(ear->last(4800), ear->rate());
    std::printf("%.3f %.3f %d %d\n", t.hz, t.db, inputs, tapped ? 1 : 0);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
