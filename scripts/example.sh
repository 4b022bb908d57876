#!/usr/bin/env bash
# Builds cpair and runs it end to end on real data: the conformer sets of ARG I:53 and ASP I:50
# of BALL's bpti.pdb (a salt bridge), then their pair energy table, then the whole protein
# packed (out/bpti-packed/), all written to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCPAIR_EXTRA_WARNINGS=ON > /dev/null
cmake --build build -j"$(nproc)" --target cpair_cli score_pair
structure=$(sed -n 's/^BALL_DATA_DIR:PATH=//p' build/CMakeCache.txt)/structures/bpti.pdb
mkdir -p out
build/tools/cpair conformers "$structure" --residue I:53 -o out/arg53.pdb
build/tools/cpair conformers "$structure" --residue I:50 -o out/asp50.pdb
build/tools/cpair table out/arg53.pdb out/asp50.pdb -o out/arg53-asp50.txt
build/tools/cpair table out/arg53.pdb out/asp50.pdb --components -o out/arg53-asp50-components.txt
echo "out/arg53-asp50.txt: $(($(wc -l < out/arg53-asp50.txt) - 1)) rows"
head -4 out/arg53-asp50.txt | cut -c1-100
build/score_pair "$structure"
build/tools/cpair pack "$structure" -o out/bpti-packed
python3 scripts/recovery.py "$structure" out/bpti-packed/packed.pdb --summary out/bpti-packed/summary.txt
