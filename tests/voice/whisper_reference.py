#!/usr/bin/env python3
"""An independent NumPy implementation of Whisper, written from the published model description
(Radford et al., "Robust Speech Recognition via Large-Scale Weak Supervision": log-mel front end, two
convolutions with GELU, sinusoidal positions, pre-norm Transformer encoder and decoder with learned
positions, cross-attention and an output projection tied to the token embedding), with the greedy
decoding rules of our dictation (fixed two-token prompt, suppress mask, step cap, repetition guard,
segment joining).

It also makes what the comparison needs: random-weight checkpoints with normal weights scaled by their
fan-in at the real vocabulary size, written as GGUF (Q8_0 matrices) and as safetensors (F32 and F16),
a byte-level tokenizer.json of real size, and speech made by espeak-ng.

  whisper_reference.py test --tool <whisper_trace_tool> --work <dir>
      writes the models and clips, runs our transcription on each and compares stage by stage.
  whisper_reference.py make --work <dir> --shape tiny|distil-medium [--formats ...]
  whisper_reference.py transcribe --work <dir> --model <file> --samples <file> [--float32]
      used by the benchmark: prints the transcript and the seconds the reference took.
"""

import argparse
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

# ---------------------------------------------------------------------------------------------------
# Configuration

SUPPRESS = [1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93, 357, 366, 438,
            532, 685, 705, 796, 930, 1058, 1220, 1267, 1279, 1303, 1343, 1377, 1391, 1635, 1782, 1875, 2162, 2361,
            2488, 3467, 4008, 4211, 4600, 4808, 5299, 5855, 6329, 7203, 9609, 9959, 10563, 10786, 11420, 11709,
            11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935,
            27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146, 50257, 50357, 50358, 50359,
            50360, 50361]

VOCAB = 51864  # the English-only vocabulary: 50,256 byte-level tokens and 1,608 special ones

SHAPES = {
    # small enough for a fast test; the vocabulary, positions and tokenizer are the real ones
    "test": dict(d_model=128, encoder_layers=2, decoder_layers=2, encoder_attention_heads=2, decoder_attention_heads=2),
    "tiny": dict(d_model=384, encoder_layers=4, decoder_layers=4, encoder_attention_heads=6, decoder_attention_heads=6),
    "distil-medium": dict(d_model=1024, encoder_layers=24, decoder_layers=2, encoder_attention_heads=16,
                          decoder_attention_heads=16),
}


def config_of(shape):
    c = dict(num_mel_bins=80, max_source_positions=1500, vocab_size=VOCAB, max_target_positions=448,
             suppress_tokens=SUPPRESS)
    c.update(SHAPES[shape])
    return c


def tensor_shapes(c):
    """Checkpoint names and shapes (outermost first), as in the published checkpoints."""
    d, out = c["d_model"], []

    def linear(p, rows, cols, bias=True):
        out.append((p + ".weight", (rows, cols)))
        if bias:
            out.append((p + ".bias", (rows,)))

    def norm(p):
        out.append((p + ".weight", (d,)))
        out.append((p + ".bias", (d,)))

    def attention(p):
        linear(p + ".q_proj", d, d)
        linear(p + ".k_proj", d, d, bias=False)
        linear(p + ".v_proj", d, d)
        linear(p + ".out_proj", d, d)

    out.append(("model.encoder.conv1.weight", (d, c["num_mel_bins"], 3)))
    out.append(("model.encoder.conv1.bias", (d,)))
    out.append(("model.encoder.conv2.weight", (d, d, 3)))
    out.append(("model.encoder.conv2.bias", (d,)))
    for i in range(c["encoder_layers"]):
        p = "model.encoder.layers.%d" % i
        attention(p + ".self_attn")
        norm(p + ".self_attn_layer_norm")
        linear(p + ".fc1", 4 * d, d)
        linear(p + ".fc2", d, 4 * d)
        norm(p + ".final_layer_norm")
    norm("model.encoder.layer_norm")
    out.append(("model.decoder.embed_tokens.weight", (c["vocab_size"], d)))
    out.append(("model.decoder.embed_positions.weight", (c["max_target_positions"], d)))
    for i in range(c["decoder_layers"]):
        p = "model.decoder.layers.%d" % i
        attention(p + ".self_attn")
        norm(p + ".self_attn_layer_norm")
        attention(p + ".encoder_attn")
        norm(p + ".encoder_attn_layer_norm")
        linear(p + ".fc1", 4 * d, d)
        linear(p + ".fc2", d, 4 * d)
        norm(p + ".final_layer_norm")
    norm("model.decoder.layer_norm")
    return out


def random_weights(c, seed):
    """Normal weights: matrices and kernels with standard deviation 1/sqrt(fan-in), small biases, layer
    norms near identity, token embeddings giving logits a spread of about 2, and learned positions large
    enough that a token does not simply choose itself again."""
    rng = np.random.default_rng(seed)
    d, w = c["d_model"], {}
    for name, shape in tensor_shapes(c):
        if name.endswith("embed_tokens.weight"):
            v = rng.normal(0, 2 / math.sqrt(d), shape)
        elif name.endswith("embed_positions.weight"):
            v = rng.normal(0, 1, shape)
        elif "layer_norm" in name and name.endswith(".weight"):
            v = 1 + rng.normal(0, 0.1, shape)
        elif name.endswith(".bias"):
            v = rng.normal(0, 0.05, shape)
        else:
            fan_in = int(np.prod(shape[1:]))
            v = rng.normal(0, 1 / math.sqrt(fan_in), shape)
        w[name] = v.astype(np.float32)
    # Published checkpoints also carry the encoder's position table; the loader computes its own.
    w["model.encoder.embed_positions.weight"] = rng.normal(0, 1, (c["max_source_positions"], d)).astype(np.float32)
    return w


def steered_weights(c, seed, steer=3.0):
    """Random weights whose learned decoder positions each lean towards a token of their own (distinct
    ordinary tokens, none suppressed), so that greedy decoding neither ends nor repeats and runs to the
    step cap. The layers stay random: the self-attention over every earlier step, its cache included,
    and the cross-attention still shape each step's logits."""
    w = random_weights(c, seed)
    rng = np.random.default_rng(seed + 1000)
    emb = w["model.decoder.embed_tokens.weight"].astype(np.float64)
    banned = set(c["suppress_tokens"])
    pool = np.array([t for t in range(256, 50256) if t not in banned])
    targets = rng.choice(pool, size=c["max_target_positions"], replace=False)
    pos = w["model.decoder.embed_positions.weight"].astype(np.float64)
    unit = emb[targets] / np.linalg.norm(emb[targets], axis=1, keepdims=True)
    pos = pos + steer * math.sqrt(c["d_model"]) * unit
    w["model.decoder.embed_positions.weight"] = pos.astype(np.float32)
    return w


# ---------------------------------------------------------------------------------------------------
# Weights files: safetensors (8-byte little-endian header length, JSON header, data) and GGUF version 3.

def write_safetensors(path, weights, dtype):
    header, chunks, offset = {"__metadata__": {"format": "pt"}}, [], 0
    for name, v in weights.items():
        data = v.astype(np.float16 if dtype == "F16" else np.float32).tobytes()
        header[name] = {"dtype": dtype, "shape": list(v.shape), "data_offsets": [offset, offset + len(data)]}
        chunks.append(data)
        offset += len(data)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for ch in chunks:
            f.write(ch)


def read_safetensors(path):
    raw = open(path, "rb").read()
    n = struct.unpack("<Q", raw[:8])[0]
    header = json.loads(raw[8:8 + n])
    base, out = 8 + n, {}
    kinds = {"F32": np.float32, "F16": np.float16}
    for name, t in header.items():
        if name == "__metadata__":
            continue
        b, e = t["data_offsets"]
        out[name] = np.frombuffer(raw[base + b:base + e], dtype=kinds[t["dtype"]]).reshape(t["shape"]).astype(np.float32)
    return out, set()


GGUF_F32, GGUF_F16, GGUF_Q8_0 = 0, 1, 8
QK = 32  # values in a Q8_0 block: one half-precision scale, then 32 signed bytes


def q8_0_quantize(x):
    """Q8_0 blocks of the rows of x (last axis a multiple of 32): scale = max |x| / 127 stored in half
    precision, values rounded to the nearest integer of x / scale."""
    blocks = x.reshape(-1, QK).astype(np.float32)
    amax = np.abs(blocks).max(axis=1)
    d = (amax / 127).astype(np.float32)
    inv = np.divide(1, d, out=np.zeros_like(d), where=d != 0)
    q = blocks * inv[:, None]
    q = (np.sign(q) * np.floor(np.abs(q) + 0.5)).astype(np.int8)
    return d.astype(np.float16), q


def q8_0_bytes(x):
    d, q = q8_0_quantize(x)
    rec = np.zeros(len(d), dtype=[("d", "<f2"), ("q", "i1", (QK,))])
    rec["d"], rec["q"] = d, q
    return rec.tobytes()


def q8_0_dequantize(raw, shape):
    rec = np.frombuffer(raw, dtype=[("d", "<f2"), ("q", "i1", (QK,))])
    return (rec["q"].astype(np.float32) * rec["d"].astype(np.float32)[:, None]).reshape(shape)


def gguf_string(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def write_gguf(path, weights):
    """Matrices whose rows are whole Q8_0 blocks are stored as Q8_0, everything else as F32."""
    infos, datas, offset = [], [], 0
    for name, v in weights.items():
        q8 = v.ndim == 2 and v.shape[-1] % QK == 0
        data = q8_0_bytes(v) if q8 else v.astype(np.float32).tobytes()
        infos.append(gguf_string(name) + struct.pack("<I", v.ndim) +
                     b"".join(struct.pack("<Q", n) for n in reversed(v.shape)) +
                     struct.pack("<IQ", GGUF_Q8_0 if q8 else GGUF_F32, offset))
        pad = (-len(data)) % 32
        datas.append(data + b"\0" * pad)
        offset += len(data) + pad
    kv = gguf_string("general.architecture") + struct.pack("<I", 8) + gguf_string("whisper")
    head = b"GGUF" + struct.pack("<IQQ", 3, len(infos), 1) + kv + b"".join(infos)
    head += b"\0" * ((-len(head)) % 32)
    with open(path, "wb") as f:
        f.write(head)
        for dt in datas:
            f.write(dt)


def read_gguf(path):
    raw = open(path, "rb").read()
    pos = 0

    def take(fmt):
        nonlocal pos
        v = struct.unpack_from("<" + fmt, raw, pos)
        pos += struct.calcsize("<" + fmt)
        return v[0] if len(v) == 1 else v

    def string():
        nonlocal pos
        n = take("Q")
        s = raw[pos:pos + n].decode()
        pos += n
        return s

    scalar = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(t):
        if t == 8:
            return string()
        if t == 9:
            it, n = take("I"), take("Q")
            return [value(it) for _ in range(n)]
        return take(scalar[t])

    assert raw[:4] == b"GGUF"
    pos = 4
    version, n_tensors, n_kv = take("I"), take("Q"), take("Q")
    assert version == 3
    meta = {}
    for _ in range(n_kv):
        k = string()
        meta[k] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = string()
        nd = take("I")
        ne = [take("Q") for _ in range(nd)]
        infos.append((name, tuple(reversed(ne)), take("I"), take("Q")))
    align = meta.get("general.alignment", 32)
    base = pos + (-pos) % align
    out, quantized = {}, set()
    for name, shape, kind, off in infos:
        n = int(np.prod(shape))
        if kind == GGUF_F32:
            out[name] = np.frombuffer(raw, np.float32, n, base + off).reshape(shape).copy()
        elif kind == GGUF_F16:
            out[name] = np.frombuffer(raw, np.float16, n, base + off).reshape(shape).astype(np.float32)
        elif kind == GGUF_Q8_0:
            out[name] = q8_0_dequantize(raw[base + off:base + off + n // QK * 34], shape)
            quantized.add(name)
        else:
            raise ValueError("unsupported GGUF type %d" % kind)
    return out, quantized


def read_weights(path):
    return read_gguf(path) if path.endswith(".gguf") else read_safetensors(path)


# ---------------------------------------------------------------------------------------------------
# Tokenizer: byte-level BPE vocabulary (the GPT-2 byte alphabet) with Whisper's special tokens.

def byte_alphabet():
    """Printable bytes stand for themselves, the other 68 bytes for code points 256 upwards."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


def special_tokens():
    names = ["<|endoftext|>", "<|startoftranscript|>"] + ["<|lang%02d|>" % i for i in range(99)]
    names += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>",
              "<|notimestamps|>"]
    names += ["<|%.2f|>" % (i * 0.02) for i in range(1501)]
    return names


def tokenizer_document(entries=VOCAB, seed=7):
    """A tokenizer.json of `entries` tokens: the 256 byte tokens, made-up words (most with a leading
    space, some with accented letters) and, from id 50256, the special tokens."""
    rng = np.random.default_rng(seed)
    alpha = byte_alphabet()
    vocab, seen = {}, set()
    for b in range(256):
        vocab[alpha[b]] = b
        seen.add(alpha[b])
    letters = "abcdefghijklmnopqrstuvwxyz"
    accents = ["é", "ö", "ñ", "ü", "ç"]
    n_words = min(entries, 50256)
    while len(vocab) < n_words:
        k = int(rng.integers(1, 9))
        word = "".join(letters[i] for i in rng.integers(0, 26, k))
        if rng.random() < 0.05:
            word += accents[int(rng.integers(0, len(accents)))]
        if rng.random() < 0.7:
            word = " " + word
        text = "".join(alpha[b] for b in word.encode())
        if text not in seen:
            seen.add(text)
            vocab[text] = len(vocab)
    added = []
    names = special_tokens()
    names += ["<|extra%d|>" % i for i in range(max(0, entries - n_words - len(names)))]
    for i, name in enumerate(names[:max(0, entries - n_words)]):
        added.append({"id": n_words + i, "content": name, "single_word": False, "lstrip": False, "rstrip": False,
                      "normalized": False, "special": True})
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                      "end_of_word_suffix": "", "fuse_unk": False, "vocab": vocab, "merges": []}}


class Tokenizer:
    def __init__(self, path):
        doc = json.load(open(path, encoding="utf-8"))
        self.id_to_text = {i: t for t, i in doc["model"]["vocab"].items()}
        self.special = set()
        self.by_text = dict(doc["model"]["vocab"])
        for a in doc.get("added_tokens") or []:
            self.id_to_text[a["id"]] = a["content"]
            self.by_text[a["content"]] = a["id"]
            if a.get("special"):
                self.special.add(a["id"])
        self.unbyte = {ch: b for b, ch in byte_alphabet().items()}

    def decode(self, ids):
        text = "".join(self.id_to_text.get(i, "") for i in ids if i not in self.special)
        out = bytearray()
        for ch in text:
            if ch in self.unbyte:
                out.append(self.unbyte[ch])
            else:
                out += ch.encode()
        # ill-formed sequences become U+FFFD, one for each maximal ill-formed part (Unicode's practice)
        return out.decode("utf-8", errors="replace")


WHITE_SPACE = set(map(chr, [9, 10, 11, 12, 13, 0x20, 0x85, 0xA0, 0x1680] + list(range(0x2000, 0x200B)) +
                      [0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))


def trim(s):
    b, e = 0, len(s)
    while b < e and s[b] in WHITE_SPACE:
        b += 1
    while e > b and s[e - 1] in WHITE_SPACE:
        e -= 1
    return s[b:e]


# ---------------------------------------------------------------------------------------------------
# Log-mel front end: 25 ms periodic Hann windows every 10 ms, not centred, power spectrum of bins 0..200,
# Slaney mel filters, log10 floored at 1e-10, clamped to 8 below the loudest value, then (x + 4) / 4.

N_FFT, HOP, UNIT, SEGMENT = 400, 160, 1500, 3000


def slaney_mel_filters(n_mels=80, sr=16000, n_fft=N_FFT, fmax=8000.0):
    f_sp, min_log_hz = 200.0 / 3, 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0

    def hz_to_mel(f):
        return f / f_sp if f < min_log_hz else min_log_mel + math.log(f / min_log_hz) / logstep

    def mel_to_hz(m):
        return m * f_sp if m < min_log_mel else min_log_hz * math.exp(logstep * (m - min_log_mel))

    top = hz_to_mel(fmax)
    hz = np.array([mel_to_hz(top * k / (n_mels + 1)) for k in range(n_mels + 2)])
    bins = np.arange(n_fft // 2 + 1) * (sr / n_fft)
    w = np.zeros((n_mels, len(bins)))
    for i in range(n_mels):
        lo, mid, hi = hz[i], hz[i + 1], hz[i + 2]
        rising = (bins - lo) / (mid - lo)
        falling = (hi - bins) / (hi - mid)
        w[i] = 2.0 / (hi - lo) * np.maximum(0, np.minimum(rising, falling))
    return w.astype(np.float32)


def frame_counts(n):
    content = n // HOP
    total = -(-content // UNIT) * UNIT + UNIT
    return total, min(total, max(content, 1))


def log_mel(samples, n_mels=80):
    total, _ = frame_counts(len(samples))
    padded = np.zeros((total - 1) * HOP + N_FFT, dtype=np.float64)
    padded[:len(samples)] = samples
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)  # periodic
    frames = np.lib.stride_tricks.sliding_window_view(padded, N_FFT)[::HOP][:total]
    power = np.abs(np.fft.rfft(frames * window, axis=1)) ** 2  # [frames, 201]
    mel = slaney_mel_filters(n_mels).astype(np.float64) @ power.T  # [n_mels, frames]
    mel = np.log10(np.maximum(mel, 1e-10))
    mel = np.maximum(mel, mel.max() - 8.0)
    return (mel + 4.0) / 4.0


# ---------------------------------------------------------------------------------------------------
# The network. Activations are rows: x has shape [positions, d_model].

class Whisper:
    def __init__(self, weights, quantized, config, dtype=np.float64):
        self.c, self.dt = config, dtype
        self.w = {k: v.astype(dtype) for k, v in weights.items()}
        # A Q8_0 matrix is multiplied with its input quantized to Q8_0 blocks along the inner axis, as the
        # tensor library's quantized products do; the reference does the same so the two stay comparable.
        self.quantized = quantized

    def q8_input(self, name, x):
        if name not in self.quantized:
            return x
        d, q = q8_0_quantize(x.astype(np.float32))
        return (q.astype(np.float32) * d.astype(np.float32)[:, None]).reshape(x.shape).astype(self.dt)

    def linear(self, x, p, bias=True):
        y = self.q8_input(p + ".weight", x) @ self.w[p + ".weight"].T
        return y + self.w[p + ".bias"] if bias else y

    def norm(self, x, p, eps=1e-5):
        mu = x.mean(axis=-1, keepdims=True)
        var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
        return (x - mu) / np.sqrt(var + eps) * self.w[p + ".weight"] + self.w[p + ".bias"]

    def gelu(self, x):
        e = erf(x / math.sqrt(2.0)) if self.dt == np.float64 else erf_single(x / np.float32(math.sqrt(2.0)))
        return (0.5 * x * (1.0 + e)).astype(self.dt)

    @staticmethod
    def softmax(x):
        x = x - x.max(axis=-1, keepdims=True)
        e = np.exp(x)
        return e / e.sum(axis=-1, keepdims=True)

    def attention(self, q, k, v, heads, causal_offset=None):
        t, d = q.shape
        hd = d // heads
        qh = q.reshape(t, heads, hd).transpose(1, 0, 2)
        kh = k.reshape(k.shape[0], heads, hd).transpose(1, 0, 2)
        vh = v.reshape(v.shape[0], heads, hd).transpose(1, 0, 2)
        s = qh @ kh.transpose(0, 2, 1) / math.sqrt(hd)
        if causal_offset is not None:
            allowed = np.arange(k.shape[0])[None, :] <= (np.arange(t)[:, None] + causal_offset)
            s = np.where(allowed[None], s, -np.inf)
        return (self.softmax(s) @ vh).transpose(1, 0, 2).reshape(t, d)

    def conv(self, x, p, stride):
        """x [T, C_in]; kernel [C_out, C_in, 3]; padding 1."""
        k = self.w[p + ".weight"]
        xp = np.pad(x, ((1, 1), (0, 0)))
        t_out = (x.shape[0] + 2 - 3) // stride + 1
        cols = np.stack([xp[j:j + stride * (t_out - 1) + 1:stride] for j in range(3)], axis=2)  # [T', C_in, 3]
        return self.gelu(cols.reshape(t_out, -1) @ k.reshape(k.shape[0], -1).T + self.w[p + ".bias"])

    def sinusoids(self, length, channels):
        inc = math.log(10000) / (channels // 2 - 1)
        inv = np.exp(-inc * np.arange(channels // 2))
        t = np.arange(length)[:, None] * inv[None, :]
        return np.concatenate([np.sin(t), np.cos(t)], axis=1)

    def encode(self, mel):
        """mel [n_mels, frames] -> features [frames / 2, d_model]."""
        c = self.c
        x = self.conv(mel.T.astype(self.dt), "model.encoder.conv1", 1)
        x = self.conv(x, "model.encoder.conv2", 2)
        x = x + self.sinusoids(x.shape[0], c["d_model"]).astype(self.dt)
        for i in range(c["encoder_layers"]):
            p = "model.encoder.layers.%d" % i
            h = self.norm(x, p + ".self_attn_layer_norm")
            a = self.attention(self.linear(h, p + ".self_attn.q_proj"), self.linear(h, p + ".self_attn.k_proj", False),
                               self.linear(h, p + ".self_attn.v_proj"), c["encoder_attention_heads"])
            x = x + self.linear(a, p + ".self_attn.out_proj")
            h = self.norm(x, p + ".final_layer_norm")
            x = x + self.linear(self.gelu(self.linear(h, p + ".fc1")), p + ".fc2")
        return self.norm(x, "model.encoder.layer_norm")

    def cross_kv(self, features):
        out = []
        for i in range(self.c["decoder_layers"]):
            p = "model.decoder.layers.%d.encoder_attn" % i
            out.append((self.linear(features, p + ".k_proj", False), self.linear(features, p + ".v_proj")))
        return out

    def decode(self, tokens, cross, cache=None):
        """Logits of the last token. Without a cache the whole sequence is computed; with one (a list that
        holds each layer's keys and values of the tokens before) only the tokens not yet in it."""
        c = self.c
        past = 0 if cache is None or not cache else cache[0][0].shape[0]
        new = np.asarray(tokens[past:])
        emb = self.w["model.decoder.embed_tokens.weight"]
        x = emb[new] + self.w["model.decoder.embed_positions.weight"][past:past + len(new)]
        for i in range(c["decoder_layers"]):
            p = "model.decoder.layers.%d" % i
            h = self.norm(x, p + ".self_attn_layer_norm")
            k, v = self.linear(h, p + ".self_attn.k_proj", False), self.linear(h, p + ".self_attn.v_proj")
            if cache is not None:
                if len(cache) <= i:
                    cache.append((k, v))
                else:
                    cache[i] = (np.concatenate([cache[i][0], k]), np.concatenate([cache[i][1], v]))
                k, v = cache[i]
            a = self.attention(self.linear(h, p + ".self_attn.q_proj"), k, v, c["decoder_attention_heads"], past)
            x = x + self.linear(a, p + ".self_attn.out_proj")
            h = self.norm(x, p + ".encoder_attn_layer_norm")
            a = self.attention(self.linear(h, p + ".encoder_attn.q_proj"), cross[i][0], cross[i][1],
                               c["decoder_attention_heads"])
            x = x + self.linear(a, p + ".encoder_attn.out_proj")
            h = self.norm(x, p + ".final_layer_norm")
            x = x + self.linear(self.gelu(self.linear(h, p + ".fc1")), p + ".fc2")
        x = self.norm(x, "model.decoder.layer_norm")
        last = x[-1:]
        return (self.q8_input("model.decoder.embed_tokens.weight", last) @ emb.T)[0]


_erf = np.frompyfunc(math.erf, 1, 1)


def erf(x):
    """erf in double precision (NumPy has none): the C library's, element by element."""
    x = np.asarray(x, dtype=np.float64)
    return _erf(x).astype(np.float64)


def erf_single(x):
    """erf to 1.5e-7 (Abramowitz and Stegun 7.1.26), enough for single precision."""
    a = np.abs(x)
    t = 1 / (1 + np.float32(0.3275911) * a)
    y = 1 - (((((np.float32(1.061405429) * t - np.float32(1.453152027)) * t) + np.float32(1.421413741)) * t -
              np.float32(0.284496736)) * t + np.float32(0.254829592)) * t * np.exp(-a * a)
    return np.sign(x) * y


def repeats(generated):
    g = len(generated)
    for k in range(1, 7):
        if g >= 4 * k and all(generated[g - k:g] == generated[g - (b + 1) * k:g - b * k] for b in range(1, 4)):
            return True
    return False


def argmax_total_order(v):
    """Index of the largest value in IEEE 754 total order, the highest among equal ones."""
    keys = v.astype(np.float32).view(np.int32).astype(np.int64)
    keys = np.where(keys < 0, keys ^ 0x7FFFFFFF, keys)
    best = keys.max()
    return int(np.flatnonzero(keys == best)[-1])


def transcribe(model, tok, samples, mask, trace=None, full_check_every=0):
    """The greedy loop: per 30 s segment, prompt [sot, notimestamps], at most max_target/2 steps, end at
    end-of-text, at the decoder's context or at four repeated blocks of 1..6 tokens."""
    c = model.c
    sot, eot, nots = tok.by_text["<|startoftranscript|>"], tok.by_text["<|endoftext|>"], tok.by_text["<|notimestamps|>"]
    mel = log_mel(samples, c["num_mel_bins"])
    total, content = frame_counts(len(samples))
    if trace is not None:
        trace["mel"] = mel
        trace["segments"] = []
    transcript, s = "", 0
    while s < content:
        length = min(total - s, SEGMENT)
        features = model.encode(mel[:, s:s + length])
        cross = model.cross_kv(features)
        tokens, cache, seg_logits = [sot, nots], [], []
        for step in range(c["max_target_positions"] // 2):
            logits = model.decode(tokens, cross, cache) + mask
            if full_check_every and step % full_check_every == 0 and step > 0:
                full = model.decode(tokens, cross) + mask
                fin = np.isfinite(full)
                assert np.allclose(full[fin], logits[fin], rtol=1e-9, atol=1e-9), "reference cache disagrees"
            seg_logits.append(logits)
            nxt = argmax_total_order(logits)
            if nxt == eot or len(tokens) >= c["max_target_positions"]:
                break
            tokens.append(nxt)
            if repeats(tokens[2:]):
                break
        text = trim(tok.decode(tokens))
        if trace is not None:
            trace["segments"].append(dict(features=features, logits=seg_logits, tokens=tokens, text=text))
        if text:
            transcript += (" " if transcript else "") + text
        s += length
    return trim(transcript)


def suppress_mask(c):
    m = np.zeros(c["vocab_size"])
    for i in c["suppress_tokens"]:
        if i < c["vocab_size"]:
            m[i] = -np.inf
    return m


# ---------------------------------------------------------------------------------------------------
# Audio

def espeak(text, path):
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", path, text], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(path) as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
    return to_16k(x, rate)


def to_16k(x, rate):
    """Linear interpolation onto the 16 kHz grid, the last sample repeated past the end."""
    r = rate / 16000.0
    m = max(int(len(x) // r), 1)
    p = r * np.arange(m)
    i0 = np.floor(p).astype(np.int64)
    a, b = np.minimum(i0, len(x) - 1), np.minimum(i0 + 1, len(x) - 1)
    wgt = (p - i0).astype(np.float32)
    return (x[a] + (x[b] - x[a]) * wgt).astype(np.float32)


def clips(work):
    speech = espeak("The quick brown fox jumps over the lazy dog. Please send the quarterly report by Friday.",
                    os.path.join(work, "speech.wav"))
    later = espeak("Second part of the dictation, after a long pause.", os.path.join(work, "later.wav"))
    two = np.zeros(16000 * 34, dtype=np.float32)
    two[:len(speech)] = speech
    n = min(len(later), 16000 * 3)
    two[16000 * 31:16000 * 31 + n] = later[:n]
    return {"speech": speech, "silence": np.zeros(16000 * 2, dtype=np.float32), "two-segments": two}


# ---------------------------------------------------------------------------------------------------
# The comparison

def rel_l2(a, b):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    fin = np.isfinite(b)
    return float(np.linalg.norm(a[fin] - b[fin]) / max(np.linalg.norm(b[fin]), 1e-30))


def max_abs(a, b):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    fin = np.isfinite(b)
    return float(np.max(np.abs(a[fin] - b[fin]))) if fin.any() else 0.0


# Tolerances per stage. The spectrogram is computed in single precision by our side (a 400-point
# transform and a filter sum per value) and in double precision here. The network stages get a relative
# L2 bound: float32 arithmetic against float64 gives about 1e-6, and Q8_0 weights (activations rounded
# into Q8_0 blocks on both sides) about 1e-4 to 1e-2, because a value that lands on a rounding edge may
# round the other way on one side, and the next product carries that on.
TOL = {
    "mel_max_abs": 2e-4,
    "features_rel": {"f32": 1e-5, "f16": 1e-5, "q8": 1e-2},
    "logits_rel": {"f32": 1e-5, "f16": 1e-5, "q8": 3e-2},
}


def teacher_forced(ref_model, tok, cross, tokens, ours_logits, mask, kind, check_every=37):
    """The reference decoder fed our own tokens, step by step: at step s it sees the prompt and our first
    s choices, as our decoder did, so every step's logits are comparable however early the two sides
    might have parted when left to choose. Each step's logits must lie within the bound; where our
    choice is not the reference's best token, the reference's margin between the two must be below that
    step's measured difference (the largest gap between the two sides' logits): a near-tie decided by
    rounding, not a wrong step. Gives (errors, worst rel L2, worst max abs, partings)."""
    c = ref_model.c
    eot = tok.by_text["<|endoftext|>"]
    cap = c["max_target_positions"] // 2
    errors, partings, worst, worst_abs, cache = [], [], 0.0, 0.0, []
    steps = len(ours_logits)
    if steps == 0:
        return ["no decoding step on our side"], 0.0, 0.0, []
    if len(tokens) - 2 not in (steps, steps - 1):
        return ["%d tokens after the prompt for %d steps" % (len(tokens) - 2, steps)], 0.0, 0.0, []
    for s in range(steps):
        prefix = tokens[:2 + s]
        ref = ref_model.decode(prefix, cross, cache) + mask
        if check_every and s % check_every == 0 and s > 0:
            full = ref_model.decode(prefix, cross) + mask
            fin = np.isfinite(full)
            assert np.allclose(full[fin], ref[fin], rtol=1e-9, atol=1e-9), "reference cache disagrees"
        ours = ours_logits[s]
        if not np.array_equal(np.isinf(ours), np.isinf(ref)):
            errors.append("step %d suppresses other tokens" % s)
            continue
        e, diff = rel_l2(ours, ref), max_abs(ours, ref)
        worst, worst_abs = max(worst, e), max(worst_abs, diff)
        if e > TOL["logits_rel"][kind]:
            errors.append("step %d logits rel L2 %.3g (max abs %.3g, limit %.0e)" % (s, e, diff, TOL["logits_rel"][kind]))
            continue  # a step out of bound explains no parting
        chosen = tokens[2 + s] if 2 + s < len(tokens) else eot
        if chosen != argmax_total_order(ours):
            errors.append("step %d: our token %d is not our logits' best %d" % (s, chosen, argmax_total_order(ours)))
        best = argmax_total_order(ref)
        if chosen != best:
            margin = float(ref[best] - ref[chosen])
            if margin < diff:
                partings.append((s, margin, diff))
            else:
                errors.append("step %d: ours chose %d, the reference %d by a margin of %.3g, above the step's "
                              "difference %.3g" % (s, chosen, best, margin, diff))
    # The stopping rules, applied to our tokens: no earlier stop, and the last step one that stops.
    for s in range(steps - 1):
        if repeats(tokens[2:3 + s]):
            errors.append("our decoding went on after four repeated blocks at step %d" % s)
            break
    ended = (len(tokens) - 2 == steps - 1) or steps == cap or repeats(tokens[2:])
    if not ended:
        errors.append("our decoding stopped after %d steps without a reason" % steps)
    return errors, worst, worst_abs, partings


def run_case(tool, work, fmt, model_path, profile, config_path, tok_path, clip_name, samples, ref_model, tok, mask,
             tag_name=None):
    clip_name = tag_name or clip_name
    out = os.path.join(work, "out-%s-%s" % (fmt, clip_name))
    shutil.rmtree(out, ignore_errors=True)
    sp = os.path.join(work, clip_name + ".f32")
    samples.astype("<f4").tofile(sp)
    r = subprocess.run([tool, profile, config_path, model_path, tok_path, sp, out], capture_output=True, text=True)
    if r.returncode != 0:
        return ["%s/%s: our transcription failed: %s" % (fmt, clip_name, (r.stderr or r.stdout).strip())], []
    c = ref_model.c
    ours_text = open(os.path.join(out, "transcript.txt"), encoding="utf-8").read()
    kind = "q8" if fmt == "gguf-q8_0" else fmt.split("-")[-1]
    errors, lines = [], []
    tag = "%-16s %-13s" % (fmt, clip_name)
    mel_ref = log_mel(samples, c["num_mel_bins"])
    mel = np.fromfile(os.path.join(out, "mel.f32"), "<f4").reshape(mel_ref.shape)
    d = max_abs(mel, mel_ref)
    lines.append("%s mel           max abs %.2e (limit %.0e)" % (tag, d, TOL["mel_max_abs"]))
    if d > TOL["mel_max_abs"]:
        errors.append("%s: mel differs by %.3g" % (tag, d))
    total, content = frame_counts(len(samples))
    texts, i, start = [], 0, 0
    while start < content:
        length = min(total - start, SEGMENT)
        p = os.path.join(out, "seg%d" % i)
        if not os.path.exists(p + ".tokens.u32"):
            errors.append("%s: segment %d missing on our side" % (tag, i))
            break
        features = ref_model.encode(mel_ref[:, start:start + length])
        feats = np.fromfile(p + ".features.f32", "<f4").reshape(features.shape)
        e = rel_l2(feats, features)
        lines.append("%s seg %d encoder  rel L2 %.2e  max abs %.2e (limit %.0e)" % (tag, i, e, max_abs(feats, features),
                                                                                 TOL["features_rel"][kind]))
        if e > TOL["features_rel"][kind]:
            errors.append("%s: segment %d encoder output rel L2 %.3g" % (tag, i, e))
        ours_tokens = np.fromfile(p + ".tokens.u32", "<u4").tolist()
        ours_logits = np.fromfile(p + ".logits.f32", "<f4").reshape(-1, c["vocab_size"])
        errs, worst, worst_abs, partings = teacher_forced(ref_model, tok, ref_model.cross_kv(features), ours_tokens,
                                                          ours_logits, mask, kind)
        errors += ["%s: segment %d %s" % (tag, i, x) for x in errs]
        lines.append("%s seg %d logits   worst step rel L2 %.2e  max abs %.2e over %d steps (limit %.0e), teacher-forced" %
                     (tag, i, worst, worst_abs, len(ours_logits), TOL["logits_rel"][kind]))
        lines.append("%s seg %d tokens   %d, %s" % (tag, i, len(ours_tokens) - 2, "the reference's choice at every step"
                     if not partings else "%d near-ties parted (step, margin < difference): %s" % (
                         len(partings), ", ".join("%d %.3f < %.3f" % x for x in partings))))
        text = trim(tok.decode(ours_tokens))
        ours_seg_text = open(p + ".text", encoding="utf-8").read()
        if ours_seg_text != text:
            errors.append("%s: segment %d text differs from its tokens:\n  ours %r\n  ref  %r" % (tag, i, ours_seg_text, text))
        if text:
            texts.append(text)
        start += length
        i += 1
    if os.path.exists(os.path.join(out, "seg%d.tokens.u32" % i)):
        errors.append("%s: our side has more segments than %d" % (tag, i))
    ref_text = trim(" ".join(texts))
    lines.append("%s text         %s (%d characters)" % (tag, "identical" if ours_text == ref_text else "DIFFERENT",
                                                          len(ref_text)))
    if ours_text != ref_text:
        errors.append("%s: transcript is not its segments' texts:\n  ours %r\n  ref  %r" % (tag, ours_text[:200], ref_text[:200]))
    return errors, lines


def make_models(work, shape, formats, seed=1):
    c = config_of(shape)
    cfg_path = os.path.join(work, "config-%s.json" % shape)
    json.dump(c, open(cfg_path, "w"))
    w = random_weights(c, seed)
    paths = {}
    for fmt in formats:
        if fmt == "gguf-q8_0":
            p = os.path.join(work, "model-%s.gguf" % shape)
            write_gguf(p, w)
        else:
            p = os.path.join(work, "model-%s-%s.safetensors" % (shape, fmt.split("-")[1]))
            write_safetensors(p, w, fmt.split("-")[1].upper())
        paths[fmt] = p
    tok_path = os.path.join(work, "tokenizer.json")
    json.dump(tokenizer_document(), open(tok_path, "w", encoding="utf-8"), ensure_ascii=False)
    return c, cfg_path, paths, tok_path


def cmd_test(args):
    os.makedirs(args.work, exist_ok=True)
    formats = args.formats.split(",")
    c, cfg_path, paths, tok_path = make_models(args.work, "test", formats)
    tok = Tokenizer(tok_path)
    mask = suppress_mask(c)
    audio = clips(args.work)
    all_errors = []
    print("stage comparison, ours against the NumPy reference (float64), the decoder fed our tokens")
    for fmt in formats:
        weights, quantized = read_weights(paths[fmt])
        ref = Whisper(weights, quantized, c)
        profile = "tiny_en" if fmt.startswith("gguf") else "distil_small_en"
        for name, samples in audio.items():
            errors, lines = run_case(args.tool, args.work, fmt, paths[fmt], profile, cfg_path, tok_path, name, samples,
                                     ref, tok, mask)
            print("\n".join(lines), flush=True)
            all_errors += errors
    # One checkpoint per kind decodes to the step cap: every step's logits after the self-attention
    # cache has grown past its first blocks, and the cap itself (our tokens must end at the cap).
    w = steered_weights(c, 1)
    cap = c["max_target_positions"] // 2
    for fmt in [f for f in ("safetensors-f32", "gguf-q8_0") if f in formats]:
        if fmt == "gguf-q8_0":
            long_path = os.path.join(args.work, "model-test-steered.gguf")
            write_gguf(long_path, w)
        else:
            long_path = os.path.join(args.work, "model-test-steered-f32.safetensors")
            write_safetensors(long_path, w, "F32")
        weights, quantized = read_weights(long_path)
        ref = Whisper(weights, quantized, c)
        profile = "tiny_en" if fmt.startswith("gguf") else "distil_small_en"
        errors, lines = run_case(args.tool, args.work, fmt, long_path, profile, cfg_path, tok_path,
                                 "speech", audio["speech"], ref, tok, mask, tag_name="speech-to-cap")
        print("\n".join(lines), flush=True)
        steps = [l for l in lines if " logits " in l]
        if not any("over %d steps" % cap in l for l in steps):
            errors.append("%s: the steered case did not decode %d steps: %s" % (fmt, cap, steps))
        all_errors += errors
    if all_errors:
        print("\nFAILED:\n" + "\n".join(all_errors))
        return 1
    print("all stages agree")
    return 0


def cmd_make(args):
    os.makedirs(args.work, exist_ok=True)
    c, cfg_path, paths, tok_path = make_models(args.work, args.shape, args.formats.split(","))
    clip = espeak("Good morning. This is a thirty second dictation for the benchmark of the speech recogniser. "
                  "It reads a short text aloud, then the rest of the clip is quiet.", os.path.join(args.work, "bench.wav"))
    samples = np.zeros(16000 * 30, dtype=np.float32)
    samples[:min(len(clip), len(samples))] = clip[:len(samples)]
    samples.astype("<f4").tofile(os.path.join(args.work, "bench-30s.f32"))
    print(json.dumps({"config": cfg_path, "models": paths, "tokenizer": tok_path,
                      "samples": os.path.join(args.work, "bench-30s.f32")}))
    return 0


def cmd_tokenizer(args):
    json.dump(tokenizer_document(args.entries), open(args.out, "w", encoding="utf-8"), ensure_ascii=False)
    return 0


def cmd_transcribe(args):
    c = json.load(open(args.config))
    weights, quantized = read_weights(args.model)
    model = Whisper(weights, quantized, c, np.float32 if args.float32 else np.float64)
    tok = Tokenizer(args.tokenizer)
    samples = np.fromfile(args.samples, "<f4")
    t0 = time.perf_counter()
    text = transcribe(model, tok, samples, suppress_mask(c))
    print(json.dumps({"seconds": time.perf_counter() - t0, "text": text}))
    return 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("test")
    t.add_argument("--tool", required=True)
    t.add_argument("--work", required=True)
    t.add_argument("--formats", default="gguf-q8_0,safetensors-f32,safetensors-f16")
    m = sub.add_parser("make")
    m.add_argument("--work", required=True)
    m.add_argument("--shape", choices=sorted(SHAPES), required=True)
    m.add_argument("--formats", default="gguf-q8_0,safetensors-f32")
    k = sub.add_parser("tokenizer")
    k.add_argument("--out", required=True)
    k.add_argument("--entries", type=int, default=VOCAB)
    r = sub.add_parser("transcribe")
    r.add_argument("--config", required=True)
    r.add_argument("--model", required=True)
    r.add_argument("--tokenizer", required=True)
    r.add_argument("--samples", required=True)
    r.add_argument("--float32", action="store_true")
    args = ap.parse_args()
    return {"test": cmd_test, "make": cmd_make, "tokenizer": cmd_tokenizer, "transcribe": cmd_transcribe}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
