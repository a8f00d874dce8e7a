# Patch size per pair as a share of the new file: qcpatch's format 2 and
# format 1 beside bsdiff, xdelta3 and zstd. Called by bench/patches.sh with
# data (its TSV) and out.
set terminal pngcairo size 1400,700 font "DejaVu Sans,10" noenhanced
set output out
set datafile separator "\t"
set datafile columnheaders
set title "Patch size as a share of the new file (lower is better)"
set ylabel "patch / new file (%)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xtics rotate by -35 scale 0
set grid ytics
set key top left
set yrange [0:*]
plot data using (100.0 * $3 / $2):xtic(1) title "qcpatch format 2" lc rgb "#1b7837", \
     ''   using (100.0 * $7 / $2) title "qcpatch format 1" lc rgb "#a6dba0", \
     ''   using (100.0 * $4 / $2) title "bsdiff" lc rgb "#b2182b", \
     ''   using (100.0 * $5 / $2) title "xdelta3" lc rgb "#2166ac", \
     ''   using (100.0 * $6 / $2) title "zstd --patch-from" lc rgb "#984ea3"
