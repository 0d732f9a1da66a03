"""A speech-dispatcher client for the tests of sd_zqv, on Debian's speechd bindings.

It reaches the server that SPEECHD_ADDRESS names and writes one JSON object a line on standard
output, each with "t", the monotonic clock's seconds (the clock the C++ side reads as
std::chrono::steady_clock), when the callback or step happened.

  speechd_client.py voices             every voice of the module "zqv"
  speechd_client.py marks SSML         speaks SSML with callbacks for marks, begin and end
  speechd_client.py pause TEXT A B     speaks TEXT, pauses A seconds after it began, resumes
                                       B seconds after the pause came, and waits for the end
"""

import json
import sys
import threading
import time

import speechd


def emit(**fields):
    fields["t"] = time.monotonic()
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def connect():
    client = speechd.SSIPClient("sd_zqv_test", autospawn=False)
    client.set_output_module("zqv")
    client.set_language("en-US")
    return client


def voices():
    client = connect()
    for name, language, variant in client.list_synthesis_voices():
        emit(event="voice", name=name, language=language, variant=variant)
    client.close()


def speak_and_wait(client, text, on_event=None, timeout=60):
    done = threading.Event()
    kinds = {
        speechd.CallbackType.BEGIN: "begin",
        speechd.CallbackType.END: "end",
        speechd.CallbackType.CANCEL: "cancel",
        speechd.CallbackType.PAUSE: "pause",
        speechd.CallbackType.RESUME: "resume",
        speechd.CallbackType.INDEX_MARK: "mark",
    }

    def callback(kind, index_mark=None):
        name = kinds.get(kind, str(kind))
        if index_mark is not None:
            emit(event=name, mark=index_mark)
        else:
            emit(event=name)
        if on_event:
            on_event(name)
        if name in ("end", "cancel"):
            done.set()

    client.speak(text, callback=callback, event_types=tuple(kinds))
    return done.wait(timeout)


def marks(ssml):
    client = connect()
    client.set_data_mode(speechd.DataMode.SSML)
    ok = speak_and_wait(client, ssml)
    client.close()
    return 0 if ok else 1


def pause(text, after_begin, pause_length):
    client = connect()
    began = threading.Event()
    paused = threading.Event()

    def on_event(name):
        if name == "begin":
            began.set()
        if name == "pause":
            paused.set()

    result = {}

    def run():
        result["ok"] = speak_and_wait(client, text, on_event)

    speaker = threading.Thread(target=run)
    speaker.start()
    if not began.wait(20):
        return 1
    time.sleep(after_begin)
    emit(event="asked-pause")
    client.pause()
    if not paused.wait(20):
        return 1
    time.sleep(pause_length)
    emit(event="asked-resume")
    client.resume()
    speaker.join(60)
    client.close()
    return 0 if result.get("ok") else 1


def main(argv):
    if argv[1] == "voices":
        voices()
        return 0
    if argv[1] == "marks":
        return marks(argv[2])
    if argv[1] == "pause":
        return pause(argv[2], float(argv[3]), float(argv[4]))
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
