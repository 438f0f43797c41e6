#!/usr/bin/env python3
"""bench/report.py RAW_DIR OUT_DIR: the benchmark report of scripts/bench.sh.

Reads what the benchmarks of one run wrote into RAW_DIR (packet.json and udp.json from
Google Benchmark, udp-idle.json from udp_relay_bench --idle_json, tun.jsonl from
tun_loop_bench --json, tcp-table.jsonl from tcp_table_bench --json, bulk.jsonl from tun_bulk_bench --json, tcp-*.json from iperf3,
host.out from the reference host), prints one table with each figure beside its reference from the same
run, writes OUT_DIR/results.json, and writes the data files of the chart (OUT_DIR/chart-*.dat)
that bench/chart.gp draws.
"""
import datetime
import json
import os
import platform
import re
import subprocess
import sys


class Row:
    """One figure beside its reference; ratio is always kpx / reference."""

    def __init__(self, section, case, unit, kpx, reference, reference_name, better, chart=None):
        self.section = section
        self.case = case
        self.unit = unit
        self.kpx = kpx
        self.reference = reference
        self.reference_name = reference_name
        self.better = better  # "lower" or "higher": which way kpx wants to be
        self.ratio = kpx / reference if reference and kpx is not None else None
        self.chart = chart  # (panel, label) when the ratio goes into the chart

    def as_json(self):
        return {
            "section": self.section,
            "case": self.case,
            "unit": self.unit,
            "kpx": self.kpx,
            "reference": self.reference,
            "reference_name": self.reference_name,
            "ratio": self.ratio,
            "better": self.better,
        }


def google_benchmark(path, aggregate):
    """{run_name: entry} for the entries of one aggregate (min, median) of a JSON report."""
    with open(path) as f:
        report = json.load(f)
    return report["context"], {
        b["run_name"]: b
        for b in report["benchmarks"]
        if b.get("aggregate_name") == aggregate and not b.get("error_occurred")
    }


def tun_rows(raw):
    rows, lines = [], []
    with open(os.path.join(raw, "tun.jsonl")) as f:
        lines = [json.loads(line) for line in f if line.strip()]
    by = {(l["payload"], l["loop"]): l for l in lines if "loop" in l}
    section = "TUN loop, real TUN device, bursts of 20000 TCP segments through the redirect"
    for payload in (64, 1400):
        k, r = by[(payload, "kpx")], by[(payload, "reference")]
        rows.append(Row(section, f"{payload} B payload", "packets/s", k["packets_per_s"],
                        r["packets_per_s"], "minimal reference loop", "higher",
                        ("rate", f"TUN loop packets/s, {payload} B")))
        rows.append(Row(section, f"{payload} B payload", "CPU ns/packet", k["cpu_ns_per_packet"],
                        r["cpu_ns_per_packet"], "minimal reference loop", "lower",
                        ("cost", f"TUN loop CPU/packet, {payload} B")))
    capture = "TUN loop user-space work per packet, with the packet capture's looks"
    for payload in (64, 1400):
        k = by[(payload, "kpx")]
        if "user_work_capture_off_ns" not in k:
            continue
        rows.append(Row(capture, f"{payload} B payload, capture off", "ns/packet",
                        k["user_work_capture_off_ns"], k["user_work_capture_without_ns"],
                        "the same work without the looks", "lower"))
        rows.append(Row(capture, f"{payload} B payload, capture on (into /dev/null)", "ns/packet",
                        k["user_work_capture_on_ns"], k["user_work_capture_without_ns"],
                        "the same work without the looks", "lower"))
    failures = next((l["failures"] for l in lines if "failures" in l), None)
    return rows, {"rows": lines, "failures": failures}


def tcp_table_rows(raw):
    """The connection table against a crafted fill, beside a random one (tcp_table_bench)."""
    with open(os.path.join(raw, "tcp-table.jsonl")) as f:
        lines = [json.loads(line) for line in f if line.strip()]
    section = ("TCP connection table, 24576 remapped SYNs from one held port (the hash full): "
               "destinations crafted against a fixed-constant hash beside random ones")
    rows = [Row(section, l["case"], l["unit"], l["kpx"], l["reference"], l["reference_name"],
                "lower") for l in lines]
    worst = max((max(l["kpx"], l["reference"]) for l in lines
                 if l["case"] == "worst SYN after expiry"), default=None)
    return rows, {"rows": lines, "worst_syn_after_expiry_us": worst}


BULK_SECTION = ("Bulk TCP, one stream, real TUN device, native proxy, IPv4 and IPv6: kpx beside "
                "the reference loops")


def bulk_rows(raw):
    with open(os.path.join(raw, "bulk.jsonl")) as f:
        lines = [json.loads(line) for line in f if line.strip()]
    # Rows without a family are IPv4, as every row was before IPv6 was measured.
    family_of = lambda l: l.get("family", "ipv4")
    by = {(family_of(l), l["mtu"], l["direction"], l["loop"]): l for l in lines if "loop" in l}
    rows = []
    for family in ("ipv4", "ipv6"):
        for mtu in sorted({l["mtu"] for l in lines if "mtu" in l and family_of(l) == family}):
            for direction in ("upload", "download"):
                key = lambda loop: (family, mtu, direction, loop)
                k, drain, poll = by[key("kpx")], by[key("drain")], by[key("poll")]
                ip = "" if family == "ipv4" else "IPv6 "
                case = f"{ip}MTU {mtu}, {direction}"
                tcp = "TCP" if family == "ipv4" else "TCP6"
                rows.append(Row(BULK_SECTION, case, "Gbit/s", k["gbit_per_s"], drain["gbit_per_s"],
                                "read-until-EAGAIN reference loop", "higher",
                                ("rate", f"{tcp} {direction} MTU {mtu}, drain loop")))
                rows.append(Row(BULK_SECTION, case, "Gbit/s", k["gbit_per_s"], poll["gbit_per_s"],
                                "poll+read+write reference loop", "higher"))
                # A loop that moved nothing has no cost per byte.
                cpu = k["cpu_ns_per_kib"] if k["gbit_per_s"] > 0 else None
                rows.append(Row(BULK_SECTION, case, "loop CPU ns/KiB", cpu,
                                drain["cpu_ns_per_kib"], "read-until-EAGAIN reference loop",
                                "lower",
                                ("cost", f"{tcp} {direction} MTU {mtu} CPU/KiB, drain loop")))
                rows.append(Row(BULK_SECTION, case, "ref. Gbit/s", drain["gbit_per_s"],
                                by[key("proxy-alone")]["gbit_per_s"],
                                "the proxy alone, no TUN (the proxy's ceiling)", "higher"))
    rows += shared_cpu_rows(lines)
    idle = next((l for l in lines if "idle_wakeups_per_minute" in l), None)
    return rows, {"rows": lines, "tun_idle": idle}


SHARED_CPU_SECTION = ("TUN loop and the proxy's threads on one CPU, MTU 1500, IPv4, TUN queue 500: "
                      "nice values beside nice 0")


def shared_cpu_rows(lines):
    """Each placement of the shared-CPU cases beside both threads on one CPU at nice 0."""
    shared = [l for l in lines if "shared_cpu" in l]
    rows = []
    for direction in ("upload", "download"):
        cases = [l for l in shared if l["direction"] == direction]
        base = next((l for l in cases if not l["own_cpu"] and l["loop_nice"] == 0
                     and l["proxy_nice"] == 0), None)
        for l in cases:
            if l is base:
                continue
            case = f"{direction}, {l['shared_cpu']}"
            for unit, key, better in (("Gbit/s", "gbit_per_s", "higher"),
                                      ("TUN drops/5 s", "tun_drops_per_5s", "lower"),
                                      ("retransmits/5 s", "retransmits_per_5s", "lower")):
                rows.append(Row(SHARED_CPU_SECTION, case, unit, l[key], base and base[key],
                                "one CPU, both at nice 0", better))
    return rows


def iperf(raw, name):
    with open(os.path.join(raw, f"tcp-{name}.json")) as f:
        report = json.load(f)
    if "error" in report:
        raise RuntimeError(f"iperf3 {name}: {report['error']}")
    end, start = report["end"], report["start"]["test_start"]
    figures = {
        "elapsed_seconds": start["omit"] + end["sum_received"]["seconds"],
        "bits_per_second": end["sum_received"]["bits_per_second"],
        "bytes": end["sum_received"]["bytes"],
        "seconds": end["sum_received"]["seconds"],
        "retransmits": end["sum_sent"].get("retransmits"),
    }
    # The CPU that the host spent over the whole transfer, the omitted first second included:
    # per GB of every interval's bytes.
    cpu_path = os.path.join(raw, f"tcp-{name}.cpu")
    if os.path.exists(cpu_path):
        with open(cpu_path) as f:
            fields = f.read().split()
        cpu = dict(zip(fields[::2], (int(v) for v in fields[1::2])))
        moved = sum(i["sum"]["bytes"] for i in report["intervals"])
        for who in ("host", "loop"):
            seconds = cpu[who] / cpu["ticks_per_s"]
            figures[f"{who}_cpu_seconds"] = seconds
            figures[f"{who}_cpu_s_per_gb"] = seconds / (moved / 1e9) if moved else None
    return figures


def tcp_rows(raw):
    rows, figures = [], {}
    section = "Bulk TCP, iperf3, one stream: through tun0, the TUN loop and the proxy"
    labels = {"upload": "upload (app to server)", "download": "download (server to app)"}
    for direction in ("upload", "download"):
        tunnel, direct = iperf(raw, f"{direction}-tunnel"), iperf(raw, f"{direction}-direct")
        figures[direction] = {"tunnel": tunnel, "without_tunnel": direct}
        rows.append(Row(section, labels[direction], "Mbit/s", tunnel["bits_per_second"] / 1e6,
                        direct["bits_per_second"] / 1e6, "same transfer without the tunnel",
                        "higher", ("rate", f"TCP {direction} throughput")))
        if "host_cpu_s_per_gb" in tunnel:
            # The whole host process (the TUN loop, the proxy, the JVM) beside its TUN loop
            # thread alone: what the proxy and the JVM add.
            rows.append(Row(section, labels[direction], "host CPU s/GB",
                            tunnel["host_cpu_s_per_gb"], tunnel["loop_cpu_s_per_gb"],
                            "the TUN loop thread alone", "lower"))
    # The host's report: CPU time of the TUN loop thread over its whole life, in which only the
    # tunnelled transfers moved packets through it.
    with open(os.path.join(raw, "host.out")) as f:
        host = f.read()
    cpu = re.search(r"^host: cpu time: tun loop ([0-9.]+) s", host, re.M)
    proxy = re.search(r"^host: proxy summary: (\d+) relayed.* (\d+) bytes up, (\d+) bytes down",
                      host, re.M)
    figures["proxy_connections"] = int(proxy.group(1)) if proxy else 0
    relayed = int(proxy.group(2)) + int(proxy.group(3)) if proxy else 0
    if cpu and relayed:
        figures["tun_loop_cpu_seconds"] = float(cpu.group(1))
        figures["proxy_bytes"] = relayed
        figures["tun_loop_cpu_ns_per_kib"] = float(cpu.group(1)) * 1e9 / (relayed / 1024)
        # Only the tunnelled transfers moved packets through the loop: the share of their time
        # that its thread was on a CPU.
        elapsed = sum(figures[d]["tunnel"]["elapsed_seconds"] for d in ("upload", "download"))
        figures["tun_loop_busy_share"] = float(cpu.group(1)) / elapsed
    if figures["proxy_connections"] < 4:
        raise RuntimeError("the proxy relayed fewer connections than the tunnelled transfers made")
    return rows, figures


UDP_SECTION = ("UDP relay, one app socket per flow and 100 B payload unless said, a loopback echo "
               "server as the Internet")


def udp_rows(raw):
    _, runs = google_benchmark(os.path.join(raw, "udp.json"), "median")

    def find(prefix):
        for name, b in runs.items():
            if name.startswith(prefix + "/"):
                return b
        raise KeyError(f"udp_relay_bench has no median of {prefix}")

    def relay(flows, shape, traffic, payload):
        return find(f"BM_UdpRelay/flows:{flows}/shape:{shape}/traffic:{traffic}/payload:{payload}")

    def reference(name, flows, payload):
        return find(f"{name}/flows:{flows}/payload:{payload}")

    def endpoint_reference(flows, shape):
        return find(f"BM_EndpointReferenceRelay/flows:{flows}/shape:{shape}/payload:100")

    def both(label, b, ref, reference_name, chart=None):
        rows.append(Row(UDP_SECTION, label, "datagrams/s", b["dgram/s"], ref["dgram/s"],
                        reference_name, "higher", chart and ("rate", f"UDP datagrams/s, {chart}")))
        rows.append(Row(UDP_SECTION, label, "CPU ns/datagram", b["cpu_ns/dgram"],
                        ref["cpu_ns/dgram"], reference_name, "lower",
                        chart and ("cost", f"UDP CPU/datagram, {chart}")))
    # shape 0: one app socket (one source port) to N destinations; 1: N app sockets, one each
    cases = [  # label, flows, traffic (0 all, 2 the oldest flow alone), payload; N app sockets
        ("1 flow", 1, 0, 100),
        ("100 flows, all active", 100, 0, 100),
        ("1000 flows, all active", 1000, 0, 100),
        ("100 flows, one active", 100, 2, 100),
        ("1000 flows, one active", 1000, 2, 100),
        ("1 flow, 1400 B", 1, 0, 1400),
    ]
    rows = []
    two_threads = "reference relay (2 threads, no table)"
    for label, flows, traffic, payload in cases:
        both(label, relay(flows, 1, traffic, payload),
             reference("BM_ReferenceRelay", flows, payload), two_threads,
             label if payload == 100 else None)
    for label, flows in (("1 flow", 1), ("100 flows, all active", 100),
                         ("1000 flows, all active", 1000)):
        both(label, relay(flows, 1, 0, 100), reference("BM_WaitingReferenceRelay", flows, 100),
             "one-thread epoll reference relay")
    for shape, name in ((0, "1 app socket"), (1, "N app sockets")):
        for flows in (1, 100, 1000):
            label = f"{name}, {flows} flow{'s' if flows > 1 else ''}"
            both(label, relay(flows, shape, 0, 100), endpoint_reference(flows, shape),
                 "endpoint reference (1 thread, socket per app endpoint)",
                 f"{label} / endpoint ref." if flows == 1000 else None)
    both("1 app socket, 1000 flows", relay(1000, 0, 0, 100),
         reference("BM_ReferenceRelay", 1000, 100), two_threads)
    figures = {name: {"datagrams_per_s": b["dgram/s"], "cpu_ns_per_datagram": b["cpu_ns/dgram"]}
               for name, b in runs.items()}
    return rows, figures


IDLE_SECTION = "Idle tunnel: wakeups per minute of each loop's thread (no traffic, no flows)"


def idle_rows(raw, tun_idle):
    rows = []
    with open(os.path.join(raw, "udp-idle.json")) as f:
        relay = json.load(f)
    for name, figure in (("TUN loop", tun_idle), ("UDP relay", relay)):
        value = figure["idle_wakeups_per_minute"] if figure else None
        rows.append(Row(IDLE_SECTION, name, "wakeups/min", value, None,
                        "none: an idle tunnel should wake nobody", "lower"))
    return rows, {"tun_loop": tun_idle, "udp_relay": relay}


def packet_rows(raw):
    _, runs = google_benchmark(os.path.join(raw, "packet.json"), "min")

    def ns(op, size):
        for name, b in runs.items():
            if name.split("/")[:2] == [op, str(size)]:
                return b["real_time"]
        raise KeyError(f"packet_bench has no minimum of {op}/{size}")

    section = "Packet view, ns per packet, fastest of 7 repetitions"
    rows = []
    for op, label, sizes in (("BM_ValidateAndRewrite", "validate + TCP rewrite", (60, 1500)),
                             ("BM_Validate", "validate", (60, 1500)),
                             ("BM_Cksum", "checksum", (40, 576, 1500))):
        for size in sizes:
            rows.append(Row(section, f"{label}, {size} B", "ns", ns(op, size),
                            ns("BM_Rfc1071Reference", size), "one plain RFC 1071 pass", "lower",
                            ("packet", f"{label} {size} B / RFC 1071 pass")))
            if op != "BM_Cksum":
                rows.append(Row(section, f"{label}, {size} B", "ns", ns(op, size),
                                ns("BM_Memcpy", size), "memcpy of the packet", "lower",
                                ("packet", f"{label} {size} B / memcpy")))
    figures = {name: b["real_time"] for name, b in runs.items()}
    return rows, figures


def number(x):
    if x is None:
        return "-"
    if abs(x) >= 1000:
        return f"{x:,.0f}".replace(",", " ")
    if abs(x) >= 100:
        return f"{x:.0f}"
    return f"{x:.1f}"


def print_table(rows, meta):
    print(f"libkpx benchmarks, one run: {meta['date']}, {meta['cpu']}, {meta['cores']} cores, "
          f"Linux {meta['kernel']}, {meta['build']} build, commit {meta['commit']}")
    print("ratio = kpx / reference; the arrow shows which way is better for kpx")
    header = f"  {'case':<40} {'figure':<16} {'kpx':>10} {'reference':>10} {'ratio':>8}   reference"
    section = None
    for r in rows:
        if r.section != section:
            section = r.section
            print(f"\n{section}\n{header}")
        arrow = "v" if r.better == "lower" else "^"
        ratio = f"{r.ratio:.2f}x" if r.ratio is not None else "-"
        print(f"  {r.case:<40} {r.unit:<16} {number(r.kpx):>10} {number(r.reference):>10} "
              f"{ratio:>7} {arrow}  {r.reference_name}")


def write_chart_data(rows, prefix):
    """One file per panel: label and ratio, in the order of the table."""
    for panel in ("cost", "rate", "packet"):
        with open(f"{prefix}-{panel}.dat", "w") as f:
            for r in rows:
                if r.chart and r.chart[0] == panel and r.ratio is not None:
                    f.write(f'"{r.chart[1]}" {r.ratio:.4f}\n')


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            names = re.findall(r"^model name\s*:\s*(.+)$", f.read(), re.M)
            if names:
                cpu = names[0].strip()
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    return {
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "cpu": cpu,
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "build": "Release",
        "commit": commit,
    }


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: report.py RAW_DIR OUT_DIR")
    raw, out = sys.argv[1], sys.argv[2]
    meta = machine()
    rows, figures = [], {}
    for name, read in (("tun_loop", tun_rows), ("tcp_table", tcp_table_rows),
                       ("tun_bulk", bulk_rows), ("tcp_bulk", tcp_rows),
                       ("udp_relay", udp_rows), ("packet", packet_rows)):
        section_rows, section_figures = read(raw)
        rows += section_rows
        figures[name] = section_figures
    section_rows, figures["idle"] = idle_rows(raw, figures["tun_bulk"]["tun_idle"])
    rows += section_rows
    print_table(rows, meta)
    tcp = figures["tcp_bulk"]
    if "tun_loop_cpu_ns_per_kib" in tcp:
        print(f"\nBulk TCP: the TUN loop thread used {tcp['tun_loop_cpu_seconds']:.2f} s of CPU for the "
              f"{tcp['proxy_bytes'] / 2**20:.0f} MiB that the proxy relayed in "
              f"{tcp['proxy_connections']} connections, "
              f"{tcp['tun_loop_cpu_ns_per_kib']:.0f} ns per KiB;\n  it was busy "
              f"{100 * tcp['tun_loop_busy_share']:.0f}% of the time the tunnelled transfers ran")
    worst = figures["tcp_table"]["worst_syn_after_expiry_us"]
    if worst is not None:
        print(f"\nTCP connection table: the worst single SYN after the filled connections ended "
              f"took {worst:.0f} us of CPU (limit 1000 us)")
    failures = figures["tun_loop"]["failures"]
    if failures:
        print(f"\nthe TUN loop counted {failures} failures during its benchmark")
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"machine": meta, "rows": [r.as_json() for r in rows], "figures": figures}, f,
                  indent=1)
        f.write("\n")
    write_chart_data(rows, os.path.join(out, "chart"))
    with open(os.path.join(out, "chart-title.txt"), "w") as f:
        f.write(f"libkpx benchmarks, one run: {meta['date'][:16].replace('T', ' ')}, "
                f"{meta['cpu']}, {meta['cores']} cores, commit {meta['commit']}\n")


if __name__ == "__main__":
    main()
