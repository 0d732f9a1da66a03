"""Figures of sd_zqv under speech-dispatcher, for the record (a program, not a test).

Run it with /usr/bin/python3 (Debian's speechd bindings) against a running speech-dispatcher
(SPEECHD_ADDRESS) whose module MODULE speaks on a sound server whose default sink's monitor
parec can record (PULSE_SERVER), such as the private ones of scripts/sound-server.sh.

  sd_zqv_figures.py MODULE capitals    length of "Hello World NASA" and of "A" with each
                                       cap_let_recogn
  sd_zqv_figures.py MODULE voices      median pitch of each voice type
  sd_zqv_figures.py MODULE end         how long after the last sound END comes
  sd_zqv_figures.py MODULE cancels N   seconds for N pairs of speak and cancel
  sd_zqv_figures.py MODULE soak SEED N messages of a seeded random sequence of speak, pause,
                                       resume and cancel that got no END or CANCEL, or more
"""

import array
import json
import random
import statistics
import subprocess
import sys
import threading
import time

import speechd

RATE = 22050
LOUD = 600
K = speechd.CallbackType


class Recording:
    """What the default sink plays, from now until stop(), with the monotonic time of its start."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["parec", "-d", "@DEFAULT_MONITOR@", "--format=s16le", "--rate=%d" % RATE,
             "--channels=1", "--raw", "--latency-msec=10"], stdout=subprocess.PIPE)
        self.data = bytearray()
        self.started = None
        self.reader = threading.Thread(target=self._read)
        self.reader.start()
        while self.started is None:
            time.sleep(0.005)

    def _read(self):
        while True:
            chunk = self.process.stdout.read(441)
            if not chunk:
                return
            if self.started is None:
                self.started = time.monotonic() - len(chunk) / 2 / RATE
            self.data += chunk

    def stop(self):
        self.process.terminate()
        self.reader.join()
        samples = array.array("h")
        samples.frombytes(bytes(self.data[:len(self.data) // 2 * 2]))
        return samples


def loud_span(samples):
    loud = [i for i in range(len(samples)) if abs(samples[i]) > LOUD]
    return (loud[0], loud[-1] + 1) if loud else None


def median_pitch(samples):
    x = samples[::2]
    rate = RATE // 2
    n, hop = int(0.03 * rate), int(0.02 * rate)
    lo, hi = rate // 400, rate // 60
    pitches = []
    for start in range(0, len(x) - n - hi, hop):
        f = x[start:start + n + hi]
        energy = sum(v * v for v in f[:n])
        if energy < n * 1500 ** 2:
            continue
        best, lag = 0.0, 0
        for candidate in range(lo, hi):
            c = sum(f[i] * f[i + candidate] for i in range(0, n, 2))
            if c > best:
                best, lag = c, candidate
        if lag and best > 0.3 * energy / 2:
            pitches.append(rate / lag)
    return statistics.median(pitches) if pitches else 0


def connect(module):
    client = speechd.SSIPClient("sd_zqv_figures", autospawn=False)
    client.set_output_module(module)
    client.set_language("en-US")
    return client


def speak(client, text, char=False):
    """Speaks and waits; the monotonic times of the events by kind."""
    done = threading.Event()
    times = {}

    def callback(kind, index_mark=None):
        times.setdefault(str(kind).split(".")[-1].lower(), time.monotonic())
        if kind in (K.END, K.CANCEL):
            done.set()

    events = (K.BEGIN, K.END, K.CANCEL)
    if char:
        client.char(text)
        time.sleep(3)
    else:
        client.speak(text, callback=callback, event_types=events)
        done.wait(30)
    return times


def heard(client, text, char=False):
    recording = Recording()
    times = speak(client, text, char)
    time.sleep(0.4)
    samples = recording.stop()
    return recording, samples, times


def capitals(module):
    client = connect(module)
    for mode in ("none", "spell", "icon"):
        client.set_cap_let_recogn(mode)
        for text, char in (("Hello World NASA", False), ("A", True), ("a", True)):
            _, samples, _ = heard(client, text, char)
            span = loud_span(samples)
            length = (span[1] - span[0]) / RATE if span else 0
            print("%-5s %-16s %.2f s  median pitch %.0f Hz" % (
                mode, ("char " if char else "") + text, length,
                median_pitch(samples[span[0]:span[1]]) if span else 0))
    client.close()


def voices(module):
    client = connect(module)
    for voice in ("male1", "female1", "child_male", "child_female"):
        client.set_voice(voice)
        _, samples, _ = heard(client, "The quick brown fox jumps over the lazy dog")
        span = loud_span(samples)
        print("%-12s median pitch %.0f Hz" % (voice, median_pitch(samples[span[0]:span[1]])))
    client.close()


def end(module):
    client = connect(module)
    for text in ("Second button push button.", "Hello.", "One, two, three. Four!"):
        recording, samples, times = heard(client, text)
        span = loud_span(samples)
        last = recording.started + span[1] / RATE
        print("%-28s END %.0f ms after the last sound" % (text, (times["end"] - last) * 1000))
    client.close()


def cancels(module, count):
    client = connect(module)
    start = time.monotonic()
    for i in range(count):
        client.speak("Message number %d, which is cancelled at once." % i)
        client.cancel()
    print("%d pairs of speak and cancel: %.2f s" % (count, time.monotonic() - start))
    client.close()


def soak(module, seed, count):
    rng = random.Random(seed)
    client = connect(module)
    lock = threading.Lock()
    events = {}

    def callback_for(i):
        def callback(kind, index_mark=None):
            with lock:
                events[i].append(str(kind).split(".")[-1].lower())
        return callback

    words = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima".split()

    def sentence():
        return " ".join(rng.choice(words) for _ in range(rng.randint(1, 4))).capitalize() + \
            rng.choice([".", "!", "?"])

    ssml_mode = None
    for i in range(count):
        ssml = rng.random() < 0.5
        if ssml != ssml_mode:
            client.set_data_mode(speechd.DataMode.SSML if ssml else speechd.DataMode.TEXT)
            ssml_mode = ssml
        n = rng.randint(1, 3)
        if ssml:
            body = " ".join(sentence() + (' <mark name="m%d"/>' % j if rng.random() < 0.5 else "")
                            for j in range(n))
            text = "<speak>" + body + "</speak>"
        else:
            text = " ".join(sentence() for _ in range(n)) + rng.choice(["", " "])
        events[i] = []
        client.speak(text, callback=callback_for(i),
                     event_types=(K.BEGIN, K.END, K.CANCEL, K.PAUSE, K.RESUME, K.INDEX_MARK))
        for _ in range(rng.randint(0, 2)):
            step = rng.choice(["sleep", "sleep", "pause", "resume", "cancel", "stop"])
            if step == "sleep":
                time.sleep(rng.choice([0.0, 0.01, 0.05, 0.2, 0.5]))
            else:
                getattr(client, step)()
    client.resume()
    time.sleep(1.0)
    client.cancel()

    def ends(kinds):
        return sum(1 for kind in kinds if kind in ("end", "cancel"))

    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with lock:
            if all(ends(kinds) >= 1 for kinds in events.values()):
                break
        time.sleep(0.1)
    time.sleep(0.5)
    with lock:
        bad = {i: kinds for i, kinds in events.items() if ends(kinds) != 1}
    print(json.dumps({"messages": count, "without exactly one END or CANCEL": bad}))
    client.close()
    return 1 if bad else 0


def main(argv):
    module, what = argv[1], argv[2]
    if what == "capitals":
        capitals(module)
    elif what == "voices":
        voices(module)
    elif what == "end":
        end(module)
    elif what == "cancels":
        cancels(module, int(argv[3]))
    elif what == "soak":
        return soak(module, int(argv[3]), int(argv[4]))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
