#pragma once

// The sound libraries under PortAudio write to stderr whatever they meet while the devices
// are listed: every configured ALSA device that this machine lacks (a52, iec958, dmix on a
// missing card, …), every underrun ALSA recovers from by itself, and JACK's lines about a
// server that is not running. A user sees pages of it on each start and each device test,
// and none of it is what Vostrel tells them. Called before PortAudio is set up; from then
// on both libraries keep such messages to themselves. Safe to call any number of times,
// from any thread.
void quiet_audio_library_messages();
