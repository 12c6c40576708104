"""Quantised linear, ours against upstream's dequantise-then-linear on the
same values.

Ours runs torch._C._quantized_linear on a block-quantised weight with a
finite activation, with one NaN in it and with one element past what the
activation's block format holds (the last two take the dequantised product
after the one-pass scan of the activation). Upstream has no block formats: it
runs F.linear on the weight ours dequantised, handed over in a file, with the
same activations. Medians per call; the ratio is ours / upstream.

    build/py313/bin/python bench/quant_linear_bench.py [--repeat 7] [--rows 32] [--size 4096] [--threads 0] [--clock wall]

Measured on the shared 8-core development machine (ms, ours / upstream):
    32 rows:  q8_0 finite 8.96 / 15.97, nan 9.88 / 16.03, large 9.49 / 15.97;
              q4_0 finite 12.60 / 16.02, nan 14.39 / 16.00, large 14.48 / 16.03.
    512 rows: q8_0 finite 104.8 / 55.7, nan 43.5 / 55.6, large 37.2 / 56.8;
              q4_0 finite 120.8 / 56.0, nan 47.1 / 59.8, large 50.7 / 72.7.
With the Q4_0 / Q8_0 weight rows unpacked once per tile and run against
many activation rows (same machine, loaded, four threads on cores 4-7;
before -> after / upstream):
    512 rows: q8_0 finite 452 -> 31.1 / 23.4, q4_0 finite 239 -> 30.8 / 23.5;
    64 rows:  q8_0 finite 59.0 -> 7.4 / 4.3,  q4_0 finite 50.3 -> 7.3 / 4.3;
    8 rows:   q8_0 finite 6.4 -> 1.9 / 2.0,   q4_0 finite 5.6 -> 1.7 / 1.9;
    1 row:    q8_0 finite 1.07 -> 0.66 / 0.64, q4_0 finite 0.84 -> 0.70 / 0.68
              (one row keeps the plain dot products; the change is noise).
With the narrow (AVX2) tiles in steps of 32 blocks (a step's weight rows in
the first-level cache, the panel's rows of the step in the second), the
products dealt in blocks of 128 activation rows by 64 weight rows, finite
activation, ms ours / upstream (ratio) before -> after, the same run on a
heavily loaded machine (OMP_NUM_THREADS / ONDREL_NUM_THREADS, cores 4-7):
    4 threads, 512 rows: q8_0 486.8 / 228.6 (2.13) -> 232.9 / 225.8 (1.03),
                         q4_0 507.2 / 213.9 (2.37) -> 202.2 / 229.4 (0.88);
               64 rows:  q8_0 (1.04) -> (0.72), q4_0 (0.90) -> (0.37);
               8 rows:   q8_0 (0.32) -> (0.28), q4_0 (0.37) -> (0.22);
               1 row:    q8_0 (0.42) -> (0.40), q4_0 (0.26) -> (0.26).
    1 thread,  512 rows: q8_0 978.9 / 550.3 (1.78) -> 717.6 / 535.9 (1.34),
                         q4_0 970.1 / 558.8 (1.74) -> 594.6 / 542.1 (1.10);
               64 rows:  q8_0 (1.25) -> (1.02), q4_0 (1.28) -> (0.87);
               8 rows:   q8_0 18.1 (0.65) -> 16.6 (0.62), q4_0 16.6 (0.52) -> 14.6 (0.54);
               1 row:    q8_0 (0.83) -> (0.56), q4_0 (0.52) -> (0.50).
With the Q8_0 rounding in vector form too, a later run, 512 rows: 4 threads
q8_0 246.8 / 189.5 (1.30) -> 178.3 / 199.0 (0.90), q4_0 250.6 / 183.6 (1.36)
-> 150.8 / 196.3 (0.77); 1 thread q8_0 966.5 / 549.9 (1.76) -> 694.1 / 542.5
(1.28), q4_0 967.0 / 556.3 (1.74) -> 559.2 / 555.0 (1.01).
The scan of the activation for NaN, infinities and values past the format
is one read of it; the five-pass check it replaced took 0.2 ms at 32 rows
and 2.6 ms at 512.
Before: on a quiet machine (cores 4-7, ms ours / upstream):
    32 rows:  q8_0 finite 4.22 / 5.37 (0.79), nan 24.65 / 5.32 (4.63), large 28.15 / 5.55 (5.08);
              q4_0 finite 3.67 / 7.49 (0.49), nan 28.80 / 5.54 (5.20), large 31.56 / 5.24 (6.02).
    512 rows: q8_0 finite 51.65 / 46.27 (1.12), nan 75.54 / 39.73 (1.90), large 83.17 / 39.50 (2.11);
              q4_0 finite 53.52 / 45.70 (1.17), nan 73.86 / 52.11 (1.42), large 62.36 / 51.79 (1.20).
The dequantised product's time went to dequantising the weight on one
thread after clearing its 64 MB (about two thirds at 32 rows), the float
product itself taking the rest. Every row takes that product when one row
is outside the format: sending only that row would change the others' bits
(a product of fewer rows makes other BLAS calls, one row the matrix-vector
kernel), so the rows stay together.
With the weight's blocks dequantised on the threads (no clearing pass), the
wide tiles summing each lane's eight code products as two byte dot products
(no lane shuffles, weight rows unpacked straight into their pair layout) and
the scan on the threads, results bit for bit as before, on a heavily loaded
machine (cores 4-7 shared, before and after runs alternated, medians of
three; upstream's own times swung from 17 to 40 ms at 32 rows and from 30 ms
to seconds at 512 in the same runs, so only ours before -> after is firm):
    32 rows:  q8_0 finite 7.22 -> 3.41, nan 39.54 -> 10.04, large 25.80 -> 11.97;
              q4_0 finite 5.45 -> 4.39, nan 48.68 -> 14.10, large 55.42 -> 14.82;
              ratios after: q8_0 0.19 / 0.68 / 0.82, q4_0 0.22 / 0.76 / 0.89.
    512 rows: q8_0 finite 99.3 -> 70.0, nan 137.4 -> 83.9, large 125.3 -> 88.0;
              q4_0 finite 120.0 -> 67.2, nan 137.5 -> 78.2, large 158.8 -> 79.6.
    One thread, in one process (ms before -> after): 128 rows q8_0 finite
    35.5 -> 30.2, dequantisation 16.7 -> 9.4, nan 56.5 -> 48.9; q4_0 finite
    36.1 -> 28.4, dequantisation 21.9 -> 13.3, nan 61.7 -> 53.8.
With the Q4_0 / Q8_0 dequantisation in vector form writing large runs past
the caches, the AVX-512 tiles in blocks of 256 activation rows (each weight
row unpacked half as often) and, for a NaN or large activation, the weight
dequantised in panels of weight rows the size of the second-level cache with
one BLAS call per panel (the dense product's bits; the 64 MB dequantised
weight is no longer written and read back), results bit for bit as before.
The machine was overloaded throughout (load average 20-23 on 8 cores;
upstream's own times at 512 rows went to 2.4-8 s, so no ratio at 512 rows
says anything), so only these are firm:
    C._dequantize of the 4096 x 4096 weight, one thread (ms before -> after):
    q8_0 10.0-11.8 -> 4.6-4.9, q4_0 12.8-22.6 -> 4.2-5.0.
    Instructions per call under callgrind, one thread (the narrow tiles: the
    tool has no AVX-512), before the panels: 32 rows nan q8_0 215M -> 195M,
    q4_0 377M -> 197M; finite unchanged.
    One thread, 32 rows, alternated runs, ms before -> after (min of runs):
    q8_0 nan 88-99 -> 71-88, q4_0 large 104-143 -> 41-83.
    Four threads, three runs each, ms ours / upstream (ratio), after:
    32 rows: q8_0 finite 0.13-0.32, nan 0.45-0.55, large 0.41-0.55;
             q4_0 finite 0.15-0.39, nan 0.53-0.70, large 0.30-0.59.
Profiled (perf, one thread, 512 rows, NaN activation, 15 calls): the panels
of 64 weight rows packed all 512 activation rows once per BLAS call, 64
times per product (the packing 571 samples against 71 for the dense
product's four calls, the kernels ~2000 in both), the dequantisation wrote
each panel past the caches for the call to read straight back, and the scan
of the activation ran one element at a time (3-5 ms of the call). With
panels of about 4 MB (256 rows of 4096 values: the packing 207 samples, the
dequantisation unchanged), the panels written through the caches and the
scan comparing magnitude bits in vector form (16 samples against 42-76),
results bit for bit as before. The machine was overloaded throughout (load
average 12-21 on 8 cores; upstream's four-thread F.linear took 1.2-7 s in
most runs, its threads waiting on busy cores), so four-thread ratios say
nothing; ours before -> after, alternated runs, min of each run (ms):
    512 rows, nan, one thread:   q8_0 197 / 218 / 289 -> 186 / 138 / 179;
    512 rows, nan, four threads: q8_0 104 / 89 / 77 -> 83 / 75 / 73,
                                 q4_0 85 / 86 / 85 -> 92 / 74 / 67;
    32 rows, nan, four threads:  q8_0 12.3 / 12.9 -> 12.2 / 13.3 (unchanged).
    One thread, 512 rows, one process (ms, min of runs): ours dense F.linear
    on the dequantised weight 121-132, upstream's 141-148; ours finite q8_0
    113-125, q4_0 111-123; ours nan after 136-148 (the dense product plus
    the dequantisation, about 6 ms, and the activation's 16 packings).
    One-thread bench runs (OMP_NUM_THREADS / ONDREL_NUM_THREADS 1, core 5,
    two runs): 512 rows q8_0 finite 0.94 / 0.88, nan 0.91 / 0.76, large
    0.83 / 0.76; q4_0 finite 1.69 / 0.69, nan 1.24 / 0.82, large 0.97 / 1.15
    (the outliers are runs where one side met a burst of load).
Dequantised panels sized by the activation (twice its bytes, 1 to 8 MB;
before, about 4 MB whatever the activation), as many as a multiple of the
thread count, panels over 2 MB written past the caches, and the Q4_0 / Q8_0
dequantisation sixteen values at a time with AVX-512; results bit for bit as
before at 1, 3 and 4 threads. The machine was overloaded throughout (load
average 13-18 on 8 cores; upstream's four-thread F.linear took 20-45 ms at
32 rows instead of about 5, and 0.1-2.5 s in some 512-row runs), so no
ratio to upstream is firm. Profiled at four threads (cores 4-7, perf
samples per run of the activation's packing + the panel's packing + the
dequantisation, NaN activation; before -> after, the BLAS kernels alike):
    512 rows, 20 calls: q4_0 1304 + 1202 + 1236 -> 988 + 1492 + 575,
                        q8_0 1567 + 1377 + 1335 -> 658 + 1152 + 530;
    32 rows, 100 calls: q4_0 378 + 4129 + 3533 -> 1049 + 3325 + 2017,
                        q8_0 332 + 4189 + 3619 -> 937 + 2929 + 1795.
Four threads, ours only, one process per build alternated, min of 15 (512
rows) or 40 (32 rows) calls of each, ms before -> after:
    512 rows nan: q8_0 82.4 / 123.0 -> 84.8 / 110.3, q4_0 89.0 / 97.3 ->
              81.4 / 99.3; against ours dense F.linear on the dequantised
              weight in the same process: q8_0 1.14 / 1.31 -> 0.98 / 1.15,
              q4_0 1.03 / 1.11 -> 0.95 / 1.05;
    32 rows nan:  q8_0 16.2 / 14.4 -> 11.5 / 11.6, q4_0 17.1 / 16.5 -> 12.6 /
              10.6; against ours dense: q8_0 1.47 / 1.21 -> 1.08 / 0.94,
              q4_0 1.29 / 1.12 -> 0.97 / 1.12.
    Bench (4 threads, 32 rows, two runs each, ours / upstream): before q8_0
    nan 0.48 / 0.67, large 0.55 / 0.69, q4_0 nan 0.56 / 0.88, large 0.59 /
    0.45; after q8_0 nan 0.60 / 0.79, large 0.50 / 0.97, q4_0 nan 0.37 /
    0.68, large 0.45 / 0.81 (upstream's own times swung 18-45 ms).
On one thread the dequantised panels take four times the activation's
bytes, up to 32 MB (at 512 rows two panels instead of eight). Processor
time per call at one thread (core 5 of a machine at load average 18-22,
where wall times doubled from preemption), NaN activation, Q4_0 4096 x
4096, against ours dense F.linear on the dequantised weight in the same
process, main and this build alternated, two runs each:
    512 rows: nan 143.8 / 140.4 ms (dense 127.9 / 127.5, 1.12 / 1.10) ->
              128.1 / 126.5 (dense 124.8 / 128.2, 1.03 / 0.99);
    128 rows: 1.19 / 1.15 -> 1.20 / 1.20 (noise; panel sizes from 4 to 32 MB
              all gave 1.11-1.20);  32 rows: 1.10 / 1.07 -> 1.10 / 1.10.
Upstream's F.linear at one thread took 120.8-128.9 ms (512 rows) and
18.5-18.9 ms (32 rows) of processor time in the same hours, as ours dense,
so at one thread the NaN / large road costs ours dense product plus the
weight's dequantisation (about 1.5 ms at 32 rows, 4-7 ms at 128). That
road is the dense product by design (its bits are tested against x @ W^T),
so it cannot take the quantised tiles. The bench at eight threads on the
same loaded machine (upstream's threads waiting on busy cores): 512 rows
q8_0 0.45 / 0.46 / 0.75, q4_0 0.58 / 0.72 / 0.76; 32 rows q8_0 0.17 /
0.43 / 0.46, q4_0 0.24 / 0.43 / 0.46 (finite / nan / large).
The wide tiles' finite product stays with its kernel: arranging the
activation pairs so their scales need no lane permutes, or keeping a step
of 32 blocks of the weight rows in the first-level cache, gave the same
bits and no measurable gain (one thread, 512 rows, min of 25 calls).
The NaN / large road at 512 rows, profiled (perf samples, NaN activation,
Q8_0 4096 x 4096): one thread, 40 calls, per call about 124 ms in the BLAS
kernels, 17 ms packing the dequantised weight, 4.4 ms packing the
activation (two panels), 4.8 ms dequantising, 1.5 ms scanning, the rest
under 1 ms; four threads, 41 calls, samples: kernels 22380, waiting at the
end of the product 3300, packing the weight 3058, the activation 2164,
dequantising 1496, scanning about 270 (the scan now stops at the first value
it finds). Panels of up to 16 MB per thread (four threads: one round, the
activation packed four times instead of eight) and 64 MB on one thread
were tried: results bit for bit as before, the four-thread min wall time
93.6 / 89.6 / 130.4 -> 85.8 / 82.8 / 109.7 ms and the one-thread NaN road
against ours dense F.linear 1.02-1.12 -> 1.00-1.01 on an overloaded
machine, for twice the panel memory kept per thread between calls (on one
thread as much as the dequantised weight itself); not taken.
So at one thread the road costs ours dense product plus the dequantisation
(about 5 ms) and the scan: it can be under upstream only where ours dense
product is, and its bits are that product's (the BLAS's), so no faster
kernel of our own can stand in. A NaN has no exact short-cut either: it
makes its row NaN, but every other row keeps the dense product's bits, so
the product is still the whole BLAS product. Writing the one-thread panel
through the caches instead of past them gave no gain (samples of the
dequantisation + the weight's packing 548 + 1561 / 1030 + 2095 past the
caches, 872 + 1890 / 924 + 1877 through them).
With the panels' memory taken from the storages' allocator (huge pages,
given back after each call) instead of a vector each thread kept, and one
thread dequantising up to 64 MB for one call (a 4096 x 4096 weight at 512
rows: one call, as the dense product), results bit for bit as before. The
machine was overloaded throughout (load average 23-33 on 8 cores;
upstream's four-thread F.linear took 2-4.5 s on cores 4-7), so the firm
figures are ours NaN road over ours dense F.linear on the dequantised
weight in the same process (512 rows, medians of 3-4 alternated runs, Q8_0
/ Q4_0, before -> after):
    8 threads (wall): 1.22 / 1.17 -> 1.06 / 1.05;
    4 threads (wall): 1.10 / 1.05 -> 1.01 / 0.99;
    1 thread (processor time): 1.08 / 1.07 -> 1.03 / 1.01.
    One thread against upstream (processor time, core 6, two runs): before
    nan 137-144 ms, upstream 118-122; after q8_0 nan 0.99 / 1.00, large
    1.02 / 1.02, q4_0 nan 1.00 / 0.99, large 1.01 / 1.02, finite 0.86-0.99.
Instructions per call under callgrind (one thread, 128 NaN rows, Q4_0, the
narrow kernels): 606.2M -> 598.9M (four panels instead of eight): the gain
is in the memory walk, not the instructions.
The road is the BLAS's product plus the weight's dequantisation (about 5
ms at one thread), so at one thread it can only match upstream where ours
dense product beats it by that much.
Built from the BLAS's own parts where it offers them (its packing routines
and kernel, dequantized_packing.cpp): the activation packed once for all
threads, each block of weight rows dequantised sixteen rows and one chunk of
the inner dimension at a time straight into the library's packed panel,
results bit for bit as before. Profiled at one thread (512 NaN rows, Q4_0,
40 calls, perf samples): the kernel 18058 against 20333 in ours dense
F.linear, the weight's packing 979 against 2006; the rows' blocks, read a
row of blocks apart, waited on memory (2093 samples) until the next run's
were asked for ahead (392). The machine was overloaded throughout (load
average 23-29 on 8 cores; upstream's four-thread F.linear took 0.3-4 s), so
the firm figures are ours road over ours dense F.linear on the dequantised
weight in the same process (512 rows, medians of three alternated runs,
Q8_0 / Q4_0, before -> after):
    1 thread (processor time): 1.02 / 1.03 -> 0.93 / 0.92;
    4 threads (wall):          1.22 / 1.03 -> 0.86 / 0.81;
    8 threads (wall):          1.13 / 0.90 -> 0.97 / 0.89.
    One thread against upstream (processor time, core 6, two alternated
    runs): nan / large q8_0 1.06 / 1.08, 0.96 / 1.05 -> 1.05 / 1.00, 0.92 /
    0.88; q4_0 1.06 / 0.92, 0.85 / 0.71 -> 0.98 / 0.97, 0.89 / 0.85.
    32 rows, 4 threads, two alternated runs, ours ms: q8_0 nan 11.9 / 10.1
    -> 8.2 / 8.2, large 11.6 / 10.3 -> 8.5 / 8.1; q4_0 nan 9.7 / 10.0 ->
    7.6 / 7.7, large 9.7 / 9.8 -> 7.7 / 7.8.
Callgrind cannot count this road: under it the library picks the kernels
of a processor without AVX-512, which offer no parts.
The development machine's processor has AVX-512 (byte and word
instructions) but not its byte dot product, so the finite product ran the
AVX2 tiles; and the product ran on every thread of the pool whatever
torch.set_num_threads asked for, so "--threads 1" timed ours on four
threads against upstream on one. With the AVX2 tiles' panel and sums in
512-bit registers (two weight rows per register against four panel
pairs) and the thread count honoured, results bit for bit as before at 1, 3
and 4 threads. Loaded machine (load average 12-18 on 8 cores, upstream's
four-thread F.linear now and then 0.7-2.5 s), finite activation, 512 rows,
medians of five alternated runs, ms ours / upstream (ratio), before -> after:
    4 threads: q8_0 312.0 / 109.9 (2.79) -> 128.1 (ratios 0.06-1.23),
               q4_0 215.6 / 101.2 (1.96) -> 108.9 / 109.2 (0.95);
    1 thread (processor time; before, ours on four threads): q8_0 992 / 298
               (3.27) -> 398 / 302 (1.57), q4_0 877 / 299 (3.28) -> 343 /
               223 (1.61).
    Three runs each, ratios: 64 rows, 4 threads q8_0 1.88 -> 0.91, q4_0 1.37
    -> 0.86; 1 thread (wall; before on four threads) q8_0 0.56 -> 0.93, q4_0
    0.49 -> 0.95; 2048 rows, 4 threads q8_0 2.67 -> 1.19, q4_0 2.03 -> 1.02.
At one thread the 512-bit tiles take 9 (Q4_0) or 11 (Q8_0) vector
operations per 128 code products, 4 of them the float steps every lane
keeps, against upstream's AVX-512 float product at about 1 per 32: on this
processor ours is about 1.2-1.4 times upstream's time per thread, and the
four-thread ratio near 1 rests on the threads claiming blocks one at a time.
With the 512-bit tiles laid out lane by lane (simd_tiles_bw.cpp: a register
holds one lane of sixteen outputs, eight weight rows by a pair of activation
rows; the activation panel holds each pair's lane codes side by side, read by
8-byte broadcasts, and the Q4_0 weight side its nibbles, the panel's lane
sums taking 8 x the activation's back off), the scales' product f is formed
once per block for all four lanes and the Q4_0 activation needs no flip per
step: per 128 code products Q8_0 takes 10.25 vector operations (was about
12.5 with the register copies and scale permutes), Q4_0 8.25 (was about
10.5). Results bit for bit as before (a hash of 306 products, 1 to 513 rows,
k 32 to 4096, NaN / large activations, at 1 and 3 threads). The machine was
overloaded throughout (load average 13-19 on 8 cores, other builds on cores
4-7; a loop of vpmaddwd ran at 0.8-1.15 G/s where it ran at 1.5-1.65 this
morning), so bench runs swung by up to 2x from run to run and the firm
figures come from one process timing the old and the new tiles alternately
(kernels only, 128 x 4096 activation blocks against a 4096 x 4096 weight,
one thread on core 5, medians of 11-15 rounds, new / old per round, six
runs): Q8_0 0.90 / 0.91 / 0.90 / 0.97 / 0.88 / 0.92, Q4_0 0.92 / 0.92 /
0.91 / 0.93 / 0.93 / 0.93; at a quiet moment the new tiles took 70.3 ms
(Q8_0) and 62.9 ms (Q4_0), about 6.7 and 6.0 cycles per 128 products at
1.6 GHz against bounds of 5.1 and 4.1. The bench, one thread on core 5,
ours / upstream in the same run (finite), alternated runs:
    wall:      before Q8_0 1.32 / 1.55, Q4_0 1.46 / 1.64;
               after  Q8_0 1.63 / 1.44, Q4_0 1.10 / 1.54;
    processor: before Q8_0 331 / 209 (1.59), 330 / 246 (1.34),
                      Q4_0 273 / 198 (1.38), 321 / 231 (1.39);
               after  Q8_0 299 / 196 (1.52), 427 / 289 (1.48),
                      Q4_0 270 / 202 (1.34), 420 / 279 (1.50)
(upstream's own time swung 196-503 ms in the same hour, so these ratios
hold no firm before -> after). Four-thread runs said nothing (upstream's
F.linear took 1.5-4 s on the busy cores, ours 0.15-0.5 s).
Tried and not taken: the Q8_0 lane sums turned into floats by an integer
add and a float subtract of 1.5 x 2^23 (exact below 2^22) instead of the
conversion, to spare the port that also multiplies bytes: 0.98 of the old
tiles against 0.90 for the conversion. Prefetching the panel six blocks
ahead: no change (0.91 / 0.93 either way). Steps of 16 or 64 blocks and
blocks of 256 activation rows or 128 weight rows moved the time within the
noise.
What is left: a float product of 128 code products takes 8 fused
multiply-adds on two ports; these tiles take 10.25 (Q8_0, 5 of them on the
one port that multiplies bytes and converts) and 8.25 (Q4_0, 4 on that
port), 3.25 of them the float steps every lane keeps (convert, multiply by
f, add, and a quarter of f), so at one thread they can come near upstream's
time only where its float product runs well below its peak; ours NaN road
(the BLAS's float kernel on the dequantised weight) ran at 0.87-1.06 of
upstream in the same runs, the tiles at 1.34-1.52.
"""
import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import MEDIAN, OURS, UPSTREAM, print_rows, run  # noqa: E402

SETUP = r'''import json, statistics, sys, time
import torch
import torch.nn.functional as F
repeat, rows, size, folder = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
if int(sys.argv[5]) > 0:
    torch.set_num_threads(int(sys.argv[5]))
clock = time.process_time if sys.argv[6] == "process" else time.perf_counter
''' + MEDIAN + r'''
def activations():
    x = torch.sin(torch.arange(rows * size, dtype=torch.float32) * 0.01).reshape(rows, size)
    nan = x.clone(); nan[rows // 2, size // 3] = float("nan")
    large = x.clone(); large[rows // 2, size // 3] = 1.0e7
    return {"finite": x, "nan": nan, "large": large}
'''

OURS_WORKER = SETUP + r'''
C = torch._C
w = torch.cos(torch.arange(size * size, dtype=torch.float32) * 0.003).reshape(size, size)
out = {}
for fmt in ("q8_0", "q4_0"):
    q = C._quantize(w, fmt)
    torch.save(C._dequantize(q), f"{folder}/{fmt}.pt")
    for name, x in activations().items():
        out[f"{fmt} {name}"] = median(lambda: C._quantized_linear(x, q), clock)
print("RESULT " + json.dumps(out))
'''

UPSTREAM_WORKER = SETUP + r'''
out = {}
for fmt in ("q8_0", "q4_0"):
    dense = torch.load(f"{folder}/{fmt}.pt")
    for name, x in activations().items():
        out[f"{fmt} {name}"] = median(lambda: F.linear(x, dense), clock)
print("RESULT " + json.dumps(out))
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=7)
    p.add_argument("--rows", type=int, default=32)
    p.add_argument("--size", type=int, default=4096)
    p.add_argument("--threads", type=int, default=0, help="both sides' thread count (0: each side's default)")
    p.add_argument("--clock", choices=("wall", "process"), default="wall",
                   help="process: the processor time of the whole process (for one thread on a loaded machine)")
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        flags = (str(args.rows), str(args.size), folder, str(args.threads), args.clock)
        ours = run(OURS, OURS_WORKER, args.repeat, *flags, prefix="RESULT ")
        theirs = run(UPSTREAM, UPSTREAM_WORKER, args.repeat, *flags, prefix="RESULT ")
    print(f"activation {args.rows} x {args.size}, weight {args.size} x {args.size}; "
          "upstream: F.linear on the dequantised weight")
    print_rows(ours, theirs, ours, 16)


if __name__ == "__main__":
    main()
