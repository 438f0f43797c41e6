# gnuplot -e "data='DIR/chart'; output='DIR/chart.png'" bench/chart.gp
# Draws the ratios that bench/report.py wrote (DIR/chart-cost.dat, -rate.dat, -packet.dat:
# a quoted label and kpx / reference a line) as three panels of horizontal bars, each bar
# running from 1 (the reference) to the ratio.
if (!exists("data")) data = "bench-results/chart"
if (!exists("output")) output = "bench-results/chart.png"

file(p) = sprintf("%s-%s.dat", data, p)
title_cost = "CPU per packet or datagram: kpx / reference   (1 = the reference's cost; lower is better)\n"\
  ."references: the minimal TUN loop, the reference UDP relay"
title_rate = "Throughput: kpx / reference   (1 = the reference's rate; higher is better)\n"\
  ."references: the minimal TUN loop, the same TCP transfer without the tunnel, the reference UDP relay"
title_packet = "Packet view, ns per packet: kpx / reference   (log scale; lower is better)\n"\
  ."references: memcpy of the packet, one plain RFC 1071 pass over it"

# Rows and largest ratio of each panel, for the panel heights and the axis ranges.
stats file("cost") using 2 nooutput name "cost"
stats file("rate") using 2 nooutput name "rate"
stats file("packet") using 2 nooutput name "packet"
rows = cost_records + rate_records + packet_records
row_px = 34
head_px = 90
height = rows * row_px + 3 * head_px + 70
set terminal pngcairo size 1200, height font "DejaVu Sans,11" noenhanced
set output output

set multiplot
set style fill solid 0.85 border -1
set grid xtics lc rgb "#dddddd"
set ytics scale 0 nomirror
set xtics nomirror
set lmargin at screen 0.30
set rmargin at screen 0.96
set key off
# Worse than the reference by more than 10% in red, better in green, between in grey: for a
# cost above 1 is worse, for a rate below 1.
worse_cost(x) = x > 1.10 ? 0xc0392b : (x < 0.90 ? 0x27ae60 : 0x7f8c8d)
worse_rate(x) = x < 0.90 ? 0xc0392b : (x > 1.10 ? 0x27ae60 : 0x7f8c8d)

# The value at the bar's far end: outside the bar, right of it above 1 and left of it below.
label(x) = x >= 1 ? sprintf("%.2fx", x) : ""
label_low(x) = x < 1 ? sprintf("%.2fx", x) : ""

title_file = data . "-title.txt"
set label 1 system("cat '" . title_file . "' 2>/dev/null") at screen 0.5, screen 1 - 16.0 / height center font ",12"
top = 1.0 - 30.0 / height
panel_height(n) = (n * row_px + head_px) / (height * 1.0)

# Costs.
h = panel_height(cost_records)
set origin 0, top - h
set size 1, h
set tmargin 4
set bmargin 2
set title title_cost
set yrange [cost_records - 0.5 : -0.5]
set xrange [0 : (cost_max > 1.4 ? cost_max * 1.15 : 1.6)]
set xtics 0, 0.2
set arrow 1 from 1, graph 0 to 1, graph 1 nohead lw 2 lc rgb "black" front
plot file("cost") using (1):0:($2 < 1 ? $2 : 1):($2 < 1 ? 1 : $2):($0 - 0.35):($0 + 0.35):(worse_cost($2)):ytic(1) \
       with boxxyerror lc rgb variable, \
     "" using 2:0:(label($2)) with labels left offset char 0.3,0, \
     "" using 2:0:(label_low($2)) with labels right offset char -0.3,0
unset label 1
top = top - h

# Rates.
h = panel_height(rate_records)
set origin 0, top - h
set size 1, h
set title title_rate
set yrange [rate_records - 0.5 : -0.5]
# Room left of 0 for the value of a bar that ends near it.
set xrange [-0.2 : (rate_max > 1.1 ? rate_max * 1.15 : 1.3)]
set xtics 0, 0.2
plot file("rate") using (1):0:($2 < 1 ? $2 : 1):($2 < 1 ? 1 : $2):($0 - 0.35):($0 + 0.35):(worse_rate($2)):ytic(1) \
       with boxxyerror lc rgb variable, \
     "" using 2:0:(label($2)) with labels left offset char 0.3,0, \
     "" using 2:0:(label_low($2)) with labels right offset char -0.3,0
top = top - h

# The packet view, on a log axis: its ratios run from a few hundredths to tens.
h = panel_height(packet_records)
set origin 0, top - h
set size 1, h
set title title_packet
set yrange [packet_records - 0.5 : -0.5]
set logscale x
set xrange [(packet_min < 0.05 ? packet_min / 4 : 0.0125) : (packet_max > 20 ? packet_max * 3 : 60)]
set xtics auto
plot file("packet") using (1):0:($2 < 1 ? $2 : 1):($2 < 1 ? 1 : $2):($0 - 0.35):($0 + 0.35):ytic(1) \
       with boxxyerror lc rgb "#2e86c1", \
     "" using 2:0:(label($2)) with labels left offset char 0.3,0, \
     "" using 2:0:(label_low($2)) with labels right offset char -0.3,0
unset multiplot
