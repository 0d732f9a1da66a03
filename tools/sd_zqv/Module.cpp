#include "Module.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zqv/host/PluginFolder.h"
#include "zqv/speech_client.h"

namespace sdzqv {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = Request::Kind;
using zqv::host::Object;
using zqv::host::Runtime;
using zqv::host::Value;

using zqv::speech_client::kSynthesizerClass;
using zqv::speech_client::kVoiceClass;

// How long a stopped synthesizer may take to report its finish before the module reports the
// stop itself and starts afresh with a new synthesizer.
constexpr auto kStopGrace = std::chrono::seconds(5);

// An answer of another kind counts as missing, so callers need only one test, for the empty
// string.
std::string textOrEmpty(const Value& value) {
  return value.kind() == Value::Kind::String ? value.text() : std::string();
}

MessageKind messageKind(Kind kind) {
  switch (kind) {
    case Kind::kChar:
      return MessageKind::kChar;
    case Kind::kKey:
      return MessageKind::kKey;
    case Kind::kSoundIcon:
      return MessageKind::kSoundIcon;
    default:
      return MessageKind::kText;
  }
}

}  // namespace

// A single write may take only part of the text, so the loop goes on from `done` until the line
// feed is out too. The first failure is remembered and later lines are dropped, so nothing more
// follows a line that was cut short.
bool Writer::line(const std::string& text) {
  if (failed_) return false;
  std::string whole = text + '\n';
  std::size_t done = 0;
  while (done < whole.size()) {
    const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure as well, since a write that makes no progress would otherwise repeat
    // forever.
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Log::Log() = default;

Log::~Log() { restore(); }

void Log::write(int level, const std::string& message) {
  // Higher levels are more detailed: at level 3, a message of level 4 is dropped and one of level
  // 1 is written.
  if (level > level_) return;
  std::FILE* to = file_ != nullptr ? file_ : stderr;
  std::fprintf(to, "sd_zqv: %s\n", message.c_str());
  std::fflush(to);
}

bool Log::redirect(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return false;
  // The old file is closed only after the new one is open, so a path that cannot be opened leaves
  // the current log in use.
  restore();
  file_ = file;
  return true;
}

void Log::restore() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

Module::Module(Writer& out, Log& log, ModuleConfig config)
    : out_(out), log_(log), config_(config) {}

// The handlers capture `this` and use the other members, so the synthesizer is let go while those
// still exist.
Module::~Module() { synthesizer_.reset(); }

// The result tells the caller whether to go on reading. A request that was refused still returns
// true, because its error reply is the whole answer.
bool Module::handle(const Request& request) {
  switch (request.kind) {
    case Kind::kInit:
      init();
      return exitStatus_ == 0;
    case Kind::kAudio:
      audio(request);
      return true;
    case Kind::kLogLevel:
      logLevel(request);
      return true;
    case Kind::kSet:
      set(request);
      return true;
    case Kind::kSpeak:
    case Kind::kChar:
    case Kind::kKey:
    case Kind::kSoundIcon:
      speak(request);
      return true;
    case Kind::kStop:
      stop();
      return true;
    case Kind::kPause:
      pause();
      return true;
    case Kind::kListVoices:
      listVoices(request);
      return true;
    case Kind::kDebug:
      debug(request);
      return true;
    case Kind::kQuit:
      // Speech is ended and the state made idle before the reply, so a finish reported late adds
      // no event after it.
      shutdown();
      out_.line(kQuit);
      return false;
  }
  return true;
}

void Module::init() {
  // A repeated INIT succeeds without loading anything again.
  if (loaded_) {
    out_.line("299-the speech plug-in is loaded already\n" + std::string(kInitDone));
    return;
  }
  std::string folder;
  try {
    // ZQV_PLUGIN_DIR, else zqv/plugins beside the host runtime library.
    folder = zqv::host::pluginFolder();
    Runtime& runtime = Runtime::instance();
    // The exception class comes first, so that the speech plug-in can raise it from the start.
    runtime.loadPlugin(folder + "/ZQVException.so");
    runtime.loadPlugin(folder + "/ZQVSpeech.so");
    // Both classes are looked up now so that a plug-in without them fails INIT, not the first
    // message.
    if (!runtime.findClass(kSynthesizerClass) || !runtime.findClass(kVoiceClass)) {
      throw zqv::host::HostError("the bundles in " + folder + " do not provide " +
                                 kSynthesizerClass + " and " + kVoiceClass);
    }
  } catch (const std::exception& error) {
    log_.write(1, std::string("cannot load the speech plug-in: ") + error.what());
    std::string why = error.what();
    // Each line of the reply needs its code in front, so a line feed inside the error text would
    // break the reply apart.
    for (char& c : why) {
      if (c == '\n') c = ' ';
    }
    out_.line("399-cannot load the speech plug-in: " + why + "\n" + kInitFailed);
    exitStatus_ = 1;
    return;
  }
  loaded_ = true;
  log_.write(3, "loaded the speech plug-in from " + folder);
  out_.line("299-ZQV Speech output module: the speech plug-in from " + folder + "\n" + kInitDone);
}

void Module::audio(const Request& request) {
  if (request.badSyntax) {
    out_.line(kBadSyntax);
    return;
  }
  // The changes go into a copy that replaces `audio_` only at the end, so a refused request leaves
  // the earlier settings whole.
  AudioSettings settings = audio_;
  for (const auto& [name, value] : request.parameters) {
    if (name == "audio_output_method") settings.method = value;
    if (name == "audio_pulse_device") settings.pulseDevice = value == "NULL" ? "" : value;
  }
  // Samples handed to the server to play are not what this module does: the synthesizer plays
  // its own stream on the sound server, so the server goes on to its other audio settings.
  // speech-dispatcher asks every module for this first, and takes any 2xx answer as a promise
  // to send it audio (it then opens its own output and holds every event for its playback);
  // a module that plays its own audio refuses it with a 3xx answer, which speech-dispatcher
  // logs before it sends the other settings. Its own modules that play their own audio do so.
  if (settings.method == "server") {
    out_.line(kBadParameter);
    return;
  }
  // Another method is only logged, not refused: the request still succeeds and speech still goes
  // to the sound server.
  if (settings.method.find("pulse") == std::string::npos) {
    log_.write(2, "audio output method '" + settings.method +
                      "' asked for; this module speaks through the sound server");
  }
  // The sound server's client library takes its default sink from PULSE_SINK when it connects,
  // which it does with the first synthesizer; later changes apply from the next start.
  if (settings.pulseDevice != audio_.pulseDevice) {
    if (synthesizer_) {
      log_.write(2, "the sound server's device is chosen before the first message; '" +
                        settings.pulseDevice + "' applies from the next start of the module");
    } else if (settings.pulseDevice.empty() || settings.pulseDevice == "default") {
      ::unsetenv("PULSE_SINK");
    } else {
      ::setenv("PULSE_SINK", settings.pulseDevice.c_str(), 1);
    }
  }
  audio_ = settings;
  out_.line(kAudioInitialized);
}

void Module::logLevel(const Request& request) {
  if (request.badSyntax) {
    out_.line(kBadSyntax);
    return;
  }
  bool bad = false;
  for (const auto& [name, value] : request.parameters) {
    if (name != "log_level") continue;
    char* end = nullptr;
    errno = 0;
    const long level = std::strtol(value.c_str(), &end, 10);
    // The whole value must be a number: "3x" leaves `end` at the "x", an empty value leaves it at
    // the start, and a number too large for a long sets `errno`, which is why that is cleared
    // first.
    if (errno != 0 || end == value.c_str() || *end != '\0' || level < 0 || level > 5) {
      bad = true;
    } else {
      log_.setLevel(static_cast<int>(level));
    }
  }
  out_.line(bad ? kBadParameter : kLogLevelSet);
}

// Each line is applied as it is read, so the good settings of a block stay in force even when
// another line makes the reply an error. Bad syntax takes precedence over a bad value in the
// reply.
void Module::set(const Request& request) {
  bool bad = false;
  for (const auto& [name, value] : request.parameters) {
    switch (applyParameter(parameters_, name, value)) {
      case SetOutcome::kApplied:
        break;
      case SetOutcome::kIgnored:
        log_.write(4, "ignored the setting " + name + "=" + value);
        break;
      case SetOutcome::kBadValue:
        log_.write(2, "refused the setting " + name + "=" + value);
        bad = true;
        break;
    }
  }
  if (request.badSyntax) {
    out_.line(kBadSyntax);
  } else {
    out_.line(bad ? kBadParameter : kSettingsReceived);
  }
}

// Creates the synthesizer on first use and again after `checkStopDeadline` has dropped one. It is
// stored only once it has named a voice, so after a failure the next message tries again.
bool Module::ensureSynthesizer() {
  if (synthesizer_) return true;
  Runtime& runtime = Runtime::instance();
  Object synthesizer = runtime.newObject(kSynthesizerClass);
  // An object without a synthesizer answers the empty string for its voice.
  const std::string voice = textOrEmpty(runtime.get(synthesizer, "voice"));
  if (voice.empty()) {
    log_.write(1, "the speech synthesizer is not available");
    return false;
  }
  synthesizer_ = std::move(synthesizer);
  voice_ = voice;
  // Read before `speak` sets a rate on this object, so it is the synthesizer's own rate, which
  // `wordsPerMinute` uses when the configuration gives no normal one.
  normalRate_ = runtime.get(synthesizer_, "rate").number();
  attachHandlers();
  return true;
}

// The table is built on the first call and kept for the life of the module. If a call into the
// plug-in throws, `voices_` stays empty and the next caller builds it afresh.
const VoiceTable& Module::voices() {
  if (voices_) return *voices_;
  Runtime& runtime = Runtime::instance();
  const std::int32_t count =
      runtime.callShared(kSynthesizerClass, "availableVoicesCount").integer();
  std::vector<Voice> list;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::string identifier =
        textOrEmpty(runtime.callShared(kSynthesizerClass, "availableVoice", {Value(i)}));
    // A voice without an identifier, or below without an attributes object, is left out; missing
    // attributes only leave their text empty.
    if (identifier.empty()) continue;
    const Value answer =
        runtime.callShared(kSynthesizerClass, "attributesForVoice", {Value(identifier)});
    if (answer.kind() != Value::Kind::Object || !answer.object()) continue;
    const Object& attributes = answer.object();
    Voice voice;
    voice.identifier = identifier;
    voice.name = textOrEmpty(runtime.get(attributes, "Name"));
    voice.language = textOrEmpty(runtime.get(attributes, "Language"));
    voice.gender = textOrEmpty(runtime.get(attributes, "Gender"));
    list.push_back(std::move(voice));
  }
  const std::string defaultVoice =
      textOrEmpty(runtime.callShared(kSynthesizerClass, "defaultVoice"));
  voices_.emplace(std::move(list), defaultVoice);
  log_.write(4, std::to_string(voices_->voices().size()) + " voices");
  return *voices_;
}

void Module::attachHandlers() {
  Runtime& runtime = Runtime::instance();
  runtime.on(synthesizer_, "willSpeakWord", [this](const std::vector<Value>& args) {
    if (args.size() >= 2) word(args[0].integer(), args[1].integer());
  });
  runtime.on(synthesizer_, "willSpeakPhoneme", [this](const std::vector<Value>& args) {
    if (!args.empty()) phoneme(int(args[0].integer()));
  });
  runtime.on(synthesizer_, "didEncounterSyncMessage",
             [this](const std::vector<Value>& args) { mark(args.at(0).text()); });
  runtime.on(synthesizer_, "didFinishSpeaking", [this](const std::vector<Value>& args) {
    finished(!args.empty() && args[0].boolean());
  });
  runtime.on(synthesizer_, "didEncounterErrorAtIndex", [this](const std::vector<Value>& args) {
    log_.write(2, "at character " + std::to_string(args.at(0).integer()) +
                      " of the message: " + args.at(2).text());
  });
}

void Module::speak(const Request& request) {
  if (!loaded_) {
    log_.write(1, "a message came before INIT");
    out_.line(kCannotSpeak);
    return;
  }
  if (request.kind != Kind::kSpeak && request.dataLines > 1) {
    out_.line(kMoreThanOneLine);
    return;
  }
  if (request.data.empty()) {
    out_.line(kCannotSpeak);
    return;
  }
  if (!isUtf8(request.data)) {
    log_.write(1, "the message is not UTF-8");
    out_.line(kCannotSpeak);
    return;
  }
  if (state_ != State::kIdle) {
    log_.write(1, "a message came while another was being spoken");
    out_.line(kCannotSpeak);
    return;
  }
  // The message is taken: speech-dispatcher holds its queue until this answer, so it comes
  // before the synthesizer starts (which opens a stream on the sound server). BEGIN comes with
  // it, so that a PAUSE sent at once finds the message begun. What fails from here on ends the
  // message with STOP.
  out_.line(std::string(kSpeaking) + "\n" + kEventBegin);
  state_ = State::kSpeaking;
  pauseAsked_ = false;
  lastWordBegun_ = false;
  lastWordSounded_ = false;
  trailingMarksSent_ = 0;
  if (!startSpeaking(request)) endUtterance(kEventStop);
}

bool Module::startSpeaking(const Request& request) {
  try {
    if (!ensureSynthesizer()) return false;
    Runtime& runtime = Runtime::instance();
    // A synthesis voice that is none of the listed ones may still be a name the synthesizer
    // takes, such as espeak-ng's with a variant ("en-us+klatt"); else the voice is chosen.
    const std::string& named = parameters_.synthesisVoice;
    bool takenByName = !named.empty() && named == namedVoice_;
    if (!takenByName && !named.empty() && !voices().lists(named)) {
      if (runtime.call(synthesizer_, "setVoice", {Value(named)}).boolean()) {
        voice_ = textOrEmpty(runtime.get(synthesizer_, "voice"));
        namedVoice_ = named;
        takenByName = true;
      } else {
        log_.write(2, "no voice is named " + named + "; choosing one by language");
      }
    }
    if (!takenByName) {
      namedVoice_.clear();
      if (const auto wanted = voices().choose(parameters_); wanted && *wanted != voice_) {
        if (runtime.call(synthesizer_, "setVoice", {Value(*wanted)}).boolean()) {
          voice_ = *wanted;
        } else {
          log_.write(2, "the synthesizer did not take the voice " + *wanted);
        }
      }
    }
    runtime.set(synthesizer_, "rate",
                Value(wordsPerMinute(parameters_.rate, config_.rates, normalRate_)));
    runtime.set(synthesizer_, "volume", Value(volumeFraction(parameters_.volume)));

    Kind kind = request.kind;
    std::string data = request.data;
    // speech-dispatcher names the space character by its key name.
    if (kind == Kind::kChar && data == "space") kind = Kind::kKey;
    Rendering rendering = renderingFor(parameters_);
    if (const std::string language = voices().languageOf(voice_); !language.empty()) {
      rendering.language = language;
    }
    const std::string document = speakDocument(messageKind(kind), data, rendering);
    spokenEnd_ = spokenEnd(document);
    log_.write(5, "speaking with " + voice_ + ": " + document);
    if (!runtime.call(synthesizer_, "startSpeakingString", {Value(document)}).boolean()) {
      log_.write(1, "the synthesizer could not start speaking");
      return false;
    }
  } catch (const std::exception& error) {
    log_.write(1, std::string("speaking failed: ") + error.what());
    return false;
  }
  return true;
}

void Module::stopSynthesizer(const char* what) {
  stopDeadline_ = Clock::now() + kStopGrace;
  try {
    Runtime::instance().call(synthesizer_, "stopSpeaking");
  } catch (const std::exception& error) {
    log_.write(1, std::string(what) + " failed: " + error.what());
  }
}

void Module::stop() {
  // A stop while pausing wins: the message ends with STOP, as speech-dispatcher asked, and is
  // not left paused. The synthesizer is stopping already.
  if (state_ == State::kPausing) {
    state_ = State::kStopping;
    return;
  }
  if (state_ != State::kSpeaking) return;
  state_ = State::kStopping;
  stopSynthesizer("stopping");
}

// Only notes the wish; speech goes on until `mark` meets a suitable mark, and if none comes the
// message ends as usual.
void Module::pause() {
  if (state_ == State::kSpeaking) pauseAsked_ = true;
}

void Module::word(std::int64_t position, std::int64_t length) {
  if (state_ != State::kSpeaking || spokenEnd_.position == 0) return;
  if (position >= 0 && length >= 0 &&
      std::size_t(position) + std::size_t(length) >= spokenEnd_.position) {
    lastWordBegun_ = true;
  }
}

void Module::phoneme(int opcode) {
  if (state_ != State::kSpeaking || !lastWordBegun_) return;
  // Opcodes 0 and 1 are the engine's pauses (any other, a phoneme the table does not name
  // included, is a sound): the first after a sound of the last word is the silence that ends
  // the message. It is cut, so that END comes when the sound ends, not when the silence after
  // it has been played.
  if (opcode != 0 && opcode != 1) {
    lastWordSounded_ = true;
    return;
  }
  if (!lastWordSounded_) return;
  state_ = State::kEnding;
  stopSynthesizer("ending");
}

void Module::mark(const std::string& name) {
  if (state_ == State::kEnding) {
    // A mark after the last word that came before the cut: it is reported in its turn.
    const auto& trailing = spokenEnd_.marksAfter;
    if (trailingMarksSent_ < trailing.size() && trailing[trailingMarksSent_] == name) {
      ++trailingMarksSent_;
      out_.line(indexMarkEvent(name));
    }
    return;
  }
  if (state_ != State::kSpeaking) return;
  out_.line(indexMarkEvent(name));
  // Speech pauses at the first of speech-dispatcher's own marks after PAUSE: it has been heard
  // up to there, and speech-dispatcher speaks the rest from that mark when it resumes.
  if (pauseAsked_ && name.starts_with(kServerMarkPrefix)) {
    state_ = State::kPausing;
    stopSynthesizer("pausing");
  }
}

void Module::finished(bool finishedSpeaking) {
  switch (state_) {
    case State::kIdle:
      return;
    case State::kSpeaking:
      if (!finishedSpeaking) log_.write(1, "speaking failed before the end of the message");
      endUtterance(finishedSpeaking ? kEventEnd : kEventStop);
      return;
    case State::kStopping:
      endUtterance(finishedSpeaking ? kEventEnd : kEventStop);
      return;
    case State::kPausing:
      endUtterance(kEventPause);
      return;
    case State::kEnding:
      endUtterance(kEventEnd);
      return;
  }
}

void Module::endUtterance(const char* event) {
  // The marks after the last word that the cut silence held are still reported, before END.
  if (state_ == State::kEnding) {
    const auto& trailing = spokenEnd_.marksAfter;
    for (; trailingMarksSent_ < trailing.size(); ++trailingMarksSent_) {
      out_.line(indexMarkEvent(trailing[trailingMarksSent_]));
    }
  }
  out_.line(event);
  state_ = State::kIdle;
  pauseAsked_ = false;
}

void Module::checkStopDeadline() {
  if ((state_ != State::kStopping && state_ != State::kPausing && state_ != State::kEnding) ||
      Clock::now() < stopDeadline_) {
    return;
  }
  log_.write(1, "the synthesizer did not finish after it was stopped; starting a new one");
  endUtterance(state_ == State::kPausing  ? kEventPause
               : state_ == State::kEnding ? kEventEnd
                                          : kEventStop);
  synthesizer_.reset();
  voice_.clear();
  namedVoice_.clear();
}

// The deadline is looked at only after the loop returns, so an overdue stop is noticed no sooner
// than `seconds` or `wake` allows. The caller has to keep calling this while `busy()` is true.
void Module::runEvents(const std::function<bool()>& wake, double seconds) {
  Runtime::instance().runEventLoopUntil(wake, seconds);
  checkStopDeadline();
}

void Module::shutdown() {
  if (state_ == State::kIdle || !synthesizer_) return;
  try {
    Runtime::instance().call(synthesizer_, "stopSpeaking");
  } catch (const std::exception& error) {
    log_.write(1, std::string("stopping failed: ") + error.what());
  }
  // Nothing waits for the finish here: the message is dropped without a closing event, and
  // `finished` ignores what still comes.
  state_ = State::kIdle;
}

void Module::listVoices(const Request& request) {
  std::vector<std::string> lines;
  if (loaded_) {
    try {
      const std::string language = request.arguments.size() > 0 ? request.arguments[0] : "";
      const std::string variant = request.arguments.size() > 1 ? request.arguments[1] : "";
      lines = voices().listLines(language, variant);
    } catch (const std::exception& error) {
      log_.write(1, std::string("cannot list the voices: ") + error.what());
    }
  }
  // No plug-in, an error and a search without matches all give the same reply.
  if (lines.empty()) {
    out_.line(kCannotListVoices);
    return;
  }
  std::string reply;
  // The list is gathered into one text so that it goes out through a single `line` call, with no
  // event between its lines.
  for (const std::string& line : lines) reply += line + "\n";
  reply += kVoiceListSent;
  out_.line(reply);
}

void Module::debug(const Request& request) {
  const auto& args = request.arguments;
  // ON without a path falls through to the syntax error at the end. The level is raised only once
  // the file is open, so a failure changes neither the file nor the level.
  if (!args.empty() && args[0] == "ON" && args.size() >= 2) {
    if (!log_.redirect(args[1])) {
      out_.line(kCannotOpenDebugFile);
      return;
    }
    log_.setLevel(5);
    out_.line("200 OK DEBUGGING ON");
    return;
  }
  if (!args.empty() && args[0] == "OFF") {
    log_.restore();
    out_.line("200 OK DEBUGGING OFF");
    return;
  }
  out_.line(kBadSyntax);
}

}  // namespace sdzqv
