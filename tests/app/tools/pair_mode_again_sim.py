"""The phone simulator as a phone that resends its pairing-mode answer late:
each pairing code it receives is followed by the pairing-mode answer again,
REPEAT times (the first argument), before its verdict on the code. Every
further argument is the simulator's own."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import phone_sim  # noqa: E402

REPEAT = int(sys.argv[1])
_judge = phone_sim.PhoneSim._on_pin


def _on_pin(self, frame):
    for _ in range(REPEAT):
        self.send_pairing_mode(self.pair_mode)
    _judge(self, frame)


phone_sim.PhoneSim._on_pin = _on_pin

if __name__ == "__main__":
    sys.exit(phone_sim.main(sys.argv[2:]))
