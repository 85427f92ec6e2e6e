"""Times the NumPy reference of tests/voice/whisper_reference.py on one clip, its encoder passes apart,
and says which BLAS NumPy runs on. Prints one JSON line.
  reference_timing.py --config C --model M --tokenizer T --samples S [--float32]"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "voice"))
import numpy as np  # noqa: E402
import whisper_reference as wr  # noqa: E402


def blas():
    """The BLAS library NumPy's products run on, with its kernel and thread count where it tells them."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "unknown (python3-threadpoolctl is not installed)"
    libs = [i for i in threadpool_info() if i.get("user_api") == "blas"]
    if not libs:
        # NumPy linked against the reference libblas.so.3, which threadpoolctl does not list
        return "the reference BLAS (no optimised BLAS found)"
    i = libs[0]
    return "%s %s (%s, kernel %s, %s threads)" % (i.get("internal_api"), i.get("version"), os.path.basename(i.get("filepath", "")),
                                                  i.get("architecture"), i.get("num_threads"))


def main():
    ap = argparse.ArgumentParser()
    for a in ("--config", "--model", "--tokenizer", "--samples"):
        ap.add_argument(a, required=True)
    ap.add_argument("--float32", action="store_true")
    args = ap.parse_args()
    c = json.load(open(args.config))
    weights, quantized = wr.read_weights(args.model)
    model = wr.Whisper(weights, quantized, c, np.float32 if args.float32 else np.float64)
    tok = wr.Tokenizer(args.tokenizer)
    samples = np.fromfile(args.samples, "<f4")
    encoder = [0.0, 0.0]  # wall, CPU of the process (every BLAS thread)
    encode = model.encode

    def timed_encode(mel):
        t, c = time.perf_counter(), time.process_time()
        out = encode(mel)
        encoder[0] += time.perf_counter() - t
        encoder[1] += time.process_time() - c
        return out

    model.encode = timed_encode
    trace = {}
    t0 = time.perf_counter()
    text = wr.transcribe(model, tok, samples, wr.suppress_mask(c), trace)
    seconds = time.perf_counter() - t0
    tokens = sum(len(s["tokens"]) - 2 for s in trace["segments"])
    print(json.dumps({"seconds": seconds, "encoder": encoder[0], "encoder_cpu": encoder[1], "tokens": tokens, "text": text, "blas": blas()}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
