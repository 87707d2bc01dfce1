#pragma once

// Shared pieces of the call measurements: the process set-up (temporary HOME, offscreen
// Qt, the test audio daemon's private sinks), real windows in a call on loopback, and
// the figures printed as plain "name value unit" lines.

#include "app/vostrel.h"
#include "tests/support/device_window_support.h"
#include "tests/support/synthetic_camera.h"
#include "tests/support/test_support.h"

#include <QByteArray>
#include <QString>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace call_bench {

// Before the QApplication: a temporary HOME (settings, .asoundrc), the offscreen
// platform unless another was chosen, and standard output kept for the figures (see
// keep_stdout_for_figures). Returns the HOME path; it is removed at exit.
QString prepare_process();

// The program's console lines go to standard output; from here on they go to standard
// error instead, and standard output carries only what print() writes.
void keep_stdout_for_figures();

// After the QApplication: the names the settings store is kept under, the queued types.
void prepare_application();

// A shown window listening on a free port, past its start-up device detection; nullptr
// (with a line on stderr) when it did not get there.
std::unique_ptr<Vostrel> open_window(const testing_support::ConsoleLog& log, bool auto_answer);

// Chooses the devices of a window's next call (entries not in the catalogue are added).
using testing_support::use_devices;

// `from` calls `to` on loopback (at `port` instead of `to`'s own when given, such as a
// relay's); true once both are in the call with their media running.
bool call(Vostrel& from, Vostrel& to, int port = 0);

// The sender and the playback of `w`'s current call both run; false without a call.
bool media_running(const Vostrel& w);

void hang_up(Vostrel& w);

// Turns the window's noise suppression and automatic gain off (echo cancellation stays
// on): the measurements play steady tones into the microphone, and a steady tone is
// exactly what noise suppression removes and automatic gain levels.
void keep_steady_tones(Vostrel& w);

// Keeps the event loop running for `ms` milliseconds.
void run_for(int ms);

double percentile(std::vector<double> values, double p);
// "name_median", "name_p90", … lines for the given percentiles (100 prints as "_max").
void print_percentiles(const char* name, const std::vector<double>& values, std::initializer_list<int> percentiles,
                       const char* unit);
// One figure: "name value unit".
void print(const char* name, double value, const char* unit);

// CPU seconds (user + system) this process has used so far. Memory: process_stats.h.
double cpu_seconds();
// A camera switch's value, WIDTHxHEIGHT@FPS (640x480@30, say), into `options`; false (and a
// line on standard error) for anything else.
bool parse_camera(const char* text, SyntheticCameraOptions& options);
// CPU seconds (user and system) of each of this process's threads by name, threads of one
// name summed (Qt names its threads after their class, cut to 15 characters). Threads that
// ended meanwhile are not in it.
std::map<std::string, double> thread_cpu_seconds();

// The "mouth" of the latency measurements: a WAV file (16-bit mono, 16 kHz) of `seconds`
// with a quiet 440 Hz tone throughout (so that continuity can be heard) and a loud 30 ms
// burst of 1 kHz every `burst_every_ms`, the first after one quiet period.
struct BurstTrack {
    double tone_level = 0.15;
    int burst_every_ms = 1000;
    double burst_level = 0.7;
};
QByteArray tone_with_bursts(double seconds, const BurstTrack& track);

// Sample indices (16 kHz) from `from` on where a burst begins: a sample at least `level`
// loud after at least `quiet_ms` without one. The recording counts as quiet before `from`.
std::vector<size_t> onsets(const std::vector<float>& samples, float level, int quiet_ms, size_t from = 0);

}  // namespace call_bench
