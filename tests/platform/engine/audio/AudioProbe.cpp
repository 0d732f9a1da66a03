// Runs one audio action in a process of its own and prints what came of it on standard output:
//   zqv_audio_probe sink                      the default driver, asked for twice
//   zqv_audio_probe limited PATH BYTES        writes 10 s of tone to PATH with a file size limit
//   zqv_audio_probe server-gone PID [SERVER]  plays on the sound server, kills it, writes again,
//                                             and opens a stream on SERVER
//   zqv_audio_probe sinks NAME...             the sound server's sinks, then for each NAME why
//                                             speech cannot play on it (empty when it can)
//   zqv_audio_probe held PATH                 writes a second of tone to PATH, says "writing",
//                                             and waits to be killed
//   zqv_audio_probe client PATH               whether the sound server's client library is
//                                             mapped: at start, after writing a file to PATH,
//                                             and after asking whether the server answers
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/AudioFile.h"
#include "engine/audio/AudioOutput.h"
#include "zqv/sound_server.h"

namespace {

std::vector<std::int16_t> tone(std::size_t frames, int rate) {
  std::vector<std::int16_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / rate));
  }
  return samples;
}

int sink() {
  auto first = zqv::audio::defaultAudioDriver();
  auto second = zqv::audio::defaultAudioDriver();
  if (!first.ok()) {
    std::printf("driver=none error=%s same=%d\n", first.status().message().c_str(), !second.ok());
    return 0;
  }
  std::printf("driver=%s same=%d\n", (*first)->name(), second.ok() && *first == *second);
  return 0;
}

int sinks(int count, char** names) {
  const zqv::StatusOr<std::vector<zqv::audio::SoundServerSink>> sinks =
      zqv::audio::soundServerSinks();
  std::printf("problem=%s\n", sinks.status().message().c_str());
  for (const auto& sink : sinks.ok() ? *sinks : std::vector<zqv::audio::SoundServerSink>()) {
    std::printf("%s|%s|%d\n", sink.name.c_str(), sink.description.c_str(), sink.isDefault);
  }
  for (int i = 0; i < count; ++i) {
    std::printf("%s: %s\n", names[i], zqv::audio::audioSinkProblem(names[i], "-a").c_str());
  }
  return 0;
}

int limited(const char* path, long bytes) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  limit.rlim_max = static_cast<rlim_t>(bytes);
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    std::printf("setrlimit failed: %s\n", std::strerror(errno));
    return 1;
  }
  auto format = zqv::audio::formatForPath(path);
  auto created = zqv::audio::AudioFileWriter::create(path, format, 22050);
  if (!created.ok()) {
    std::printf("create=false error=%s\n", created.status().message().c_str());
    return 0;
  }
  std::unique_ptr<zqv::audio::AudioFileWriter> writer = std::move(*created);
  // Noise, which no encoder compresses far below the limit.
  std::vector<std::int16_t> samples(22050);
  std::uint32_t state = 12345;
  for (std::int16_t& sample : samples) {
    state = state * 1664525u + 1013904223u;
    sample = static_cast<std::int16_t>(state >> 17) - 16384;
  }
  bool wrote = true;
  for (int second = 0; second < 10 && wrote; ++second) {
    wrote = writer->write(samples.data(), samples.size());
  }
  zqv::Status finished = writer->finish();
  std::printf("write=%d finish=%d error=%s\n", wrote, finished.ok(), finished.message().c_str());
  return 0;
}

int serverGone(pid_t server, const char* nextServer) {
  zqv::audio::AudioDriver* driver = zqv::audio::audioDriverNamed("pulse");
  auto opened = driver->openStream({22050, 1});
  if (!opened.ok()) {
    std::printf("open=false error=%s\n", opened.status().message().c_str());
    return 0;
  }
  std::unique_ptr<zqv::audio::AudioStream> stream = std::move(*opened);
  std::vector<std::int16_t> samples = tone(2205, 22050);
  bool before = stream->write(samples.data(), samples.size());
  const bool failedBefore = stream->failed();
  kill(server, SIGKILL);
  // The stream tells that it failed by itself, without a write.
  bool failed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    failed = stream->failed();
  }
  bool after = stream->write(samples.data(), samples.size());
  std::printf("before=%d failedBefore=%d failed=%d after=%d error=%s\n", before, failedBefore,
              failed, after, stream->lastError().c_str());
  // The next stream connects again, to the server that answers now.
  if (nextServer != nullptr) {
    setenv("PULSE_SERVER", nextServer, 1);
    auto again = driver->openStream({22050, 1});
    std::printf("reopened=%d\n", again.ok() && (*again)->write(samples.data(), samples.size()));
  }
  return 0;
}

int held(const char* path) {
  auto created = zqv::audio::AudioFileWriter::create(path, zqv::audio::formatForPath(path), 22050);
  if (!created.ok()) {
    std::printf("create=false error=%s\n", created.status().message().c_str());
    return 0;
  }
  std::unique_ptr<zqv::audio::AudioFileWriter> writer = std::move(*created);
  std::vector<std::int16_t> samples = tone(22050, 22050);
  writer->write(samples.data(), samples.size());
  std::printf("writing\n");
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

bool clientMapped() {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    found = std::strstr(line, "/libpulse.so") != nullptr;
  }
  std::fclose(maps);
  return found;
}

int client(const char* path) {
  std::printf("start=%d", clientMapped());
  bool written = false;
  auto created = zqv::audio::AudioFileWriter::create(path, zqv::audio::formatForPath(path), 22050);
  if (created.ok()) {
    const std::vector<std::int16_t> samples = tone(22050, 22050);
    written = (*created)->write(samples.data(), samples.size()) && (*created)->finish().ok();
  }
  std::printf(" file=%d written=%d", clientMapped(), written);
  (void)zqv::audio::soundServerProblem(200);
  std::printf(" asked=%d\n", clientMapped());
  return 0;
}

int main(int argc, char** argv) {
  std::string action = argc > 1 ? argv[1] : "";
  if (action == "sink") return sink();
  if (action == "sinks") return sinks(argc - 2, argv + 2);
  if (action == "limited" && argc == 4) return limited(argv[2], std::atol(argv[3]));
  if (action == "held" && argc == 3) return held(argv[2]);
  if (action == "client" && argc == 3) return client(argv[2]);
  if (action == "server-gone" && (argc == 3 || argc == 4))
    return serverGone(static_cast<pid_t>(std::atol(argv[2])), argc == 4 ? argv[3] : nullptr);
  std::fprintf(stderr,
               "usage: zqv_audio_probe sink | sinks NAME... | limited PATH BYTES | server-gone PID "
               "[SERVER]\n");
  return 2;
}
