#!/bin/sh
# Disassembles a shared library and fails if it holds any instruction beyond the x86-64
# baseline (SSE2): SSE3, SSSE3, SSE4.1/4.2, POPCNT/LZCNT/MOVBE, AVX and later (every
# VEX/EVEX-encoded instruction), FMA, F16C, BMI1/BMI2. Not tzcnt: gcc emits it for
# __builtin_ctz on any x86-64 as "rep bsf", which a processor without BMI1 executes as bsf,
# with the same result for every operand but 0, for which __builtin_ctz is undefined.
# usage: check_baseline.sh BINARY
set -eu
lib=$1
beyond='^(v[a-z0-9]+|addsubp[sd]|haddp[sd]|hsubp[sd]|lddqu|movddup|movs[hl]dup|pshufb|palignr|phadd[swd]+|phsub[swd]+|pmaddubsw|pmulhrsw|psign[bwd]|pabs[bwd]|pblendw|pblendvb|blendv?p[sd]|dpp[sd]|extractps|insertps|pextr[bdq]|pinsr[bdq]|pmaxs[bd]|pmaxu[wd]|pmins[bd]|pminu[wd]|pmovsx[a-z]+|pmovzx[a-z]+|pmul[dl]q?|pmulld|ptest|round[ps][sd]|packusdw|pcmpeqq|pcmpgtq|pcmp[ei]str[im]|crc32[a-z]*|movntdqa|mpsadbw|phminposuw|popcnt|lzcnt|movbe|andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx)$'
found=$(objdump -d --no-show-raw-insn "$lib" |
        awk -F'\t' 'NF >= 2 { split($2, w, " "); print w[1] }' |
        grep -E "$beyond" | sort | uniq -c | sort -rn || true)
if [ -n "$found" ]; then
    echo "$lib holds instructions beyond the x86-64 baseline:"
    echo "$found" | head -n 20
    exit 1
fi
echo "$lib: x86-64 baseline only"
