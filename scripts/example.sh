#!/usr/bin/env bash
# Builds the library and scores the side chains of ARG I:53 and ASP I:50 of BALL's bpti.pdb.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCPAIR_EXTRA_WARNINGS=ON > /dev/null
cmake --build build -j"$(nproc)" --target score_pair
./build/score_pair
