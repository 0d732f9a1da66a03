// The sound output library that espeak-ng is linked with, as the engine worker has it: one that
// plays nothing. espeak-ng needs that library by its name, libpcaudio.so.0, whose real one
// brings the sound server's client, ALSA, X11, D-Bus, libsndfile and its codecs with it (some
// thirty libraries). The worker only takes espeak-ng's samples from its callback and never lets
// it play, so it is linked with this one, found beside it by its RUNPATH and loaded before
// espeak-ng asks for the real one: the worker then maps seven libraries, not thirty-seven, which
// makes the child it forks for every piece cheaper to make and to end, and espeak-ng's set-up
// no longer opens a playback stream to see whether the sound server works.
//
// espeak-ng calls these only to play (AUDIO_OUTPUT_PLAYBACK), which the worker never asks for;
// asked anyway, there is no device and every call fails.
#include <cstddef>
#include <cstdint>

#define ZQV_NO_SOUND_API extern "C" __attribute__((visibility("default")))

struct audio_object;

ZQV_NO_SOUND_API audio_object* create_audio_device_object(const char*, const char*, const char*) {
  return nullptr;
}
ZQV_NO_SOUND_API int audio_object_open(audio_object*, int, std::uint32_t, std::uint8_t) {
  return -1;
}
ZQV_NO_SOUND_API void audio_object_close(audio_object*) {}
ZQV_NO_SOUND_API void audio_object_destroy(audio_object*) {}
ZQV_NO_SOUND_API int audio_object_write(audio_object*, const void*, std::size_t) { return -1; }
ZQV_NO_SOUND_API int audio_object_drain(audio_object*) { return -1; }
ZQV_NO_SOUND_API int audio_object_flush(audio_object*) { return -1; }
ZQV_NO_SOUND_API const char* audio_object_strerror(audio_object*, int) {
  return "the speech engine worker plays no sound";
}

// Called by the worker as it starts: the worker cannot start with the real library in place of
// this one.
ZQV_NO_SOUND_API int zqv_worker_plays_no_sound() { return 1; }
