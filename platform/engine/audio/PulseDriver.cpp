// The sound server driver. One connection (a threaded main loop and its context) serves every
// stream of the process; each stream is its own server stream, so the server mixes several
// synthesizers speaking at once. Playback positions come from the server's timing information
// (how far the sink has read the stream, less the sink's own latency), carried forward with the
// clock between updates: they tell what has reached the sink, not what was written.
#include <dlfcn.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/AudioDrivers.h"
#include "internal/ThreadSafety.h"
#include "zqv/sound_server.h"

namespace zqv::audio {
namespace {

// How long opening a stream waits for the server to answer.
constexpr std::chrono::milliseconds kStreamTimeout{2000};
// Timing information older than this is refreshed when a position is asked for.
constexpr pa_usec_t kTimingRefreshUsec = 50 * PA_USEC_PER_MSEC;
// The latency asked of the server. It bounds how much audio is already in the sink when a
// stream is paused or flushed, so it is kept short.
constexpr pa_usec_t kTargetLatencyUsec = 40 * PA_USEC_PER_MSEC;

// libpulse is loaded when the sound server is first needed, not with the platform's library: a
// program that only renders files never loads it and the thirty libraries it brings, which are
// a few milliseconds of every start. Each of its functions that this file calls is a pointer
// here, named as the function, which the calls below find before libpulse's own declaration;
// pulseLibrary() sets them, once, before anything here talks to the server.
#define ZQV_PULSE_FUNCTIONS(X)        \
  X(pa_context_connect)               \
  X(pa_context_disconnect)            \
  X(pa_context_errno)                 \
  X(pa_context_get_server_info)       \
  X(pa_context_get_sink_info_list)    \
  X(pa_context_get_state)             \
  X(pa_context_new)                   \
  X(pa_context_set_state_callback)    \
  X(pa_context_unref)                 \
  X(pa_frame_size)                    \
  X(pa_gettimeofday)                  \
  X(pa_operation_cancel)              \
  X(pa_operation_get_state)           \
  X(pa_operation_unref)               \
  X(pa_sample_spec_valid)             \
  X(pa_stream_connect_playback)       \
  X(pa_stream_cork)                   \
  X(pa_stream_disconnect)             \
  X(pa_stream_get_buffer_attr)        \
  X(pa_stream_get_state)              \
  X(pa_stream_get_timing_info)        \
  X(pa_stream_new)                    \
  X(pa_stream_set_started_callback)   \
  X(pa_stream_set_state_callback)     \
  X(pa_stream_set_underflow_callback) \
  X(pa_stream_unref)                  \
  X(pa_stream_update_timing_info)     \
  X(pa_stream_write)                  \
  X(pa_strerror)                      \
  X(pa_threaded_mainloop_free)        \
  X(pa_threaded_mainloop_get_api)     \
  X(pa_threaded_mainloop_lock)        \
  X(pa_threaded_mainloop_new)         \
  X(pa_threaded_mainloop_set_name)    \
  X(pa_threaded_mainloop_signal)      \
  X(pa_threaded_mainloop_start)       \
  X(pa_threaded_mainloop_stop)        \
  X(pa_threaded_mainloop_unlock)      \
  X(pa_threaded_mainloop_wait)        \
  X(pa_timeval_add)                   \
  X(pa_timeval_age)                   \
  X(pa_timeval_cmp)                   \
  X(pa_usec_to_bytes)
#define ZQV_PULSE_POINTER(name) decltype(&::name) name = nullptr;
ZQV_PULSE_FUNCTIONS(ZQV_PULSE_POINTER)
#undef ZQV_PULSE_POINTER

// Loads libpulse and finds its functions the first time; whether they are there.
const Status& pulseLibrary() {
  static const Status loaded = []() -> Status {
    void* library = ::dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      return Status(
          StatusCode::kUnavailable,
          std::string("the sound server's client library cannot be loaded: ") + ::dlerror());
    }
#define ZQV_PULSE_FIND(name)                                                         \
  name = reinterpret_cast<decltype(name)>(::dlsym(library, #name));                  \
  if (name == nullptr) {                                                             \
    return Status(StatusCode::kUnavailable,                                          \
                  "the sound server's client library (libpulse.so.0) lacks " #name); \
  }
    ZQV_PULSE_FUNCTIONS(ZQV_PULSE_FIND)
#undef ZQV_PULSE_FIND
    return {};
  }();
  return loaded;
}

// Holds the main loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A timer on the main loop that wakes the waiters when it expires. Made and freed with the
// loop's lock held.
class Deadline {
 public:
  Deadline(pa_threaded_mainloop* loop, std::chrono::milliseconds timeout) : loop_(loop) {
    struct timeval when;
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    event_ = api->time_new(api, &when, &Deadline::expire, this);
  }
  ~Deadline() {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->time_free(event_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return expired_; }

 private:
  static void expire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* deadline = static_cast<Deadline*>(self);
    deadline->expired_ = true;
    pa_threaded_mainloop_signal(deadline->loop_, 0);
  }

  pa_threaded_mainloop* loop_;
  pa_time_event* event_ = nullptr;
  bool expired_ = false;
};

std::string serverError(pa_context* context, const char* what) {
  return std::string(what) + ": " + pa_strerror(pa_context_errno(context));
}

// A connection to the sound server with its own main loop thread.
class Connection {
 public:
  static StatusOr<std::shared_ptr<Connection>> open(std::chrono::milliseconds timeout) {
    std::shared_ptr<Connection> connection(new Connection);
    if (Status connected = connection->connect(timeout); !connected.ok()) return connected;
    return connection;
  }

  ~Connection() {
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  bool ready() {
    LoopLock lock(loop_);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

 private:
  Connection() = default;

  Status connect(std::chrono::milliseconds timeout) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
      return Status(StatusCode::kInternal, "cannot make a main loop for the sound server");
    }
    pa_threaded_mainloop_set_name(loop_, "zqv-audio");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "zqv speech");
    if (context_ == nullptr) {
      return Status(StatusCode::kInternal, "cannot make a sound server context");
    }
    pa_context_set_state_callback(context_, &Connection::stateChanged, this);
    // The server is never started on our behalf: a missing server is an answer in itself.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Status(StatusCode::kUnavailable,
                    serverError(context_, "cannot connect to the sound server"));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      return Status(StatusCode::kResourceExhausted,
                    "cannot start the sound server's main loop thread");
    }
    LoopLock lock(loop_);
    Deadline deadline(loop_, timeout);
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) {
        return Status(StatusCode::kUnavailable,
                      serverError(context_, "cannot connect to the sound server"));
      }
      if (deadline.expired()) {
        return Status(StatusCode::kUnavailable, "the sound server did not answer within " +
                                                    std::to_string(timeout.count()) + " ms");
      }
      pa_threaded_mainloop_wait(loop_);
    }
  }

  static void stateChanged(pa_context* context, void* self) {
    (void)context;
    pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

class PulseStream final : public AudioStream {
 public:
  // `sink` is the server's name of the sink to play on; empty: the server's default sink.
  PulseStream(std::shared_ptr<Connection> connection, const pa_sample_spec& sampleSpec,
              std::string sink)
      : connection_(std::move(connection)),
        loop_(connection_->loop()),
        sampleSpec_(sampleSpec),
        sink_(std::move(sink)) {}

  ~PulseStream() override {
    LoopLock lock(loop_);
    closeStream();
  }

  // Makes the server stream and waits until it is ready. Called with the loop's lock held.
  Status openServerStream() {
    pa_stream* stream = pa_stream_new(connection_->context(), "Speech", &sampleSpec_, nullptr);
    if (stream == nullptr) {
      return Status(StatusCode::kUnavailable,
                    serverError(connection_->context(), "cannot make a sound server stream"));
    }
    pa_stream_set_state_callback(stream, &PulseStream::stateChanged, this);
    pa_stream_set_underflow_callback(stream, &PulseStream::timingChanged, this);
    pa_stream_set_started_callback(stream, &PulseStream::timingChanged, this);

    const std::size_t frameBytes = pa_frame_size(&sampleSpec_);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatencyUsec, &sampleSpec_));
    // Playback starts as soon as one frame is there, and after the queue runs dry it waits for
    // new samples instead of playing silence in their place, so nothing written is skipped.
    attr.prebuf = static_cast<std::uint32_t>(frameBytes);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // The library's own interpolation is not used: it lets the clock run while the stream waits
    // for its first samples, and then holds it back to stay monotonic.
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
    if (paused_) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
    const char* device = sink_.empty() ? nullptr : sink_.c_str();
    if (pa_stream_connect_playback(stream, device, &attr, flags, nullptr, nullptr) < 0) {
      Status failed =
          Status(StatusCode::kUnavailable,
                 serverError(connection_->context(), "cannot start a sound server stream"));
      dropStream(stream);
      return failed;
    }
    Deadline deadline(loop_, kStreamTimeout);
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        Status failed =
            Status(StatusCode::kUnavailable,
                   serverError(connection_->context(), "the sound server refused the stream"));
        dropStream(stream);
        return failed;
      }
      if (deadline.expired()) {
        Status failed =
            Status(StatusCode::kUnavailable, "the sound server did not open the stream within " +
                                                 std::to_string(kStreamTimeout.count()) + " ms");
        dropStream(stream);
        return failed;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    stream_ = stream;
    frameBytes_ = frameBytes;
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
    maxQueuedFrames_ = granted != nullptr ? granted->maxlength / frameBytes : 0;
    streamFrames_ = 0;
    return {};
  }

  bool write(const std::int16_t* samples, std::size_t frames) override {
    LoopLock lock(loop_);
    if (!usable()) return false;
    if (frames == 0) return true;
    std::uint64_t queued = streamFrames_ - streamPlayedLocked();
    if (maxQueuedFrames_ != 0 && queued + frames > maxQueuedFrames_) {
      lastError_ = "more audio was queued than the sound server holds (" +
                   std::to_string(maxQueuedFrames_ / sampleSpec_.rate) + " s)";
      return false;
    }
    std::size_t bytes = frames * pa_frame_size(&sampleSpec_);
    // Samples written after the stream ran dry start playing now: until the server's timing
    // says otherwise, the position may not run ahead of the clock from here.
    if (streamPlayed_ >= streamFrames_) restartClock();
    if (pa_stream_write(stream_, samples, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      lastError_ = serverError(connection_->context(), "writing to the sound server failed");
      failed_ = true;
      return false;
    }
    streamFrames_ += frames;
    written_.store(base_ + streamFrames_, std::memory_order_relaxed);
    return true;
  }

  std::uint64_t framesWritten() const override { return written_.load(std::memory_order_relaxed); }

  std::uint64_t framesPlayed() override {
    LoopLock lock(loop_);
    return playedLocked();
  }

  void setPaused(bool paused) override {
    LoopLock lock(loop_);
    if (paused == paused_) return;
    // The position is taken before pausing and held there until playback goes on.
    streamPlayedLocked();
    paused_ = paused;
    if (!usable()) return;
    if (pa_operation* op = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
    if (!paused) restartClock();
  }

  void discardQueued() override {
    LoopLock lock(loop_);
    // The server's own flush would leave its stream clock running on over what was dropped, so
    // the stream is replaced by a new one whose clock starts where playback stopped.
    std::uint64_t played = playedLocked();
    closeStream();
    base_ = played;
    streamFrames_ = 0;
    written_.store(played, std::memory_order_relaxed);
    if (failed_) return;
    if (Status opened = openServerStream(); !opened.ok()) {
      lastError_ = opened.message();
      failed_ = true;
    }
  }

  std::string lastError() const override {
    LoopLock lock(loop_);
    return lastError_;
  }

  bool failed() override {
    LoopLock lock(loop_);
    return !usable();
  }

 private:
  // True when the stream can take samples; otherwise lastError_ says why. Loop lock held.
  bool usable() {
    if (!failed_ && stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
      return true;
    }
    if (!failed_) {
      pa_context* context = connection_->context();
      lastError_ = PA_CONTEXT_IS_GOOD(pa_context_get_state(context))
                       ? serverError(context, "the sound server stream failed")
                       : serverError(context, "the sound server went away");
      failed_ = true;
    }
    return false;
  }

  // Frames of the current server stream that have reached the sink. Loop lock held.
  std::uint64_t streamPlayedLocked() {
    if (stream_ == nullptr || paused_) return streamPlayed_;
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (timing == nullptr || timing->read_index_corrupt) return streamPlayed_;
    pa_usec_t age = pa_timeval_age(&timing->timestamp);
    if (age > kTimingRefreshUsec) refreshTiming();
    const auto read = static_cast<std::int64_t>(std::max<std::int64_t>(timing->read_index, 0) /
                                                static_cast<std::int64_t>(frameBytes_));
    std::int64_t heard = read - framesIn(timing->sink_usec) + framesIn(age);
    // While the stream runs dry the sink only plays out what it has already read.
    if (!timing->playing) heard = std::min(heard, read);
    if (restarted_ && pa_timeval_cmp(&timing->timestamp, &restartTime_) <= 0) {
      heard = std::min(heard, static_cast<std::int64_t>(restartFrames_) +
                                  framesIn(pa_timeval_age(&restartTime_)));
    } else {
      restarted_ = false;
    }
    heard = std::clamp<std::int64_t>(heard, 0, static_cast<std::int64_t>(streamFrames_));
    // The position never goes back.
    streamPlayed_ = std::max(streamPlayed_, static_cast<std::uint64_t>(heard));
    return streamPlayed_;
  }

  std::int64_t framesIn(pa_usec_t usec) const {
    return static_cast<std::int64_t>(usec / PA_USEC_PER_SEC * sampleSpec_.rate +
                                     usec % PA_USEC_PER_SEC * sampleSpec_.rate / PA_USEC_PER_SEC);
  }

  // Playback goes on from the present position now; older timing information may not carry the
  // position further than the clock has run since. Loop lock held.
  void restartClock() {
    restarted_ = true;
    restartFrames_ = streamPlayed_;
    pa_gettimeofday(&restartTime_);
    refreshTiming(true);
  }

  // Asks the server for new timing information, unless a request is still on its way.
  void refreshTiming(bool evenIfPending = false) {
    if (update_ != nullptr) {
      if (!evenIfPending && pa_operation_get_state(update_) == PA_OPERATION_RUNNING) return;
      pa_operation_unref(update_);
      update_ = nullptr;
    }
    update_ = pa_stream_update_timing_info(stream_, nullptr, nullptr);
  }

  std::uint64_t playedLocked() { return base_ + streamPlayedLocked(); }

  // Disconnects and releases the current server stream. Loop lock held.
  void closeStream() {
    if (update_ != nullptr) {
      pa_operation_cancel(update_);
      pa_operation_unref(update_);
      update_ = nullptr;
    }
    if (stream_ == nullptr) return;
    dropStream(stream_);
    stream_ = nullptr;
    streamPlayed_ = 0;
    restarted_ = false;
  }

  static void dropStream(pa_stream* stream) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    pa_stream_set_started_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }

  static void stateChanged(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseStream*>(self)->loop_, 0);
  }

  // When playback stops for want of samples or starts again, the interpolated clock is
  // corrected at once instead of at the next periodic update.
  static void timingChanged(pa_stream* stream, void*) {
    if (pa_operation* op = pa_stream_update_timing_info(stream, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }

  std::shared_ptr<Connection> connection_;
  pa_threaded_mainloop* loop_;
  const pa_sample_spec sampleSpec_;
  const std::string sink_;
  // Everything below is guarded by the loop's lock, except written_, which is also read
  // without it.
  pa_stream* stream_ = nullptr;
  bool paused_ = false;
  bool failed_ = false;
  std::string lastError_;
  std::uint64_t base_ = 0;          // frames played by the streams that were replaced
  std::uint64_t streamFrames_ = 0;  // frames written to the current server stream
  std::uint64_t streamPlayed_ = 0;  // frames of the current server stream heard so far
  std::uint64_t maxQueuedFrames_ = 0;
  std::size_t frameBytes_ = 2;
  pa_operation* update_ = nullptr;  // the last request for timing information
  bool restarted_ = false;
  std::uint64_t restartFrames_ = 0;
  struct timeval restartTime_ {};
  std::atomic<std::uint64_t> written_{0};
};

// The process's one connection to the sound server, made again when the last one was lost.
class SharedConnection {
 public:
  StatusOr<std::shared_ptr<Connection>> get(std::chrono::milliseconds timeout) {
    if (const Status& loaded = pulseLibrary(); !loaded.ok()) return loaded;
    MutexLock lock(mutex_);
    if (connection_ != nullptr && connection_->ready()) return connection_;
    StatusOr<std::shared_ptr<Connection>> opened = Connection::open(timeout);
    connection_ = opened.ok() ? *opened : nullptr;
    return opened;
  }

 private:
  Mutex mutex_;
  std::shared_ptr<Connection> connection_ ZQV_GUARDED_BY(mutex_);
};

SharedConnection& theConnection() {
  static auto* connection = new SharedConnection;
  return *connection;
}

// Plays on one sink of the sound server, or on its default sink.
class PulseDriver final : public AudioDriver {
 public:
  explicit PulseDriver(std::string sink) : sink_(std::move(sink)) {}

  const char* name() const override { return "pulse"; }

  StatusOr<std::unique_ptr<AudioStream>> openStream(const AudioFormat& format) override {
    if (const Status& loaded = pulseLibrary(); !loaded.ok()) return loaded;
    pa_sample_spec sampleSpec;
    sampleSpec.format = PA_SAMPLE_S16LE;
    sampleSpec.rate = format.sampleRate > 0 ? static_cast<std::uint32_t>(format.sampleRate) : 0;
    sampleSpec.channels =
        format.channels > 0 && format.channels <= static_cast<int>(PA_CHANNELS_MAX)
            ? static_cast<std::uint8_t>(format.channels)
            : 0;
    if (!pa_sample_spec_valid(&sampleSpec)) {
      return Status(StatusCode::kInvalidArgument,
                    "the sound server cannot play this sample format");
    }
    StatusOr<std::shared_ptr<Connection>> connection = theConnection().get(kStreamTimeout);
    if (!connection.ok()) return connection.status();
    auto stream = std::make_unique<PulseStream>(*connection, sampleSpec, sink_);
    Status opened;
    {
      LoopLock lock((*connection)->loop());
      opened = stream->openServerStream();
    }
    if (!opened.ok()) return opened;
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

 private:
  const std::string sink_;
};

// What one request for the sink list gathers. The callbacks run on the main loop's thread.
struct SinkQuery {
  pa_threaded_mainloop* loop = nullptr;
  std::vector<SoundServerSink> sinks;
  std::string defaultSink;
  bool sinksDone = false;
  bool serverDone = false;
  bool failed = false;

  static void onSink(pa_context*, const pa_sink_info* info, int last, void* self) {
    auto* query = static_cast<SinkQuery*>(self);
    if (last != 0) {
      query->failed = query->failed || last < 0;
      query->sinksDone = true;
      pa_threaded_mainloop_signal(query->loop, 0);
      return;
    }
    if (info != nullptr && info->name != nullptr) {
      query->sinks.push_back(
          {info->name, info->description != nullptr ? info->description : "", false});
    }
  }

  static void onServer(pa_context*, const pa_server_info* info, void* self) {
    auto* query = static_cast<SinkQuery*>(self);
    if (info != nullptr && info->default_sink_name != nullptr) {
      query->defaultSink = info->default_sink_name;
    }
    query->serverDone = true;
    pa_threaded_mainloop_signal(query->loop, 0);
  }
};

}  // namespace

AudioDriver& pulseAudioDriver() {
  static auto* driver = new PulseDriver("");
  return *driver;
}

AudioDriver& pulseSinkDriver(const std::string& sink) {
  // One driver a sink for the life of the process, as the table's drivers are.
  static Mutex mutex;
  static auto* drivers = new std::map<std::string, std::unique_ptr<PulseDriver>>;
  MutexLock lock(mutex);
  auto& driver = (*drivers)[sink];
  if (driver == nullptr) driver = std::make_unique<PulseDriver>(sink);
  return *driver;
}

Status pulseServerAnswers(std::chrono::milliseconds timeout) {
  return theConnection().get(timeout).status();
}

StatusOr<std::vector<SoundServerSink>> pulseSinks(std::chrono::milliseconds timeout) {
  StatusOr<std::shared_ptr<Connection>> connection = theConnection().get(timeout);
  if (!connection.ok()) return connection.status();
  pa_threaded_mainloop* loop = (*connection)->loop();
  pa_context* context = (*connection)->context();
  SinkQuery query;
  query.loop = loop;
  LoopLock lock(loop);
  pa_operation* sinks = pa_context_get_sink_info_list(context, &SinkQuery::onSink, &query);
  pa_operation* server = pa_context_get_server_info(context, &SinkQuery::onServer, &query);
  Status answer;
  if (sinks == nullptr || server == nullptr) {
    answer = Status(StatusCode::kUnavailable,
                    serverError(context, "cannot ask the sound server for its sinks"));
  } else {
    Deadline deadline(loop, timeout);
    while (!(query.sinksDone && query.serverDone) && answer.ok()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        answer =
            Status(StatusCode::kUnavailable, serverError(context, "the sound server went away"));
      } else if (deadline.expired()) {
        answer =
            Status(StatusCode::kUnavailable, "the sound server did not list its sinks within " +
                                                 std::to_string(timeout.count()) + " ms");
      } else {
        pa_threaded_mainloop_wait(loop);
      }
    }
    if (answer.ok() && query.failed) {
      answer = Status(StatusCode::kUnavailable,
                      serverError(context, "the sound server did not list its sinks"));
    }
  }
  // Cancelled operations call back no more, so the query may end with this scope.
  for (pa_operation* operation : {sinks, server}) {
    if (operation == nullptr) continue;
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  if (!answer.ok()) return answer;
  for (SoundServerSink& sink : query.sinks) sink.isDefault = sink.name == query.defaultSink;
  return std::move(query.sinks);
}

std::string soundServerProblem(int timeoutMs) {
  Status answered = pulseServerAnswers(std::chrono::milliseconds(std::max(timeoutMs, 0)));
  return answered.ok() ? std::string() : answered.message();
}

}  // namespace zqv::audio
