// The engine worker's server: one engine in a process of its own, serving the platform over the
// descriptor it was given as standard input and output (see Protocol.h). The engine is the
// backend this program is linked with (WorkerBackend.h).
//
// Engines keep state from one synthesis to the next, and some have memory faults or end the
// process on some inputs. So the worker sets its engine up once and then answers every request
// in a child process forked from itself: each piece starts from the same state, whichever
// worker synthesises it and whatever it synthesised before, and a fault ends the child, which
// the worker reports, not the worker. The worker's own code is one thread (an engine's set-up
// may start threads that wait idle and that nothing in a child uses), so forking it is safe. The
// child writes its chunks of audio to the data socket itself (kDataFd), the rest (its kDone, a
// voice list, phoneme text) through a pipe to the worker, which passes whole frames on and
// sends the kDone only once the child has ended, so that the platform knows where the child's
// chunks end and that a frame cut short there is one the child did not finish. Meanwhile the
// worker watches for kCancel and for its platform going away.
//
// The worker started with kListVoicesAheadArgument lets its backend list the voices before
// anything is asked.
//
// A worker that was spawned has a fork socket (kForkFd): while its voice server serves, its main
// process forks new workers from itself there, each with the two sockets the platform sent it,
// so that they start from the engine as it was set up and with the voices listed. A forked
// worker has no fork socket, and does not end with the worker it was forked from.
//
// The worker ends when its input ends (the platform closed it, or ended) and, on Linux, when the
// process that started it ends.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/worker/Protocol.h"
#include "engine/worker/WorkerBackend.h"
#include "engine/worker/start/Descriptors.h"

namespace zqv::engine::worker {

void VoiceList::add(std::string_view identifier, std::string_view name, std::int32_t gender,
                    const std::vector<std::pair<int, std::string>>& languages) {
  entries.str(identifier).str(name).i32(gender);
  entries.u32(std::uint32_t(languages.size()));
  for (const auto& [priority, language] : languages) entries.i32(priority).str(language);
  ++count;
}

void VoiceList::append(const VoiceList& other) {
  count += other.count;
  const std::string_view body = other.entries.payload();
  entries.raw(body.data(), body.size());
}

void ChunkWriter::event(ChunkEvent kind, std::uint64_t frame, std::uint32_t position,
                        std::uint32_t length, std::string_view name) {
  eventBytes_.u32(std::uint32_t(kind)).u64(frame).u32(position).u32(length).str(name);
  ++events_;
}

ChunkWriter::~ChunkWriter() {
  if (gathered_ != nullptr) munmap(gathered_, kGatherFrames * sizeof(std::int16_t));
}

void ChunkWriter::send(const std::int16_t* samples, std::size_t frames) {
  constexpr std::size_t kRoom = kGatherFrames * sizeof(std::int16_t);
  const std::string_view bytes(reinterpret_cast<const char*>(samples),
                               frames * sizeof(std::int16_t));
  if (!sentFirst_ || gatheredBytes_ + bytes.size() > kRoom) {
    // The first samples, or more than there is room for: what was gathered goes, and these
    // with it.
    if (sentFirst_ && bytes.size() <= kRoom) {
      flush();
    } else {
      if (!bytes.empty() || events_ > 0) write(bytes);
      return;
    }
  }
  if (gathered_ == nullptr) {
    void* room = mmap(nullptr, kRoom, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (room == MAP_FAILED) return write(bytes);  // sent as they come
    gathered_ = static_cast<char*>(room);
  }
  if (!bytes.empty()) std::memcpy(gathered_ + gatheredBytes_, bytes.data(), bytes.size());
  gatheredBytes_ += bytes.size();
  if (gatheredBytes_ == kRoom) flush();
}

void ChunkWriter::flush() {
  if (events_ > 0 || gatheredBytes_ > 0) write({});
}

void ChunkWriter::write(std::string_view more) {
  const std::string_view gathered(gathered_, gatheredBytes_);
  chunk_.clear();
  chunk_.u32(id_).u32(events_);
  const std::string_view events = eventBytes_.payload();
  chunk_.raw(events.data(), events.size());
  chunk_.u32(std::uint32_t((gathered.size() + more.size()) / sizeof(std::int16_t)));
  bool written;
  if (more.empty() || gathered.empty()) {
    written = writeAll(kDataFd, chunk_.framed(Message::kChunk, gathered.size() + more.size()),
                       more.empty() ? gathered : more);
  } else {
    written = writeAll(kDataFd, chunk_.framed(Message::kChunk, gathered.size() + more.size()),
                       gathered) &&
              writeAll(kDataFd, more);
  }
  if (!written) _exit(0);  // nobody listens any more
  eventBytes_.clear();
  events_ = 0;
  sentFirst_ = sentFirst_ || !gathered.empty() || !more.empty();
  gatheredBytes_ = 0;
}

}  // namespace zqv::engine::worker

namespace {

using namespace zqv::engine::worker;
using zqv::Status;
using zqv::StatusCode;
using zqv::StatusOr;

constexpr int kIn = 0;
constexpr int kOut = 1;
Backend& gBackend = workerBackend();
std::string gVoice;  // in a voice server and its children, the voice chosen, "identifier+variant"

// ---- In the child ----

int gChildOut = -1;

void sendFrom(int fd, Message type, PayloadWriter& payload) {
  if (!writeAll(fd, payload.framed(type))) _exit(0);  // nobody listens any more
}

void noteCore();

void done(int fd, std::uint32_t id, DoneStatus status, std::string_view message = {}) {
  noteCore();
  PayloadWriter w;
  w.u32(id).u32(std::uint32_t(status)).str(message);
  sendFrom(fd, Message::kDone, w);
}

// The voice for what follows, chosen once per voice server.
Status selectVoice(const std::string& voice, const std::string& variant) {
  std::string name = voice;
  if (!variant.empty()) name += "+" + variant;
  if (name == gVoice) return Status();
  Status selected = gBackend.selectVoice(voice, variant);
  if (!selected.ok()) {
    gVoice.clear();
    return selected;
  }
  gVoice = name;
  return Status();
}

void childSynthesize(std::uint32_t id, PayloadReader& r) {
  SynthRequest request;
  request.voice = r.str();
  request.variant = r.str();
  request.rate = r.i32();
  request.volume = r.i32();
  request.pitch = r.i32();
  request.range = r.i32();
  request.flags = r.u32();
  request.text = r.str();
  if (!r.ok()) return done(gChildOut, id, DoneStatus::kEngineError, "malformed request");
  if (Status selected = selectVoice(request.voice, request.variant); !selected.ok())
    return done(gChildOut, id, DoneStatus::kEngineError, selected.message());
  ChunkWriter out(id);
  const Status made = gBackend.synthesize(request, out);
  out.flush();
  if (!made.ok()) return done(gChildOut, id, DoneStatus::kEngineError, made.message());
  done(gChildOut, id, DoneStatus::kOk);
}

void sendVoices(int fd, std::uint32_t id, const VoiceList& list) {
  PayloadWriter w;
  w.u32(id).u32(list.count);
  const std::string_view body = list.entries.payload();
  w.raw(body.data(), body.size());
  sendFrom(fd, Message::kVoices, w);
  done(fd, id, DoneStatus::kOk);
}

void childListVoices(std::uint32_t id) {
  VoiceList list;
  gBackend.listVoices(list);
  sendVoices(gChildOut, id, list);
}

void childPhonemes(std::uint32_t id, PayloadReader& r) {
  const std::string voice = r.str();
  const std::string variant = r.str();
  const std::uint32_t flags = r.u32();
  const std::string text = r.str();
  const std::uint32_t notation = r.u32();
  if (!r.ok() || notation > kPhonemesIpa) {
    return done(gChildOut, id, DoneStatus::kEngineError, "malformed request");
  }
  if (Status selected = selectVoice(voice, variant); !selected.ok())
    return done(gChildOut, id, DoneStatus::kEngineError, selected.message());
  StatusOr<std::string> result = gBackend.phonemes(text, flags, notation);
  if (!result.ok()) {
    return done(gChildOut, id, DoneStatus::kEngineError, result.status().message());
  }
  PayloadWriter w;
  w.u32(id).str(*result);
  sendFrom(gChildOut, Message::kPhonemeText, w);
  done(gChildOut, id, DoneStatus::kOk);
}

// ---- In the worker ----

// The voice list made when the worker started (Backend::listedAhead), answered to list requests in
// place of listing again; absent when it was not made.
std::optional<VoiceList> gVoicesAhead;

// Answers, from the worker itself, the list requests that came while it listed ahead, so that
// the platform has the list while the first voice server is forked. The first other request,
// and what follows it, stays for that server.
void answerListRequestsAhead(FrameReader& input) {
  if (!gVoicesAhead) return;
  const FrameReader::Result filled = input.fill(0);
  if (filled != FrameReader::Result::kFrame) return;  // nothing came, or the server sees the end
  Message type;
  std::string payload;
  while (input.buffered(type, payload)) {
    if (type != Message::kListVoices) {
      PayloadWriter w;
      w.raw(payload.data(), payload.size());
      input.replaceBuffer(w.frame(type) + input.unread());
      return;
    }
    sendVoices(kOut, PayloadReader(payload).u32(), *gVoicesAhead);
  }
}

void send(Message type, PayloadWriter& payload) {
  if (!writeAll(kOut, payload.framed(type))) std::exit(0);  // the platform is gone
}

void sendRaw(Message type, std::string_view payload) {
  const std::uint32_t header[2] = {std::uint32_t(payload.size()), std::uint32_t(type)};
  std::string frame(reinterpret_cast<const char*>(header), sizeof header);
  frame += payload;
  if (!writeAll(kOut, frame)) std::exit(0);
}

// The cores the worker may run on, as it was started.
cpu_set_t gCores;
bool gHasCores = false;
// The core on which the voice server's last child ran, written by that child as it ends: memory
// shared between the server and its children.
std::atomic<int>* gLastCore = nullptr;

void setUpLastCore() {
  gHasCores = sched_getaffinity(0, sizeof gCores, &gCores) == 0;
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared != MAP_FAILED) gLastCore = new (shared) std::atomic<int>(-1);
}

// In a child, as it ends: where it ran.
void noteCore() {
  if (gLastCore != nullptr) gLastCore->store(sched_getcpu(), std::memory_order_relaxed);
}

// Forks the child for a request so that it starts on the core where the last one ran, and may
// then run on any of the worker's cores. Every child reads the same data of the engine: on that
// core it finds much of it in the core's cache, where the system would otherwise start it on
// whichever core is idlest, to fetch it all again (a render on one worker takes 4 to 9 % less
// CPU so).
pid_t forkOnLastCore() {
  const int core = gLastCore != nullptr ? gLastCore->load(std::memory_order_relaxed) : -1;
  bool pinned = false;
  if (gHasCores && core >= 0 && core < CPU_SETSIZE && CPU_ISSET(core, &gCores)) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    pinned = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  const pid_t child = fork();
  // In both: free to move again.
  if (pinned) sched_setaffinity(0, sizeof gCores, &gCores);
  return child;
}

// Answers one request in a child, passing its frames on whole; watches the input meanwhile.
// Requests that arrived while another was served, in order.
std::deque<std::pair<Message, std::string>> gQueued;

void serve(Message type, std::uint32_t id, const std::string& payload, FrameReader& input) {
  int relay[2];
  if (pipe2(relay, O_CLOEXEC) != 0) {
    PayloadWriter w;
    w.u32(id)
        .u32(std::uint32_t(DoneStatus::kNoResources))
        .str(std::string("the speech engine worker cannot make a pipe for a request: ") +
             std::strerror(errno));
    return send(Message::kDone, w);
  }
  const pid_t child = forkOnLastCore();
  if (child == 0) {
    close(relay[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    gChildOut = relay[1];
    PayloadReader r(payload);
    r.u32();
    if (type == Message::kSynthesize) childSynthesize(id, r);
    if (type == Message::kListVoices) childListVoices(id);
    if (type == Message::kPhonemes) childPhonemes(id, r);
    _exit(0);
  }
  const int forkError = errno;
  close(relay[1]);
  if (child < 0) {
    close(relay[0]);
    PayloadWriter w;
    w.u32(id)
        .u32(std::uint32_t(DoneStatus::kNoResources))
        .str(std::string("the speech engine worker cannot start a process for a request: ") +
             std::strerror(forkError));
    return send(Message::kDone, w);
  }
  FrameReader fromChild(relay[0]);
  bool sawDone = false;
  bool cancelled = false;
  for (;;) {
    pollfd p[2] = {{relay[0], POLLIN, 0}, {kIn, POLLIN, 0}};
    const int ready = poll(p, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    Message t;
    std::string frame;
    if (p[0].revents != 0) {
      const FrameReader::Result result = fromChild.fill(0);
      while (fromChild.buffered(t, frame)) {
        if (t == Message::kDone) sawDone = true;
        if (!cancelled) sendRaw(t, frame);
      }
      if (result == FrameReader::Result::kEnd || result == FrameReader::Result::kFault) break;
    }
    if (p[1].revents != 0) {
      const FrameReader::Result result = input.fill(0);
      while (input.buffered(t, frame)) {
        if (t != Message::kCancel) {
          gQueued.emplace_back(t, std::move(frame));
        } else if (PayloadReader(frame).u32() == id && !cancelled) {
          cancelled = true;
          kill(child, SIGKILL);
        }
      }
      if (result == FrameReader::Result::kEnd || result == FrameReader::Result::kFault) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        std::exit(0);
      }
    }
  }
  close(relay[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (cancelled) {
    PayloadWriter w;
    w.u32(id).u32(std::uint32_t(DoneStatus::kCancelled)).str("");
    return send(Message::kDone, w);
  }
  if (!sawDone) {
    std::string why =
        WIFSIGNALED(status)
            ? "the speech engine was ended by signal " + std::to_string(WTERMSIG(status))
            : "the speech engine ended with status " + std::to_string(WEXITSTATUS(status));
    PayloadWriter w;
    w.u32(id).u32(std::uint32_t(DoneStatus::kCrashed)).str(why);
    send(Message::kDone, w);
  }
}

// The voice a request needs, "identifier+variant"; empty for one that needs none.
std::string voiceOf(Message type, const std::string& payload) {
  if (type != Message::kSynthesize && type != Message::kPhonemes) return {};
  PayloadReader r(payload);
  r.u32();
  std::string name = r.str();
  const std::string variant = r.str();
  if (!variant.empty()) name += "+" + variant;
  return name;
}

constexpr int kExitForAnotherVoice = 42;

// The voice server: a child of the worker that serves requests with one voice. An engine may
// take a while to load a voice (espeak-ng a few milliseconds), too long to do for every piece,
// and a voice chosen after another one may not sound the same as chosen first (espeak-ng's):
// so each voice gets a server forked from the worker as its engine was set up, which chooses it
// once and forks a child per request. A request for another voice ends the server; what it read and
// did not serve goes back to the worker through `handBack`, which starts the next server with it.
[[noreturn]] void voiceServer(FrameReader& input, int handBack) {
  for (;;) {
    Message type;
    std::string payload;
    if (!gQueued.empty()) {
      type = gQueued.front().first;
      payload = std::move(gQueued.front().second);
      gQueued.pop_front();
    } else if (input.next(type, payload, -1) != FrameReader::Result::kFrame) {
      _exit(0);
    }
    if (type == Message::kCancel) continue;  // for a request already answered
    const std::uint32_t id = PayloadReader(payload).u32();
    const std::string voice = voiceOf(type, payload);
    if (!voice.empty() && voice != gVoice) {
      bool handOver = !gVoice.empty();
      if (!handOver) {
        PayloadReader r(payload);
        r.u32();
        const std::string identifier = r.str();
        const std::string variant = r.str();
        if (Status selected = selectVoice(identifier, variant); !selected.ok()) {
          // A failed choice may leave traces too: the next request gets a fresh server.
          PayloadWriter w;
          w.u32(id).u32(std::uint32_t(DoneStatus::kEngineError)).str(selected.message());
          send(Message::kDone, w);
          handOver = true;
          type = Message::kCancel;  // nothing of this request goes back
        }
      }
      if (handOver) {
        std::string back;
        if (type != Message::kCancel) {
          PayloadWriter w;
          w.raw(payload.data(), payload.size());
          back += w.frame(type);
        }
        for (auto& [t, p] : gQueued) {
          PayloadWriter w;
          w.raw(p.data(), p.size());
          back += w.frame(t);
        }
        back += input.unread();
        if (!writeAll(handBack, back)) _exit(1);
        _exit(kExitForAnotherVoice);
      }
    }
    if (type == Message::kListVoices && gVoicesAhead) {
      sendVoices(kOut, id, *gVoicesAhead);
    } else if (type == Message::kSynthesize || type == Message::kListVoices ||
               type == Message::kPhonemes) {
      // What the backend loads for the request here, every later child has already.
      gBackend.beforeRequest(payload);
      serve(type, id, payload, input);
    } else {
      PayloadWriter w;
      w.u32(id).u32(std::uint32_t(DoneStatus::kEngineError)).str("unknown request");
      send(Message::kDone, w);
    }
  }
}

// ---- Workers forked from this one ----

// The engine's sample rate, said in every hello.
int gSampleRate = 0;

void sendHello(int sampleRate, const std::string& error) {
  PayloadWriter w;
  w.u32(kProtocolVersion).i32(sampleRate > 0 ? sampleRate : 0);
  w.str(sampleRate > 0 ? "" : error);
  send(Message::kHello, w);
}

// A worker forked from this one, reaped when it ends.
struct Forked {
  pid_t pid;
  int pidfd;
};

// What a process forked from the worker closes: the descriptors that are the worker's alone.
struct WorkerOwn {
  int fork = -1;  // the fork socket, or -1
  int handBack = -1;
  std::vector<Forked>* forked = nullptr;
  void closeAll() const {
    if (fork >= 0) close(fork);
    if (handBack >= 0) close(handBack);
    if (forked != nullptr) {
      for (const Forked& f : *forked) close(f.pidfd);
    }
  }
};

[[noreturn]] void runAsForkedWorker(const int sockets[2], const WorkerOwn& own);

// Answers one packet on the fork socket: forks a worker with the two sockets it carries and
// answers its pid and a pidfd of it. False when the socket has ended.
bool answerFork(int fork, const WorkerOwn& own, std::vector<Forked>& forked) {
  char request = 0;
  int sockets[2];
  const ssize_t n = receiveWithDescriptors(fork, &request, 1, sockets, 2);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  std::int32_t answer = -EINVAL;
  int pidfd = -1;
  if (sockets[0] >= 0 && sockets[1] >= 0) {
    const pid_t child = ::fork();
    if (child == 0) runAsForkedWorker(sockets, own);
    answer = child > 0 ? std::int32_t(child) : -std::int32_t(errno);
    if (child > 0) pidfd = int(syscall(SYS_pidfd_open, child, 0));
    if (child > 0 && pidfd < 0) answer = -std::int32_t(errno);
  }
  for (int s : sockets) {
    if (s >= 0) close(s);
  }
  const bool answered = sendWithDescriptors(fork, &answer, sizeof answer, &pidfd, pidfd >= 0);
  // Kept to reap the new worker when it ends. (One that the platform did not get the answer for
  // ends as soon as it reads its first socket, which the platform closed.)
  if (pidfd >= 0) forked.push_back({pid_t(answer), pidfd});
  return answered;
}

// Reaps the workers forked from this one that have ended.
void reapForked(std::vector<Forked>& forked) {
  for (std::size_t i = 0; i < forked.size();) {
    if (waitpid(forked[i].pid, nullptr, WNOHANG) == forked[i].pid) {
      close(forked[i].pidfd);
      forked.erase(forked.begin() + std::ptrdiff_t(i));
    } else {
      ++i;
    }
  }
}

// The worker: keeps its engine as it was set up and runs one voice server at a time. With a
// fork socket, it also forks new workers from itself as they are asked for, meanwhile. Returns
// the worker's exit status.
int runWorker(FrameReader& input, int fork) {
  std::vector<Forked> forked;
  for (;;) {
    int handBack[2];
    if (pipe2(handBack, O_CLOEXEC) != 0) return 1;
    const pid_t server = ::fork();
    if (server == 0) {
      close(handBack[0]);
      WorkerOwn{fork, -1, &forked}.closeAll();
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      voiceServer(input, handBack[1]);
    }
    close(handBack[1]);
    if (server < 0) return 1;
    std::string back;
    char buffer[65536];
    for (;;) {
      std::vector<pollfd> watched{{handBack[0], POLLIN, 0}};
      if (fork >= 0) watched.push_back({fork, POLLIN, 0});
      for (const Forked& f : forked) watched.push_back({f.pidfd, POLLIN, 0});
      if (poll(watched.data(), nfds_t(watched.size()), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fork >= 0 && watched[1].revents != 0 &&
          !answerFork(fork, WorkerOwn{fork, handBack[0], &forked}, forked)) {
        close(fork);  // the platform forks no more workers from this one
        fork = -1;
      }
      reapForked(forked);
      if (watched[0].revents == 0) continue;
      const ssize_t n = read(handBack[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      back.append(buffer, std::size_t(n));
    }
    close(handBack[0]);
    int status = 0;
    while (waitpid(server, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != kExitForAnotherVoice) return 0;
    input.replaceBuffer(std::move(back));
  }
}

// In a worker just forked from another: its own sockets take the place of the other's, and it
// serves them as that one does its own, from the engine's state as it was set up. It ends with
// its sockets, not with the worker it was forked from.
void runAsForkedWorker(const int sockets[2], const WorkerOwn& own) {
  own.closeAll();
  dup2(sockets[0], kIn);
  dup2(sockets[0], kOut);
  dup2(sockets[1], kDataFd);
  close(sockets[0]);
  close(sockets[1]);
  setUpLastCore();
  sendHello(gSampleRate, {});
  FrameReader input(kIn);
  _exit(runWorker(input, -1));
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the process that started it, and never dies of a write to a closed pipe.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);
  if (getppid() == 1) return 0;
  const bool listAhead = argc > 1 && std::strcmp(argv[1], kListVoicesAheadArgument) == 0;

  // The data socket is given by the platform that started the worker; the fork socket too,
  // unless it forks no workers from this one.
  struct stat data {};
  const bool hasData = fstat(kDataFd, &data) == 0 && S_ISSOCK(data.st_mode);
  struct stat forkSocket {};
  const int fork = fstat(kForkFd, &forkSocket) == 0 && S_ISSOCK(forkSocket.st_mode) ? kForkFd : -1;
  const StatusOr<int> sampleRate =
      hasData
          ? gBackend.initialize(argc, argv, listAhead)
          : StatusOr<int>(Status(StatusCode::kInvalidArgument,
                                 "the speech engine worker was started without its data socket"));
  gSampleRate = sampleRate.ok() ? *sampleRate : 0;
  sendHello(gSampleRate, sampleRate.ok() ? std::string() : sampleRate.status().message());
  if (!sampleRate.ok()) _exit(1);  // what the backend started ends with it
  FrameReader input(kIn);
  if (listAhead) {
    gVoicesAhead = gBackend.listedAhead();
    answerListRequestsAhead(input);
    gBackend.afterListingAhead();
  }
  setUpLastCore();
  return runWorker(input, fork);
}
