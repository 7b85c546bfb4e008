"""Synthesises speech, trains the digit model and exports it for whisper.cpp.

Run with Debian's interpreter: /usr/bin/python3 train/train.py
Scratch data and checkpoints live in $QUILLON_SCRATCH (default
${XDG_CACHE_HOME:-$HOME/.cache}/quillon);
a rerun resumes from the last checkpoint.
"""
import argparse
import math
import os
import random
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import batches
import common
import export
import import_ggml
import synth

def batch_from_bank(bank, idx, rng, rng_np, filters):
    audio, toks, spoken = [], [], []
    for i in idx:
        pcm = bank["audio"][bank["offs"][i]:bank["offs"][i + 1]]
        digits = [int(d) for d in bank["digits"][i] if d >= 0]
        lang = synth.LANGS[bank["lang"][i]]
        a, t0, t1 = common.place(rng, rng_np, pcm)
        translate = rng.random() < 0.4
        audio.append(a)
        toks.append(common.target_tokens(lang, digits, translate, t0, t1))
        spoken.append([common.TOKEN_BASE[lang] + d for d in digits])
    mel = common.log_mel(audio, filters)
    T = max(len(t) for t in toks)
    seq = torch.full((len(toks), T), common.EOT, dtype=torch.long)
    mask = torch.zeros(len(toks), T - 1)
    for i, t in enumerate(toks):
        seq[i, :len(t)] = torch.tensor(t)
        mask[i, :len(t) - 1] = 1
    mask[:, 1] = 0   # the task token is always given by whisper.cpp, never predicted
    ctc = (torch.tensor([w for s in spoken for w in s]), torch.tensor([len(s) for s in spoken]))
    return mel, seq, mask, ctc

def loss_fn(model, mel, seq, mask, index_of, ctc_head=None, spoken=None):
    xa = model.encoder(mel)
    ctc = torch.zeros(())
    if ctc_head is not None:
        # CTC on the encoder output is a training aid only (the head is never exported):
        # it makes the encoder learn digit features before cross-attention has aligned
        lp = ctc_head(xa).log_softmax(-1).transpose(0, 1)
        tg, tl = spoken
        ctc = F.ctc_loss(lp, tg, torch.full((len(tl),), lp.shape[0], dtype=torch.long), tl,
                         blank=common.SPACE_ID, zero_infinity=True)
    logits = model.decoder(seq[:, :-1], xa)
    # exact log-softmax over all 51865 tokens: the zero-embedding ones each add exp(0)
    lse = torch.logaddexp(logits.logsumexp(-1), torch.tensor(math.log(common.N_ZERO_TOKENS)))
    tgt = index_of[seq[:, 1:]]
    nll = lse - logits.gather(-1, tgt[..., None])[..., 0]
    loss = (nll * mask).sum() / mask.sum()
    with torch.no_grad():
        counted = (mask > 0).float()
        ok = ((logits.argmax(-1) == tgt).float() * counted).sum() / counted.sum()
    return loss, ok, ctc

def token_index():
    """Each token id's column in the logits, which cover ACTIVE_IDS only."""
    index_of = torch.zeros(common.N_VOCAB, dtype=torch.long)
    index_of[torch.as_tensor(common.ACTIVE_IDS)] = torch.arange(len(common.ACTIVE_IDS))
    return index_of

def adamw(named, lr):
    """AdamW with weight decay on the matrices but not on embeddings, biases and norms."""
    decay = [p for n, p in named if p.requires_grad and p.dim() >= 2 and "embedding" not in n]
    rest = [p for n, p in named if p.requires_grad and not (p.dim() >= 2 and "embedding" not in n)]
    return torch.optim.AdamW([{"params": decay, "weight_decay": 0.01}, {"params": rest, "weight_decay": 0.0}],
                             lr=lr, betas=(0.9, 0.98), eps=1e-8)

def keep_heap():
    """Re-executes with glibc told to reuse freed memory instead of returning it to the
    kernel: page faults on fresh buffers otherwise dominate a training step."""
    if os.environ.get("MALLOC_MMAP_THRESHOLD_") is None:
        # passive OpenMP waits keep a shared, busy machine from stalling every barrier
        env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE", MALLOC_MMAP_THRESHOLD_="33554432", MALLOC_TRIM_THRESHOLD_="68719476736",
                   MALLOC_TOP_PAD_="268435456")
        os.execve(sys.executable, [sys.executable] + sys.argv, env)

def main():
    keep_heap()
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=5100)
    ap.add_argument("--batch", type=int, default=24)
    ap.add_argument("--lr", type=float, default=1.5e-3)
    ap.add_argument("--threads", type=int, default=12)
    ap.add_argument("--per-lang", type=int, default=15000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--long-steps", type=int, default=4400,
                    help="steps after --steps on windows as whisper.cpp walks a recording (two-timestamp "
                    "targets, whisper.cpp's history before sot), with digit runs and channel augmentation; "
                    "0 leaves the model for short utterances only")
    ap.add_argument("--long-lr", type=float, default=8e-4)
    ap.add_argument("--long-batch", type=int, default=48, help="samples per step in the second stage")
    ap.add_argument("--mix", default="0.3,0.35,0.35",
                    help="shares of short utterances, long-recording windows and digit-run windows per batch")
    ap.add_argument("--runs-per-lang", type=int, default=4000, help="digit runs (8-40 digits) per language in the bank")
    ap.add_argument("--ranks", type=int, default=6, help="processes training the second stage side by side")
    ap.add_argument("--rank-threads", type=int, default=2, help="threads of each of them")
    ap.add_argument("--telephone", type=telephone_shares, default=str(TELEPHONE_SHARE),
                    help="share of second-stage clips put through a telephone channel (augment.py): one "
                    "share for every language, or shares by language (the default where left out) as en=0.7,zh=0.5")
    ap.add_argument("--window-telephone", type=telephone_shares,
                    help="the same for long-recording windows alone, so that short utterances and runs may go "
                    "through the line more often than long recordings (a language left out keeps its --telephone share)")
    ap.add_argument("--groups-per-window", type=int, default=1,
                    help="transcribe at most this many groups per window (0: all it holds)")
    ap.add_argument("--init-from", help="a model file to start the long-recording steps from when no "
                    "checkpoint exists (the shipped model, whose checkpoint may be gone)")
    ap.add_argument("--out", default=os.path.join(HERE, "..", "models", "ggml-quillon-digits.bin"))
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    scratch = common.scratch_dir()
    os.makedirs(scratch, exist_ok=True)
    bank_path = os.path.join(scratch, "bank.npz")
    if not os.path.exists(bank_path):
        print("synthesising %d utterances per language" % args.per_lang, flush=True)
        synth.build(bank_path, args.per_lang, args.seed, common.TRAIN_VARIANTS, procs=args.threads)
    bank = synth.open_bank(bank_path)
    runs_path = os.path.join(scratch, "runs.npz")
    if args.long_steps > 0 and not os.path.exists(runs_path):
        print("synthesising %d digit runs per language" % args.runs_per_lang, flush=True)
        synth.build_runs(runs_path, args.runs_per_lang, args.seed, common.TRAIN_VARIANTS, procs=args.threads)
    n_bank = len(bank["lang"])
    filters = common.mel_filters()

    torch.manual_seed(args.seed)
    model = common.build_model()
    index_of = token_index()
    ctc_head = torch.nn.Linear(common.N_STATE, len(common.WORD_TOKENS))
    named = list(model.named_parameters()) + [("ctc." + n, p) for n, p in ctc_head.named_parameters()]
    opt = adamw(named, args.lr)
    warm = 100
    sched = lambda s: min(1.0, (s + 1 - warm_from) / warm) * (0.03 + 0.97 * 0.5 * (1 + math.cos(math.pi * min(1.0, s / args.steps))))

    ckpt = os.path.join(scratch, "ckpt.pt")
    step = 0
    warm_from = 0
    if os.path.exists(ckpt):
        st = torch.load(ckpt)
        model.load_state_dict(st["model"])
        step = st["step"]
        if "ctc" in st:
            ctc_head.load_state_dict(st["ctc"])
            opt.load_state_dict(st["opt"])
            warm_from = st.get("warm_from", 0)
        else:
            warm_from = step   # checkpoint from before the CTC aid: fresh optimiser, warm up again
        if st.get("steps") != args.steps:
            warm_from = step   # a lengthened schedule raises the rate again: warm up to it, do not jump
        print("resumed at step", step, flush=True)
    elif args.init_from:
        import_ggml.load_into(model, args.init_from)
        step = args.steps
        print("starting the long-recording steps from", args.init_from, flush=True)
    if step >= args.steps:
        return train_long(args, model, runs_path, ckpt, step, st if os.path.exists(ckpt) else None)

    t_start = time.time()
    seen = 0
    avg_loss = avg_acc = avg_ctc = None
    while step < args.steps:
        # each step draws its own seeded data, so a resumed run sees what a straight one would
        rng = random.Random(args.seed * 7919 + step)
        rng_np = np.random.default_rng(args.seed * 7919 + step)
        idx = [rng.randrange(n_bank) for _ in range(args.batch)]
        mel, seq, mask, spoken = batch_from_bank(bank, idx, rng, rng_np, filters)
        for g in opt.param_groups:
            g["lr"] = args.lr * sched(step)
        model.train()
        loss, acc, ctc = loss_fn(model, mel, seq, mask, index_of, ctc_head, spoken)
        opt.zero_grad(set_to_none=True)
        (loss + 0.1 * ctc).backward()
        torch.nn.utils.clip_grad_norm_([p for _, p in named], 1.0)
        opt.step()
        step += 1
        seen += args.batch
        avg_loss = loss.item() if avg_loss is None else 0.98 * avg_loss + 0.02 * loss.item()
        avg_acc = acc.item() if avg_acc is None else 0.98 * avg_acc + 0.02 * acc.item()
        avg_ctc = ctc.item() if avg_ctc is None else 0.98 * avg_ctc + 0.02 * ctc.item()
        if step % 10 == 0:
            el = time.time() - t_start
            print("step %d loss %.4f tok-acc %.4f ctc %.3f lr %.2e %.1f samples/s" %
                  (step, avg_loss, avg_acc, avg_ctc, opt.param_groups[0]["lr"], seen / el), flush=True)
        if step % 100 == 0 or step == args.steps:
            torch.save({"model": model.state_dict(), "ctc": ctc_head.state_dict(), "opt": opt.state_dict(),
                        "step": step, "warm_from": warm_from, "steps": args.steps}, ckpt + ".tmp")
            os.replace(ckpt + ".tmp", ckpt)
            export.write(model, filters, args.out)

    export.write(model, filters, args.out)
    print("exported", os.path.abspath(args.out), flush=True)
    train_long(args, model, runs_path, ckpt, step, None)

def train_long(args, model, runs_path, ckpt, step, st):
    """The second stage (batches.py): whole-window targets as whisper.cpp walks a recording,
    its own optimiser and a warm-up plus cosine schedule over --long-steps. --ranks
    processes of --rank-threads threads each train on their share of every batch and
    average their gradients, which keeps a many-core machine busy where one process's
    threads would wait on each other. A checkpoint every 50 steps keeps a stopped
    session's loss small."""
    if args.long_steps <= 0:
        return
    import multiprocessing as mp
    import socket
    if st is None or st.get("stage") != "long":
        torch.save({"model": model.state_dict(), "step": step, "steps": args.steps, "stage": "long"}, ckpt + ".tmp")
        os.replace(ckpt + ".tmp", ckpt)
    # unpacked here once, then mapped by every process
    synth.open_bank(os.path.join(common.scratch_dir(), "bank.npz"))
    synth.open_bank(runs_path)
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    ctx = mp.get_context("spawn")
    procs = [ctx.Process(target=long_rank, args=(args, rank, port, runs_path, ckpt)) for rank in range(args.ranks)]
    for p in procs:
        p.start()
    for p in procs:
        p.join()
    if any(p.exitcode != 0 for p in procs):
        raise SystemExit("a training process failed")

# share of second-stage clips through the telephone line, for a language given no share of its own
TELEPHONE_SHARE = 0.4

def telephone_shares(text):
    """--telephone's value as the shares it gives, by language: one for every language, or
    those named."""
    if "=" not in text:
        return {lang: float(text) for lang in synth.LANGS}
    given = {lang: float(v) for lang, v in (part.split("=", 1) for part in text.split(","))}
    unknown = set(given) - set(synth.LANGS)
    if unknown:
        raise argparse.ArgumentTypeError("no such language: %s" % ", ".join(sorted(unknown)))
    return given

def telephone_by_kind(args):
    """Each kind of second-stage clip's shares per language, in synth.LANGS order, as
    batches.one_sample reads them: a language --window-telephone leaves out keeps its
    --telephone share, and one --telephone leaves out gets TELEPHONE_SHARE."""
    clips = tuple(args.telephone.get(lang, TELEPHONE_SHARE) for lang in synth.LANGS)
    window = tuple((args.window_telephone or {}).get(lang, share) for lang, share in zip(synth.LANGS, clips))
    return {kind: window if kind == "window" else clips for kind in batches.KINDS}

def long_rank(args, rank, port, runs_path, ckpt):
    import torch.distributed as dist
    from multiprocessing import get_context
    scratch = common.scratch_dir()
    banks = batches.Banks(synth.open_bank(os.path.join(scratch, "bank.npz")), synth.open_bank(runs_path))
    filters = common.mel_filters()
    fracs = [float(x) for x in args.mix.split(",")]
    share = max(1, args.long_batch // args.ranks)
    # the batch maker is forked before this process's own threads exist
    pool = get_context("fork").Pool(1, batches.start_worker,
                                    (banks, filters, args.seed + 1000 * rank, share, fracs, args.groups_per_window or None,
                                     telephone_by_kind(args)))
    torch.set_num_threads(args.rank_threads)
    dist.init_process_group("gloo", init_method="tcp://127.0.0.1:%d" % port, world_size=args.ranks, rank=rank)
    model = common.build_model()
    st = torch.load(ckpt)
    model.load_state_dict(st["model"])
    step = st["step"]
    index_of = token_index()
    params = [p for p in model.parameters() if p.requires_grad]
    opt = adamw(list(model.named_parameters()), args.long_lr)
    if "opt" in st:
        opt.load_state_dict(st["opt"])
    total = args.steps + args.long_steps
    sched = lambda s: min(1.0, (s + 1 - args.steps) / 100) * (0.03 + 0.97 * 0.5 * (1 + math.cos(
        math.pi * min(1.0, (s - args.steps) / args.long_steps))))
    t_start = time.time()
    seen = 0
    avg_loss = avg_acc = None
    for got, (mel, seq, mask) in batches.ahead(pool, step, total):
        assert got == step
        for g in opt.param_groups:
            g["lr"] = args.long_lr * sched(step)
        model.train()
        loss, acc, _ = loss_fn(model, mel, seq, mask, index_of)
        opt.zero_grad(set_to_none=False)
        loss.backward()
        grads = [p.grad if p.grad is not None else torch.zeros_like(p) for p in params]
        flat = torch.cat([g.reshape(-1) for g in grads])
        dist.all_reduce(flat)
        flat /= args.ranks
        off = 0
        for p, g in zip(params, grads):
            p.grad = flat[off:off + g.numel()].view_as(p)
            off += g.numel()
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        opt.step()
        step += 1
        seen += share * args.ranks
        avg_loss = loss.item() if avg_loss is None else 0.98 * avg_loss + 0.02 * loss.item()
        avg_acc = acc.item() if avg_acc is None else 0.98 * avg_acc + 0.02 * acc.item()
        if rank:
            continue
        if step % 10 == 0:
            print("step %d loss %.4f tok-acc %.4f lr %.2e %.1f samples/s" %
                  (step, avg_loss, avg_acc, opt.param_groups[0]["lr"], seen / (time.time() - t_start)), flush=True)
        if step % 50 == 0 or step == total:
            torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "step": step,
                        "steps": args.steps, "stage": "long"}, ckpt + ".tmp")
            os.replace(ckpt + ".tmp", ckpt)
            export.write(model, filters, args.out)
    pool.close()
    if rank == 0:
        export.write(model, filters, args.out)
        print("exported", os.path.abspath(args.out), flush=True)
    dist.destroy_process_group()

if __name__ == "__main__":
    main()
