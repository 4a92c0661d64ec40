// SPDX-License-Identifier: MIT
// Many callers on one port: 8 processes each run pinpeek 100 times (the
// manual's example, which waits its turn, fewer) as fast as they can while
// the rig toggles CTS at random instants and logs when. Each run must end 0
// or 1 with a state the line held during the run, or 255 with the
// open-failure line while another run held the port's lock; never 254,
// never a hang; the port's settings the same afterwards.
#ifndef PINPEEK_LAB_CONTENTION_H_
#define PINPEEK_LAB_CONTENTION_H_

#include <string>
#include <vector>

// The port under contention, as the rig drives it, and what each caller
// runs on it.
struct ContendedPort {
  const char* label;        // the port in verdicts and figures: "8250", "pl2303"
  std::string argument;     // pinpeek's argument for it: "2"
  std::string com;          // "COM2"
  // A shell script each caller runs instead of pinpeek (empty: pinpeek
  // itself): the manual's example of scripts that take turns, which ends
  // with pinpeek's status and writes nothing. Its runs must never meet
  // the port's lock (255).
  std::string turn_taking_script = {};
  int runs_per_caller = 100;
  int held;                 // the rig's own descriptor on it, whose settings are compared
  void (*set_cts)(bool asserted, void* context);  // sets the line the runs read
  void* context;
  // How long after the rig sets the line the driver may still report the
  // state before: a chip's status packet is on its way (0: at once).
  long report_lag_ms;
  // Where set, the rig lets the port go while the callers run, so that
  // every run's close can be the last (`release` closes `held`), and
  // opens it again after them for the settings (`reopen` gives the
  // descriptor).
  void (*release)(void* context) = nullptr;
  int (*reopen)(void* context) = nullptr;
  // The driver's drain delay at the port's speed, where a last close is in
  // play and the delay is far above a run's time: no run may take as long
  // (0: not checked).
  long drain_delay_ms = 0;
};

// The verdicts RunContention gives.
constexpr size_t ContentionVerdicts = 4;

// Runs the contention on `port`: every run's ending, no hang and no 254,
// no run ending 255 slower than the slowest reading (nor any as slow as
// the drain delay), and the port's settings kept, each a verdict; the collision rate, the slowest run and
// the share of runs over 250 ms as a figures note.
void RunContention(const ContendedPort& port);

#endif  // PINPEEK_LAB_CONTENTION_H_
