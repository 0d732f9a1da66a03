// A check of the thread sanitizer's suppressions, run only in the thread sanitizer build: a
// callback that libpulse runs on its main loop thread writes a value that the main thread reads.
// Without a lock ("race") that is a data race of ours, and the sanitizer must report it even
// though libpulse's frames are on the callback's stack. With libpulse's own lock around both
// accesses ("locked") it is no race, and nothing may be reported: the suppressions must hide
// neither our races nor the order that libpulse's locks give.
//
// No sound server is needed.
#include <pulse/context.h>
#include <pulse/mainloop-api.h>
#include <pulse/thread-mainloop.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int gChanges = 0;  // written by the callback, read by main

// Run by the loop's thread once per iteration while enabled: counts, and stops after two.
void onDeferred(pa_mainloop_api* api, pa_defer_event* event, void*) {
  if (++gChanges >= 2) api->defer_enable(event, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "race") != 0 && std::strcmp(argv[1], "locked") != 0)) {
    std::fprintf(stderr, "usage: %s race|locked\n", argv[0]);
    return 2;
  }
  const bool locked = std::strcmp(argv[1], "locked") == 0;
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "tsan-check");
  pa_threaded_mainloop_lock(loop);
  pa_threaded_mainloop_start(loop);
  // A server that is not there: the connection fails, and libpulse's own objects go from thread
  // to thread as they do in the driver.
  pa_context_connect(context, "unix:/nonexistent/zqv-tsan-check", PA_CONTEXT_NOAUTOSPAWN, nullptr);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  pa_defer_event* event = api->defer_new(api, &onDeferred, nullptr);
  pa_threaded_mainloop_unlock(loop);
  // Until the callback has run at least twice, for at most five seconds.
  int changes = 0;
  for (int i = 0; i < 500 && changes < 2; ++i) {
    ::usleep(10000);
    if (locked) {
      pa_threaded_mainloop_lock(loop);
      changes = gChanges;
      pa_threaded_mainloop_unlock(loop);
    } else {
      changes = gChanges;  // the race: no lock
    }
  }
  std::printf("callbacks seen: %d\n", changes);
  pa_threaded_mainloop_lock(loop);
  api->defer_free(event);
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);
  pa_context_unref(context);
  pa_threaded_mainloop_free(loop);
  return 0;
}
