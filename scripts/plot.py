#!/usr/bin/python3
"""Turns a JSON file of sorvend-perf or sorvend-bench into a PNG picture.

    scripts/plot.py INPUT.json -o OUTPUT.png

What it draws depends on what the file holds:
  sorvend-perf --json FILE            each component's rate over time, from the "series"
                                      entries (and the share of the writer's passes a
                                      client saw, where they carry "passes")
  sorvend-perf latency --json FILE    the latency distribution of each measure
                                      (p50, p90, p99, p99.9 and the maximum)
  sorvend-bench --json FILE           each scenario's rate as a ratio to its limit, by array
                                      size; the main job's components against themselves
                                      alone; the fan-out's rate by number of monitors and
                                      the idle server's CPU; the churn runs' growth (each
                                      when the file has such runs)

Needs matplotlib (Debian's python3-matplotlib, for the system's /usr/bin/python3); when it
is missing the script installs it with apt-get, as root or through sudo, or says the command
to run. Started by another Python, it runs itself again with the system's.
Exit status: 0 picture written, 1 it could not be made, 2 bad arguments or an unknown file.
"""
import argparse
import json
import math
import os
import subprocess
import sys

PACKAGE = "python3-matplotlib"


def installed(package):
    try:
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                                capture_output=True, text=True, check=False).stdout
    except OSError:
        return False
    return "install ok installed" in status


def ensure_matplotlib():
    """Imports matplotlib with a file-only back end, installing the Debian package first
    when it is missing."""
    try:
        import matplotlib
    except ImportError:
        if not installed(PACKAGE):
            install()
        # Debian's package is for the system's Python; another one (a virtual environment,
        # pyenv) does not see it.
        system = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system) \
                and not os.environ.get("QUARN_PLOT_REEXEC"):
            os.environ["QUARN_PLOT_REEXEC"] = "1"
            os.execv(system, [system] + sys.argv)
        try:
            import matplotlib
        except ImportError:
            sys.exit(f"plot.py: {PACKAGE} is installed but matplotlib does not import in {sys.executable}")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def install():
    """apt-get install of the package, as root or through sudo; exits when it cannot."""
    if os.geteuid() == 0:
        sudo = []
    else:
        try:
            can_sudo = subprocess.run(["sudo", "-n", "true"], capture_output=True, check=False).returncode == 0
        except OSError:
            can_sudo = False
        if not can_sudo:
            print(f"plot.py: matplotlib is missing; install it with:\n"
                  f"  sudo apt-get update && sudo apt-get install -y {PACKAGE}", file=sys.stderr)
            sys.exit(1)
        sudo = ["sudo"]
    print(f"plot.py: installing {PACKAGE}", file=sys.stderr)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=False, env=env)
    if subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", PACKAGE],
                      check=False, env=env).returncode != 0:
        print(f"plot.py: apt-get failed; the command was:\n"
              f"  {' '.join(sudo + ['apt-get', 'install', '-y', PACKAGE])}", file=sys.stderr)
        sys.exit(1)


def kind_of(data):
    if not isinstance(data, dict):
        return None
    if isinstance(data.get("results"), list) and "secondsPerScenario" in data:
        return "bench"
    if isinstance(data.get("latency"), dict):
        return "latency"
    if isinstance(data.get("series"), list):
        return "run"
    return None


def size_label(value, _position=None):
    """10, 1k, 100k, 1M, 10M."""
    for factor, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= factor:
            number = value / factor
            return f"{number:g}{suffix}"
    return f"{value:g}"


def rate_label(value, _position=None):
    """Elements per second with a unit prefix: 500 k, 1.5 G."""
    if value == 0:
        return "0"
    for factor, suffix in ((1e12, " T"), (1e9, " G"), (1e6, " M"), (1e3, " k")):
        if abs(value) >= factor:
            return f"{value / factor:g}{suffix}"
    return f"{value:g}"


def nice_bounds(values):
    """A log-scale range from the 1-2-5 step at or below the smallest value to the one at or
    above the largest, so that both ends carry a labelled tick."""
    low, high = min(values), max(values)
    steps = [m * 10 ** e for e in range(-3, 16) for m in (1, 2, 5)]
    return (max([x for x in steps if x <= low * 0.95] or [low]),
            min([x for x in steps if x >= high * 1.05] or [high]))


def style(plt):
    plt.rcParams.update({
        "figure.dpi": 100,
        "savefig.dpi": 100,
        "font.size": 10,
        "axes.titlesize": 11,
        "axes.grid": True,
        "grid.alpha": 0.3,
        "legend.fontsize": 8.5,
    })


def subtitle(data):
    host = data.get("host") or {}
    parts = []
    if host.get("cores"):
        parts.append(f"{host['cores']} cores")
    kernel = host.get("kernel")
    if isinstance(kernel, dict):
        kernel = " ".join(str(kernel[k]) for k in ("sysname", "release") if kernel.get(k))
    if kernel:
        parts.append(str(kernel))
    if data.get("date"):
        parts.append(data["date"])
    return ", ".join(parts)


# ---- sorvend-bench

# Scenarios in the order the benchmark runs them; one colour each, local solid, tcp dashed.
BENCH_ORDER = ["writer", "local monitor x1", "local monitor x4", "local get", "local put",
               "tcp monitor", "tcp get", "tcp put"]
# The main job's rows, "all local writer", "all tcp get", ...: one colour per component.
ALL_COMPONENTS = ["writer", "monitor", "get", "put"]


def is_all(scenario):
    return scenario.startswith("all ")


def is_fan_out(scenario):
    return scenario.startswith("tcp fan-out x")


def is_idle(scenario):
    return scenario.startswith("idle")


def ratio_axes(axes, rows, FuncFormatter, LogLocator, NullLocator):
    """Log scales for ratios by array size, with 1 drawn across."""
    sizes = sorted({r["size"] for r in rows})
    axes.axhline(1.0, color="black", linewidth=0.8, alpha=0.6)
    axes.set_xscale("log")
    axes.set_xticks(sizes)
    axes.xaxis.set_major_formatter(FuncFormatter(size_label))
    axes.xaxis.set_minor_formatter(FuncFormatter(lambda *_: ""))
    axes.set_xlabel("array size (int64 elements)")
    # Ratios run from thousandths (a get of 10 elements against a fill) to several (a get
    # against a peer that copies more): a log scale shows both, and 1 in the middle.
    ratios = [r["ratio"] for r in rows if r["ratio"] > 0]
    if ratios:
        axes.set_yscale("log")
        axes.set_ylim(*nice_bounds(ratios + [1.0]))
        axes.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        axes.yaxis.set_minor_locator(NullLocator())
        axes.yaxis.set_major_formatter(FuncFormatter(lambda value, _p: f"{value:g}"))


def plot_bench(plt, data, output):
    from matplotlib.ticker import FuncFormatter, LogLocator, NullLocator

    rows = [r for r in data["results"] if r.get("limit") and r.get("size")]
    solo = [r for r in rows if not is_all(r["scenario"]) and not is_fan_out(r["scenario"])]
    main_job = [r for r in rows if is_all(r["scenario"])]
    fan_out = [r for r in data["results"] if is_fan_out(r["scenario"]) and r.get("size")]
    idle = [r for r in data["results"] if is_idle(r["scenario"])]
    if not rows:
        raise ValueError("no scenario with a limit in the results (only limits were run?)")
    churn = data.get("churn") or []
    panels = [("solo", 3)] if solo else []
    if main_job:
        panels.append(("all", 2.2))
    if fan_out or idle:
        panels.append(("fan-out", 1.9))
    if churn:
        panels.append(("churn", 1.25))
    figure, grid = plt.subplots(len(panels), 1, figsize=(8, 1.2 + 1.55 * sum(h for _, h in panels)),
                                gridspec_kw={"height_ratios": [h for _, h in panels]}, squeeze=False)
    axes_of = {name: grid[i][0] for i, (name, _) in enumerate(panels)}
    colours = plt.get_cmap("tab10").colors
    first = True
    if solo:
        axes = axes_of["solo"]
        scenarios = sorted({r["scenario"] for r in solo},
                           key=lambda s: (BENCH_ORDER.index(s) if s in BENCH_ORDER else len(BENCH_ORDER), s))
        for index, scenario in enumerate(scenarios):
            points = sorted((r["size"], r["ratio"], r.get("limit", ""), r.get("dataErrors", False))
                            for r in solo if r["scenario"] == scenario)
            limits = sorted({p[2] for p in points})
            # A ratio of 0 is a limit that measured nothing: no point on a log scale.
            points = [p for p in points if p[1] > 0]
            if not points:
                continue
            axes.plot([p[0] for p in points], [p[1] for p in points],
                      linestyle="--" if scenario.startswith("tcp") else "-",
                      marker="o", markersize=4.5, color=colours[index % len(colours)],
                      label=f"{scenario}  / {', '.join(limits)}")
            for size, ratio, _limit, errors in points:
                if errors:
                    axes.annotate("data errors", (size, ratio), fontsize=7, color="red")
        ratio_axes(axes, solo, FuncFormatter, LogLocator, NullLocator)
        axes.set_ylabel("rate / rate of its limit\n(same run, log scale)")
        axes.set_title("sorvend-bench: each scenario against its limit\n" + subtitle(data), fontsize=10)
        axes.legend(title="scenario / limit", loc="upper left", bbox_to_anchor=(1.01, 1.0),
                    title_fontsize=8.5, frameon=False)
        first = False
    if main_job:
        axes = axes_of["all"]
        for index, component in enumerate(ALL_COMPONENTS):
            for provider in ("local", "tcp"):
                scenario = f"all {provider} {component}"
                points = sorted((r["size"], r["ratio"], r.get("limit", ""))
                                for r in main_job if r["scenario"] == scenario and r["ratio"] > 0)
                if not points:
                    continue
                limits = sorted({p[2] for p in points})
                axes.plot([p[0] for p in points], [p[1] for p in points],
                          linestyle="--" if provider == "tcp" else "-", marker="o", markersize=4.5,
                          color=colours[index % len(colours)],
                          label=f"{scenario}  / {', '.join(limits)}")
        ratio_axes(axes, main_job, FuncFormatter, LogLocator, NullLocator)
        axes.set_ylabel("rate / rate alone\n(same run, log scale)")
        axes.set_title(("sorvend-bench: " if first else "") +
                       "all: writer, monitor, get and put together, each against itself alone" +
                       ("\n" + subtitle(data) if first else ""), fontsize=9.5)
        axes.legend(title="component / alone", loc="upper left", bbox_to_anchor=(1.01, 1.0),
                    title_fontsize=8.5, frameon=False)
        first = False
    if fan_out or idle:
        plot_fan_out(axes_of["fan-out"], fan_out, idle, colours, FuncFormatter)
    if churn:
        plot_churn(axes_of["churn"], churn, FuncFormatter)
    figure.tight_layout()
    figure.savefig(output)


def plot_fan_out(axes, fan_out, idle, colours, FuncFormatter):
    """The monitor processes' rate together against their number, one line per array size,
    with the band that one monitor's lowest and highest rate span times their number (a fair
    share is a narrow band); the idle served record's CPU in the title."""
    for index, size in enumerate(sorted({r["size"] for r in fan_out})):
        points = []
        for r in fan_out:
            if r["size"] != size or r.get("elementsPerSecond", 0) <= 0:
                continue
            monitors = int(r["scenario"].rsplit("x", 1)[1])
            spread = r.get("perMonitor") or {}
            points.append((monitors, r["elementsPerSecond"],
                           monitors * spread.get("minElementsPerSecond", 0),
                           monitors * spread.get("maxElementsPerSecond", 0)))
        points.sort()
        if not points:
            continue
        colour = colours[index % len(colours)]
        xs = [p[0] for p in points]
        axes.plot(xs, [p[1] for p in points], marker="o", markersize=4.5, color=colour,
                  label=f"{size_label(size)} elements")
        axes.fill_between(xs, [p[2] for p in points], [p[3] for p in points], color=colour, alpha=0.2,
                          linewidth=0)
    if fan_out:
        counts = sorted({int(r["scenario"].rsplit("x", 1)[1]) for r in fan_out})
        axes.set_xscale("log", base=2)
        axes.set_xticks(counts)
        axes.xaxis.set_major_formatter(FuncFormatter(lambda value, _p: f"{value:g}"))
        axes.xaxis.set_minor_formatter(FuncFormatter(lambda *_: ""))
        axes.set_ylim(bottom=0)
        axes.yaxis.set_major_formatter(FuncFormatter(rate_label))
        axes.legend(title="array size", loc="upper left", bbox_to_anchor=(1.01, 1.0),
                    title_fontsize=8.5, frameon=False)
    axes.set_xlabel("monitor processes on one served record")
    axes.set_ylabel("elements/s together\n(band: one monitor's\nlowest-highest x n)")
    title = "fan-out: monitor processes, a connection each"
    if idle:
        figures = ", ".join(f"{r['scenario'].split(', ', 1)[-1]} {r.get('cpuSecondsPerSecond', 0):.4f}"
                            for r in idle)
        title += f"\nidle served record, server CPU s/s: {figures}"
    axes.set_title(title, fontsize=9.5)


def plot_churn(axes, churn, FuncFormatter):
    """Resident memory of each churn run from the sample after warm-up on, against the cycles
    done, relative to that sample."""
    colours = ["tab:blue", "tab:orange", "tab:green", "tab:red"]
    spread = []
    for index, run in enumerate(churn):
        warm = (run.get("rssKb") or {}).get("warmup")
        samples = [s for s in run.get("samples") or [] if s["cycle"] >= run.get("warmupCycle", 0)]
        if not samples or warm is None:
            continue
        growth = [s["rssKb"] - warm for s in samples]
        spread += [abs(g) for g in growth]
        fds = (run.get("fds") or {}).get("delta", 0)
        threads = (run.get("threads") or {}).get("delta", 0)
        axes.plot([s["cycle"] for s in samples], growth, color=colours[index % len(colours)],
                  linestyle="--" if run.get("provider") == "tcp" else "-",
                  label=f"{run['scenario']}  (fds {fds:+d}, threads {threads:+d})")
    # Flat runs sit on zero: keep the scale to tens of KiB so that noise does not look like
    # growth, and widen it for what the runs did grow.
    top = max([64] + [1.2 * value for value in spread])
    axes.set_ylim(-top, top)
    axes.set_xlim(left=0)
    axes.xaxis.set_major_formatter(FuncFormatter(size_label))
    axes.set_xlabel("channels re-created, with a get or put each (cycles)")
    axes.set_ylabel("resident memory\nsince warm-up (KiB)")
    axes.set_title("churn: this process's memory after warm-up (the first 10% of the cycles)", fontsize=9.5)
    axes.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False)


# ---- sorvend-perf latency

LATENCY_NAMES = {"updateToDelivery": "update to delivery", "putRoundTrip": "put round trip",
                 "putToVisible": "put to visible"}
# Where each figure sits on the "nines" axis: -log10(1 - q); the maximum one step further.
PERCENTILES = [("p50Us", "p50", 50.0), ("p90Us", "p90", 90.0), ("p99Us", "p99", 99.0),
               ("p999Us", "p99.9", 99.9)]


def nines(percent):
    return -math.log10(1 - percent / 100.0)


def plot_latency(plt, data, output):
    from matplotlib.ticker import FuncFormatter, LogLocator, NullLocator

    latency = data["latency"]
    order = list(LATENCY_NAMES)
    measures = sorted(((name, value) for name, value in latency.items()
                       if isinstance(value, dict) and "p50Us" in value and value.get("count")),
                      key=lambda item: (order.index(item[0]) if item[0] in order else len(order), item[0]))
    if not measures:
        raise ValueError("no measure with a count in \"latency\"")
    figure, axes = plt.subplots(figsize=(8, 4.8))
    colours = plt.get_cmap("tab10").colors
    top = nines(PERCENTILES[-1][2]) + 1
    for index, (name, stats) in enumerate(measures):
        xs = [nines(percent) for key, _label, percent in PERCENTILES if key in stats]
        ys = [stats[key] for key, _label, _percent in PERCENTILES if key in stats]
        if "maxUs" in stats:
            xs.append(top)
            ys.append(stats["maxUs"])
        of = stats.get("of")
        counted = f"{stats['count']} of {of}" if of is not None else f"{stats['count']}"
        axes.plot(xs, ys, marker="o", markersize=4.5, color=colours[index % len(colours)],
                  label=f"{LATENCY_NAMES.get(name, name)}  ({counted})")
    ticks = [nines(percent) for _key, _label, percent in PERCENTILES] + [top]
    labels = [label for _key, label, _percent in PERCENTILES] + ["max"]
    axes.set_xticks(ticks)
    axes.set_xticklabels(labels)
    axes.set_xlim(ticks[0] - 0.15, top + 0.35)
    axes.set_yscale("log")
    axes.set_ylim(*nice_bounds([y for line in axes.get_lines() for y in line.get_ydata() if y > 0]))
    axes.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    axes.yaxis.set_minor_locator(NullLocator())
    axes.yaxis.set_major_formatter(FuncFormatter(lambda value, _p: f"{value:g}"))
    axes.set_xlabel("percentile (spaced by nines)")
    axes.set_ylabel("latency (microseconds, log scale)")
    what = []
    for key in ("provider", "size", "rate", "seconds"):
        value = latency.get(key, data.get(key))
        if value is None and isinstance(data.get("config"), dict):
            value = data["config"].get(key)
        if value is None:
            continue
        if key == "size":
            what.append(f"{value} elements")
        elif key == "rate":
            what.append(f"{value:g} a second")
        elif key == "seconds":
            what.append(f"{value:.3g} s")
        else:
            what.append(f'"{value}"')
    axes.set_title("sorvend-perf latency" + (": " + ", ".join(what) if what else "") +
                   ("\n" + subtitle(data) if subtitle(data) else ""), fontsize=10)
    axes.legend(title="measure (counted)", loc="upper left", title_fontsize=8.5)
    figure.tight_layout()
    figure.savefig(output)


# ---- sorvend-perf run

COMPONENT_NAMES = {"arrayPerformance": "writer", "longArrayMonitor": "monitor",
                   "longArrayGet": "get", "longArrayPut": "put"}
COMPONENT_COLOURS = {"arrayPerformance": "tab:blue", "longArrayMonitor": "tab:orange",
                     "longArrayGet": "tab:green", "longArrayPut": "tab:red"}


def seen_shares(entries):
    """Per interval between one monitor's consecutive reports: (t, share of the writer's
    passes the monitor was handed). The writer made B - A passes between reports whose arrays
    carry the numbers A and B; the later report counts the updates it got (monitorsPerSec).
    Intervals whose numbers cannot be consecutive passes are left out."""
    shares = []
    previous = None
    for entry in entries:
        figures = entry.get("figures") or {}
        first = figures.get("first")
        if not isinstance(first, (int, float)):
            previous = None
            continue
        if previous is not None:
            written = first - previous
            seen = figures.get("monitorsPerSec", 0)
            if written > 0 and 0 <= seen <= written:
                shares.append((entry["t"], seen / written))
        previous = first
    return shares


def plot_run(plt, data, output):
    from matplotlib.ticker import FuncFormatter, LogLocator, NullLocator, PercentFormatter

    series = [e for e in data["series"] if isinstance(e, dict) and "t" in e and e.get("component")]
    if not series:
        raise ValueError("the \"series\" is empty (a run too short for a rate report?)")
    passes = data.get("passes") or []
    monitors = sorted({e.get("monitor", 1) for e in series if e["component"] == "longArrayMonitor"})
    with_passes = bool(passes) and bool(monitors)
    if with_passes:
        figure, (axes, share_axes) = plt.subplots(
            2, 1, figsize=(8, 6.4), sharex=True, gridspec_kw={"height_ratios": [2.2, 1]})
    else:
        figure, axes = plt.subplots(figsize=(8, 4.6))

    lines = []  # (component, monitor) in the order of the components
    for component in COMPONENT_NAMES:
        if component == "longArrayMonitor":
            lines += [(component, m) for m in monitors]
        elif any(e["component"] == component for e in series):
            lines.append((component, None))
    rates = []
    dashes = ["-", "--", ":", "-."]
    for component, monitor in lines:
        entries = [e for e in series if e["component"] == component
                   and (monitor is None or e.get("monitor", 1) == monitor)]
        xs = [e["t"] for e in entries]
        ys = [(e.get("figures") or {}).get("elementsPerSec", 0) for e in entries]
        rates += [y for y in ys if y > 0]
        label = COMPONENT_NAMES[component]
        if monitor is not None and len(monitors) > 1:
            label += f" {monitor}"
        if component != "longArrayMonitor" or monitor == monitors[0]:
            label += f" ({component})"
        axes.plot(xs, ys, marker="o", markersize=3.5, color=COMPONENT_COLOURS[component],
                  linestyle=dashes[(monitor or 1) - 1 if monitor else 0] if monitor else "-",
                  label=label)
    if rates and max(rates) / min(rates) > 20:
        axes.set_yscale("log")
        axes.set_ylim(*nice_bounds(rates))
        axes.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        axes.yaxis.set_minor_locator(NullLocator())
        axes.set_ylabel("rate (int64 elements/s, log scale)")
    else:
        axes.set_ylim(bottom=0)
        axes.set_ylabel("rate (int64 elements/s)")
    axes.yaxis.set_major_formatter(FuncFormatter(rate_label))
    config = data.get("config") or {}
    what = []
    if config.get("command"):
        what.append(str(config["command"]))
    if config.get("provider"):
        what.append(f'"{config["provider"]}"')
    if config.get("size"):
        what.append(f"{config['size']} elements")
    if config.get("queueSize"):
        what.append(f"queue {config['queueSize']}")
    axes.set_title("sorvend-perf " + ", ".join(what) + ": each component's rate report\n" + subtitle(data),
                   fontsize=10, pad=26)
    axes.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=min(4, len(lines)), frameon=False,
                fontsize=8.5, handlelength=2.5)
    if with_passes:
        overall = {p.get("monitor", 1): p for p in passes}
        for monitor in monitors:
            entries = [e for e in series if e["component"] == "longArrayMonitor" and e.get("monitor", 1) == monitor]
            shares = seen_shares(entries)
            total = overall.get(monitor) or {}
            missed = total.get("missedShare")
            label = f"monitor {monitor}" if len(monitors) > 1 else "monitor"
            if missed is not None:
                label += f" saw {100 * (1 - missed):.1f}% of the {total.get('written', 0)} passes in all"
            share_axes.plot([x for x, _ in shares], [y for _, y in shares], marker="o", markersize=3.5,
                            color=COMPONENT_COLOURS["longArrayMonitor"],
                            linestyle=dashes[(monitor - 1) % len(dashes)], label=label)
        # Up to 100% when a monitor saw most passes; else a scale that shows how few it saw.
        seen_most = max([y for line in share_axes.get_lines() for y in line.get_ydata()] or [1.0])
        share_axes.set_ylim(0, 1.05 if seen_most > 0.5 else nice_bounds([1.3 * max(seen_most, 0.001)])[1])
        share_axes.yaxis.set_major_formatter(PercentFormatter(1.0))
        share_axes.set_ylabel("writer's passes\nthe monitor saw")
        share_axes.legend(loc="lower right")
        share_axes.set_xlabel("time since the run began (s)")
    else:
        axes.set_xlabel("time since the run began (s)")
    figure.tight_layout()
    figure.savefig(output)


def main():
    parser = argparse.ArgumentParser(
        description="Turns a JSON file of sorvend-perf (a run, or the latency probe) or of "
                    "sorvend-bench into a PNG picture; the kind comes from the file.")
    parser.add_argument("input", metavar="INPUT.json")
    parser.add_argument("-o", "--output", metavar="OUTPUT.png", required=True)
    arguments = parser.parse_args()
    try:
        with open(arguments.input, encoding="utf-8") as file:
            data = json.load(file)
    except (OSError, ValueError) as error:
        print(f"plot.py: cannot read {arguments.input}: {error}", file=sys.stderr)
        return 2
    kind = kind_of(data)
    if kind is None:
        print(f"plot.py: {arguments.input} is not a JSON file of sorvend-perf or sorvend-bench "
              "(no \"results\", \"latency\" or \"series\")", file=sys.stderr)
        return 2
    plt = ensure_matplotlib()
    style(plt)
    draw = {"bench": plot_bench, "latency": plot_latency, "run": plot_run}[kind]
    try:
        draw(plt, data, arguments.output)
    except (KeyError, TypeError, ValueError) as error:
        print(f"plot.py: cannot draw {arguments.input} ({kind}): {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"plot.py: cannot write {arguments.output}: {error}", file=sys.stderr)
        return 1
    print(f"plot.py: {arguments.output} ({kind})", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
