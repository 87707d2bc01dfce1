#include "platform/audio_library_messages.h"

#include <mutex>

#ifdef VOSTREL_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif
#ifdef VOSTREL_HAVE_JACK
#include <jack/jack.h>
#endif

namespace {

#ifdef VOSTREL_HAVE_ALSA
// ALSA's handler is variadic in C; a handler that ignores its arguments reads none.
void drop_alsa_message(const char*, int, const char*, int, const char*, ...) {}
#endif
#ifdef VOSTREL_HAVE_JACK
// PortAudio asks for a JACK server on every start; without one, JACK says so at length.
void drop_jack_message(const char*) {}
#endif

}  // namespace

void quiet_audio_library_messages() {
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef VOSTREL_HAVE_ALSA
        snd_lib_error_set_handler(&drop_alsa_message);
#endif
#ifdef VOSTREL_HAVE_JACK
        jack_set_error_function(&drop_jack_message);
        jack_set_info_function(&drop_jack_message);
#endif
    });
}
