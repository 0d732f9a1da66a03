// A render made of several utterances (see Utterances.h) into the one file asked for. Each
// utterance is rendered as WAV into a pipe of its own, which a thread reads: the samples of the
// utterance being joined go on into the file, which the platform writes as it writes a single
// render; those of an utterance rendered ahead of it wait until it is its turn, the first
// quarter mebibyte in memory and the rest in a temporary file without a name. Nothing is left
// on disk but the file, and that only once finish() succeeded.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Output.h"
#include "zqv/audio_files.h"
#include "zqv/status.h"
#include "zqv/thread_safety.h"

namespace zqvsay {

class JoinedRender {
 public:
  explicit JoinedRender(const OutputPlan& output) : output_(output) {}
  ~JoinedRender();  // abandons the file unless finish() succeeded
  JoinedRender(const JoinedRender&) = delete;
  JoinedRender& operator=(const JoinedRender&) = delete;

  // The file URL that the next utterance is rendered into; fails when no pipe or thread can be
  // made. Utterances are joined in the order they began.
  zqv::StatusOr<std::string> beginUtterance();
  // After the synthesizer finished the first utterance not yet joined: waits until all of its
  // samples are in the file, and with `joinNext` goes on with the next utterance's. Fails (with
  // the first fault) once the file could not take them or the render into the pipe was not what
  // the platform writes.
  zqv::Status endUtterance(bool joinNext);
  // After the synthesizers finished the utterances not yet joined: leaves their samples out.
  void dropRest();
  // True once the file failed: speaking should stop.
  bool failed() const { return failed_.load(); }
  // Closes the file and puts it in place; fails (with nothing left under the asked name) when
  // anything failed, or when no utterance gave samples.
  zqv::Status finish();

 private:
  struct Part {
    int write = -1;  // this end of the pipe, open while the synthesizer renders into it
    std::thread reader;
    bool joining = false;  // its samples go into the file (guarded by mutex_)
    // Its samples until then (guarded by mutex_): the first kMaxWaitingBytes in memory, in the
    // blocks they were read in (not one growing vector, which would copy them all at each
    // doubling), the rest in a temporary file without a name, which goes when it is closed.
    std::vector<std::vector<std::int16_t>> waiting;
    std::size_t waitingBytes = 0;
    int spill = -1;
    bool spillRefused = false;  // no such file could be made
    ~Part();
  };
  // How much of an utterance ahead waits in memory. It renders beside the one being joined, for
  // as long as that one takes: held whole, a long utterance's samples would cost more memory
  // than the rest of the render.
  static constexpr std::size_t kMaxWaitingBytes = 256 * 1024;
  void read(Part& part, int pipe);
  // Takes samples of `part`.
  void take(Part& part, const std::int16_t* samples, std::size_t frames) ZQV_REQUIRES(mutex_);
  // Takes the samples that `part` put in its temporary file, now that it is joining, and
  // closes the file.
  void joinSpilled(Part& part) ZQV_REQUIRES(mutex_);
  void fail(const zqv::Status& why) ZQV_REQUIRES(mutex_);
  void closeAndJoin(Part& part);

  const OutputPlan& output_;
  std::deque<std::unique_ptr<Part>> parts_;  // in the order the utterances began
  zqv::Mutex mutex_;
  // Made when the first header arrives.
  std::unique_ptr<zqv::audio::RenderFile> file_ ZQV_GUARDED_BY(mutex_);
  int sampleRate_ ZQV_GUARDED_BY(mutex_) = 0;
  std::atomic<bool> failed_{false};
  std::atomic<bool> abandoned_{false};  // the readers stop without waiting for the end
  zqv::Status error_ ZQV_GUARDED_BY(mutex_);  // the first fault
};

}  // namespace zqvsay
