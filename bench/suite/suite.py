#!/usr/bin/env python3
"""The comparison suite's helpers, called by run.sh.

    suite.py document FILE [BYTES]             write the JSON document: about
                                               BYTES (1 MB unless given)
    suite.py shapes DIR BYTES                  write S6's answers, one of each
                                               hostile shape, about BYTES and
                                               ten times BYTES each:
                                               DIR/SHAPE-n.json, -10n.json
    suite.py workload DIR KIND COUNT URL LIMIT DOCUMENT
                                               write DIR/requests.tsv,
                                               DIR/curl.conf, DIR/wrk.lua,
                                               DIR/data.json (our job) and
                                               DIR/expected.json
    suite.py check KIND OUTPUT DIR             exit 1 unless OUTPUT holds
                                               DIR's answers, one per
                                               element, in element order
    suite.py s7 services                       S7's services, by name
    suite.py s7 script NAME BODY FILE          write the scripted server's
                                               script of service NAME; BODY
                                               "json" or "empty" is what its
                                               refusals carry
    suite.py s7 job NAME VARIANT BASE DIR      write DIR/data.json, NAME's
                                               job in VARIANT ("plain",
                                               "adaptive", "maxRate") to the
                                               service at BASE (host:port)
    suite.py s7 row NAME VARIANT RESULT LOG RECORDS WALL CPU RSS STATUS
                                               print one JSON line: what the
                                               run left and what the service
                                               saw
    suite.py report RESULTS.tsv TABLE.md META  medians, ratios, targets

KIND is "post" (small JSON bodies) or "get". The request list is one line per
element, "METHOD<TAB>URL<TAB>BODY", read as is by every peer under test;
data.json is the same list as a job: POST elements are the bodies, GET
elements {"i": "N"} become the same "?i=N" query.
"""

import json
import os
import random
import statistics
import sys
import urllib.parse


def document(path, wanted=1_000_000):
    # Shaped like a typical service listing: records with strings, numbers,
    # booleans, nulls and a nested object, so decoding exercises every kind.
    items = []
    i = 0
    size = 0
    while size < wanted:
        item = {
            "id": i,
            "name": f"item number {i}",
            "price": round(i * 1.37 % 1000, 2),
            "ratio": i / 7,
            "active": i % 3 == 0,
            "note": None if i % 5 else "caf\u00e9 \u2013 \"quoted\" \\ text",
            "tags": [f"t{i % 11}", f"g{i % 13}", "common"],
            "dimensions": {"w": i % 97, "h": i % 89, "d": (i * 31) % 83},
        }
        text = json.dumps(item, ensure_ascii=False, separators=(",", ":"))
        size += len(text.encode()) + 1
        items.append(item)
        i += 1
    with open(path, "w", encoding="utf-8") as out:
        json.dump({"count": len(items), "items": items}, out,
                  ensure_ascii=False, separators=(",", ":"))


# S6: answers whose shape once made reading or writing them cost more than
# their size, or could: each is read by one job of one element.
SHAPES = ["escaped", "plain", "utf8", "members", "objects", "deep_lists",
          "deep_objects", "envelope", "numbers"]
# Levels of the deep shapes: near the reader's limit of 10,000.
DEPTH = 9000


def repeat_to(unit, size):
    return unit * max(1, size // len(unit.encode()))


def shape_text(shape, size):
    rng = random.Random(6)
    if shape == "escaped":
        # Markup, line breaks, quotes and backslashes: every character one
        # the text rules escape, as in HTML, code or a log excerpt.
        return '{"s": "' + repeat_to('<a href=\\"x\\">&amp;</a>\\n', size) + '"}'
    if shape == "plain":
        return '{"s": "' + repeat_to("plain text ", size) + '"}'
    if shape == "utf8":
        return '{"s": "' + repeat_to("é漢字😀ж", size) + '"}'
    if shape == "members":
        count = size // 18
        order = list(range(count))
        rng.shuffle(order)
        return "{" + ",".join(f'"k{i:09d}": {i}' for i in order) + "}"
    if shape == "objects":
        count = size // 40
        return "[" + ",".join(f'{{"name": "n{i}", "id": {i}, "ok": true}}'
                              for i in range(count)) + "]"
    if shape == "deep_lists":
        filler = '"' + "f" * max(1, size // DEPTH - 4) + '"'
        # In an object: a list of lists is no answer a service stores.
        return ('{"d": [' + (filler + ",[") * (DEPTH - 2) + filler +
                "]" * (DEPTH - 1) + "}")
    if shape == "deep_objects":
        # Out of order at every level, a long string at the bottom.
        return ('{"z": 0, "a": ' * DEPTH + '"' + "s" * (size - 15 * DEPTH) +
                '"' + "}" * DEPTH)
    if shape == "envelope":
        count = size // 7
        return ('{"data": {"x": 1}, "b": 2, "error_message": '
                '[{"annotation": "bad <input>"}, ' +
                ",".join(str(i) for i in range(count)) + "]}")
    if shape == "numbers":
        count = size // 19
        return '{"n": [' + ",".join(
            f"{rng.randrange(10**16, 10**17) / 10**13:.13f}"
            for _ in range(count)) + "]}"
    sys.exit(f"no shape {shape}")


def shapes(folder, size):
    os.makedirs(folder, exist_ok=True)
    for shape in SHAPES:
        for label, bytes_ in (("n", size), ("10n", 10 * size)):
            path = os.path.join(folder, f"{shape}-{label}.json")
            with open(path, "w", encoding="utf-8") as out:
                out.write(shape_text(shape, bytes_))


def conf_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def workload(folder, kind, count, url, limit, document_path):
    requests = []
    elements = []
    for i in range(count):
        if kind == "post":
            element = {"id": i, "name": f"element {i}", "qty": i % 7}
            body = json.dumps(element, separators=(",", ":"))
            requests.append(("POST", url, body))
        else:
            element = {"i": str(i)}
            requests.append(("GET", f"{url}?i={i}", ""))
        elements.append(element)
    with open(os.path.join(folder, "requests.tsv"), "w") as out:
        for method, target, body in requests:
            out.write(f"{method}\t{target}\t{body}\n")
    parts = urllib.parse.urlparse(url)
    with open(os.path.join(folder, "data.json"), "w") as out:
        json.dump({"ssl": parts.scheme == "https", "base_Url": parts.netloc,
                   "url": parts.path,
                   "method": "POST" if kind == "post" else "GET",
                   "connPool": limit, "data": elements}, out,
                  separators=(",", ":"))
    # What each route answers (run.sh's nginx configuration); /slow echoes
    # the element's number, which makes the order of answers checkable.
    route = urllib.parse.urlparse(url).path
    expected = {"count": count, "indexed": None}
    if route == "/small":
        expected["answer"] = {"ok": True, "id": 1, "name": "small answer"}
    elif route == "/slow":
        expected["answer"] = {"ok": True, "slow": True}
        expected["indexed"] = "i"
    elif route in ("/big", "/huge"):
        expected["document"] = document_path
    elif route.startswith("/s6/"):
        # Deep answers are beyond Python's reader: the slot is checked for
        # being the answer, not an error record, by its text.
        expected["shape"] = document_path
    else:
        sys.exit(f"no known answer for {route}")
    with open(os.path.join(folder, "expected.json"), "w") as out:
        json.dump(expected, out)
    # One transfer per element, each to its own file: that is how this client
    # keeps every body apart and in element order.
    with open(os.path.join(folder, "curl.conf"), "w") as out:
        for i, (method, target, body) in enumerate(requests):
            if i:
                out.write("next\n")
            out.write(f"url = {conf_quote(target)}\n")
            out.write(f"output = {conf_quote(str(i))}\n")
            out.write("silent\nshow-error\nfail\n")
            if body:
                out.write(f"data-binary = {conf_quote(body)}\n")
                out.write('header = "Content-Type: application/json"\n')
    with open(os.path.join(folder, "wrk.lua"), "w") as out:
        if kind == "post":
            out.write(f'wrk.method = "POST"\nwrk.body = {conf_quote(requests[0][2])}\n'
                      'wrk.headers["Content-Type"] = "application/json"\n')


def check(kind, output, folder):
    with open(os.path.join(folder, "expected.json")) as f:
        expected = json.load(f)
    count = expected["count"]
    if "shape" in expected:
        # An error record alone starts with "index" and then "error": the
        # members of an answer come in byte order of their names.
        with open(output, "rb") as f:
            head = f.read(4096)
        if not head.startswith(b'{\n\t"data": [\n\t\t{') or head.startswith(
                b'{\n\t"data": [\n\t\t{\n\t\t\t"index": 0,\n\t\t\t"error": {'):
            sys.exit(f"not the answer: {head[:300]!r}")
        return
    if "document" in expected:
        with open(expected["document"], "rb") as f:
            answer = json.loads(f.read())
    else:
        answer = expected["answer"]

    def expect(index):
        if expected["indexed"] is None:
            return answer
        return dict(answer, **{expected["indexed"]: str(index)})

    if kind == "files":
        names = os.listdir(output)
        if len(names) != count:
            sys.exit(f"{len(names)} bodies, expected {count}")
        for i in range(count):
            with open(os.path.join(output, str(i)), "rb") as f:
                if json.loads(f.read()) != expect(i):
                    sys.exit(f"body {i} is not its element's answer")
        return
    with open(output, "rb") as f:
        values = json.loads(f.read())
    if kind == "job":
        # result.json: {"data": [answer, ...]}, every answer in its slot and
        # marked with its element's position.
        if not isinstance(values, dict) or list(values) != ["data"]:
            sys.exit("not a result record")
        values = values["data"]
    if not isinstance(values, list) or len(values) != count:
        sys.exit(f"not an array of {count}")
    for i, v in enumerate(values):
        if kind == "job" and isinstance(v, dict) and v.get("index") == i:
            v = {name: value for name, value in v.items() if name != "index"}
        if v != expect(i):
            sys.exit(f"answer {i} is not its element's answer: "
                     f"{json.dumps(v)[:200]}")


# S7: services that limit their rate. Each is a token bucket (or a limit in
# flight) in front of a route echoing the element after a delay, as an API
# with a published quota does; the job runs long enough at the service's
# rate for the start to weigh little.
S7_ROUTE = "/s7"
S7_FIELDS = ["retry-after", "x-ratelimit", "none"]
S7_BUCKETS = [
    # rate a second, burst, seconds to answer, elements
    (1, 5, 0.2, 60),
    (5, 10, 0.1, 200),
    (50, 10, 0.02, 2000),
    (500, 10, 0.02, 20000),
]
# What a JSON service's refusal carries, with "json" refusal bodies.
S7_REFUSAL = {"error": "rate limited"}


def s7_services():
    services = {}
    for rate, burst, delay, count in S7_BUCKETS:
        for fields in S7_FIELDS:
            services[f"r{rate}-{fields}"] = dict(
                kind="bucket", rate=rate, burst=burst, delay=delay,
                count=count, fields=fields, ideal=count / rate,
                label=f"{rate}/s, burst {burst}, {delay * 1000:.0f} ms",
                short=f"{rate}/s {fields}")
    # Past 8 in flight, 429 without a word on when to come back: what
    # remains is to find the limit. Ideal: 8 at a time, 100 ms each.
    services["inflight8"] = dict(
        kind="inflight", above=8, delay=0.1, count=3200, fields="none",
        # For the maxRate variant: below the 80 a second that 8 at a time
        # allow, since an answer takes a little longer than its delay.
        rate=70, ideal=3200 * 0.1 / 8,
        label="8 in flight, 100 ms", short="8 in flight")
    return services


def s7_element(i):
    return {"id": i, "name": f"element {i}", "qty": i % 7}


def s7_script(name, body, path):
    service = s7_services()[name]
    refusal = {}
    if body == "json":
        refusal["json"] = S7_REFUSAL
    elif body != "empty":
        sys.exit(f"no refusal body {body}")
    route = {"method": "POST", "path": S7_ROUTE,
             "response": {"echo": True, "delay": service["delay"],
                          "headers": {"Content-Type": "application/json"}}}
    if service["kind"] == "bucket":
        route["rate_limit"] = dict(refusal, rate=service["rate"],
                                   burst=service["burst"],
                                   fields=service["fields"])
    else:
        route["throttle"] = dict(refusal, above=service["above"])
    with open(path, "w") as out:
        json.dump({"routes": [route]}, out)


def s7_job(name, variant, base, folder):
    service = s7_services()[name]
    job = {"ssl": False, "base_Url": base, "url": S7_ROUTE, "method": "POST",
           "headers": {"Content-Type": "application/json"}, "connPool": 50,
           "errlist": ["429"]}
    if variant == "adaptive":
        job["adaptive"] = True
    elif variant == "maxRate":
        job["maxRate"] = service["rate"]
    elif variant != "plain":
        sys.exit(f"no variant {variant}")
    job["data"] = [s7_element(i) for i in range(service["count"])]
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "data.json"), "w") as out:
        json.dump(job, out, separators=(",", ":"))


def s7_row(name, variant, result_path, log_path, records_path, wall, cpu,
           rss, status):
    service = s7_services()[name]
    count = service["count"]
    row = {"service": name, "variant": variant, "count": count,
           "wall": float(wall), "cpu": float(cpu), "rss": int(rss),
           "status": int(status), "records": None, "answers": None,
           "bodies": None, "wrong": None}
    try:
        with open(result_path, "rb") as f:
            slots = json.loads(f.read())["data"]
    except (OSError, ValueError, KeyError, TypeError):
        slots = None
    if isinstance(slots, list):
        records = answers = bodies = 0
        for i, slot in enumerate(slots):
            if isinstance(slot, dict) and set(slot) == {"index", "error"}:
                records += 1
                # A refusal's own body, kept as an answer would be.
                bodies += slot["error"] == S7_REFUSAL["error"]
            elif (isinstance(slot, dict) and slot.get("index") == i and
                  {k: v for k, v in slot.items() if k != "index"} ==
                  s7_element(i)):
                answers += 1
        row.update(records=records, answers=answers, bodies=bodies,
                   wrong=len(slots) - records - answers + max(
                       0, count - len(slots)))
    entries = []
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("[error]"):
                    entries.append(line)
                elif entries:
                    entries[-1] += line
    except OSError:
        pass

    def entries_with(text):
        return sum(text in entry for entry in entries)

    row.update(cuts=entries_with("Reduced threads to:"),
               raises=entries_with("Raised threads to:"),
               rate_cuts=entries_with("Reduced the rate to"),
               pauses=entries_with("Waiting "),
               log_entries=len(entries))
    try:
        with open(records_path, "rb") as f:
            seen = json.loads(f.read())
        row["requests"] = seen["total_requests"]
        row["max_in_flight"] = seen["max_in_flight"]
        row["connections"] = seen["total_connections"]
        # A throttle's refusals are not the bucket's: they are its 429s.
        row["refused"] = seen.get("rate_limited", sum(
            r["status"] == 429 for r in seen["requests"]))
    except (OSError, ValueError, KeyError, TypeError):
        row.update(requests=None, max_in_flight=None, connections=None,
                   refused=None)
    print(json.dumps(row))


def median(values):
    return statistics.median(values) if values else float("nan")


def fmt_s(x):
    return f"{x:.3f}" if x == x else "–"


def s6_report(scenario, rows, out, targets):
    out.append(f"### S6: {scenario['title']}\n")
    out.append("| shape | n MB | wall s at n | wall s at 10 n | growth | "
               "MB/s at 10 n | peak RSS MB at 10 n |")
    out.append("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    growths = {}
    rates = {}
    for shape in scenario["shapes"]:
        at = {}
        for label in ("n", "10n"):
            runs = [r for r in rows if r["scenario"] == f"S6-{shape}-{label}"]
            at[label] = {k: median([r[k] for r in runs])
                         for k in ("wall", "rss", "extra")}
        growth = at["10n"]["wall"] / at["n"]["wall"]
        rate = at["10n"]["extra"] / 1e6 / at["10n"]["wall"]
        growths[shape] = growth
        rates[shape] = rate
        out.append(f"| {shape} | {at['n']['extra'] / 1e6:.1f} | "
                   f"{fmt_s(at['n']['wall'])} | {fmt_s(at['10n']['wall'])} | "
                   f"{growth:.2f} | {rate:.0f} | "
                   f"{at['10n']['rss'] / 1024:.1f} |")
    out.append("")
    if not growths:
        return
    worst = max(growths, key=growths.get)
    targets.append(("S6: every shape's time grows ≤ 12 × for 10 × the size",
                    f"at most {growths[worst]:.2f} × ({worst})",
                    growths[worst] <= 12))
    # How fast each shape is read, one answer on one thread, is held against
    # the tokenizing floor on the same text by bench/json_bench, not here.


def s7_report(scenario, out, targets):
    services = s7_services()
    rows = []
    with open(scenario["rows"]) as f:
        for line in f:
            rows.append(json.loads(line))
    out.append(f"### S7: {scenario['title']}\n")
    out.append("| service | fields | variant | N | error records | "
               "of them refusal bodies | requests seen | refused | "
               "refused / N | most in flight | limit cuts / raises | "
               "rate cuts | pauses | wall s | wall / ideal | CPU s |")
    out.append("| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | "
               "---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    notes = []

    def figure(value, form="{}"):
        return "–" if value is None else form.format(value)

    for row in rows:
        service = services[row["service"]]
        ideal = service["ideal"]
        refused = row["refused"]
        out.append(
            f"| {service['label']} | {service['fields']} | {row['variant']} | "
            f"{row['count']} | {figure(row['records'])} | "
            f"{figure(row['bodies'])} | "
            f"{figure(row['requests'])} | {figure(refused)} | "
            + ("–" if refused is None else f"{refused / row['count']:.1%}")
            + f" | {figure(row['max_in_flight'])}"
            f" | {row['cuts']} / {row['raises']} | {row['rate_cuts']} | "
            f"{row['pauses']} | {row['wall']:.1f} | {row['wall'] / ideal:.2f} | "
            f"{row['cpu']:.2f} |")
        where = f"{service['label']}, {service['fields']}, {row['variant']}"
        if row["status"]:
            notes.append(f"{where}: exit status {row['status']}"
                         + (" (stopped by the time bound)"
                            if row["status"] in (124, 137, 143) else ""))
        if row["records"] is None:
            notes.append(f"{where}: no readable result.json")
        elif row["wrong"]:
            notes.append(f"{where}: {row['wrong']} slots neither the "
                         "element's echo nor an error record")
    out.append("")
    out.append("The ideal is N / R for a bucket (the burst left aside), and "
               "N × 100 ms / 8 for the limit in flight, whose maxRate is "
               "70/s. Refused: the service's 429s; most in flight: the most "
               "requests the service had at once. Limit cuts, raises, rate "
               "cuts and pauses: errors.log's \"Reduced threads to:\", "
               "\"Raised threads to:\", \"Reduced the rate to\" and "
               "\"Waiting\" entries. Refusals carry "
               + (f"the body {json.dumps(S7_REFUSAL)}: of the error records "
                  "(slots of just index and error), \"of them refusal "
                  "bodies\" are that body kept as an answer."
                  if scenario["body"] == "json" else "no body.")
               + f" Load average {scenario['load_before']} at S7's start, "
               f"{scenario['load_after']} at its end.\n")
    for note in notes:
        out.append(f"- {note}")
    if notes:
        out.append("")

    def of(variant):
        return [(services[r["service"]], r) for r in rows
                if r["variant"] == variant]

    def name(service):
        return service["short"]

    def records_target(variant):
        runs = of(variant)
        if not runs:
            return
        bad = [f"{r['records']} ({name(s)})" for s, r in runs
               if r["records"] != 0]
        targets.append((f"S7 {variant}: 0 error records on every service",
                        "; ".join(bad) if bad else f"0 on all {len(runs)}",
                        not bad))

    def worst_target(what, runs, measure, bound, unit, form,
                     whole_only=False):
        # measure / bound, worst first: the worst run is named, and every
        # miss listed. A time only counts for a run that did the whole job:
        # one that gave up early is quick for that very reason.
        if not runs:
            return
        unfinished = [name(s) for s, r in runs
                      if whole_only and (r["records"] != 0 or r["status"])]
        scored = []
        for s, r in runs:
            if name(s) in unfinished:
                continue
            m, b = measure(s, r), bound(s)
            scored.append((float("inf") if m is None else m / b, m, b, s))
        scored.sort(key=lambda x: -x[0])
        misses = [name(x[3]) for x in scored if not x[0] <= 1]
        parts = []
        if scored:
            share, m, b, s = scored[0]
            parts.append(f"at worst {figure(m, form)}{unit} against "
                         f"{form.format(b)}{unit} ({name(s)})")
        if misses:
            parts.append(f"misses: {', '.join(misses)}")
        if unfinished:
            parts.append(f"not the whole job: {', '.join(unfinished)}")
        targets.append((what, "; ".join(parts), not misses and not unfinished))

    def refused_share(s, r):
        return None if r["refused"] is None else r["refused"] / r["count"]

    records_target("adaptive")
    adaptive = of("adaptive")
    worst_target("S7 adaptive: refused ≤ 5 % of the job with a header "
                 "(retry-after, x-ratelimit)",
                 [(s, r) for s, r in adaptive if s["fields"] != "none"],
                 refused_share, lambda s: 0.05, "", "{:.1%}")
    worst_target("S7 adaptive: refused ≤ 15 % of the job without one "
                 "(none, the limit in flight)",
                 [(s, r) for s, r in adaptive if s["fields"] == "none"],
                 refused_share, lambda s: 0.15, "", "{:.1%}")
    worst_target("S7 adaptive: wall ≤ 1.15 × N / R + one answer's latency",
                 [(s, r) for s, r in adaptive if s["kind"] == "bucket"],
                 lambda s, r: r["wall"],
                 lambda s: 1.15 * s["ideal"] + s["delay"], " s", "{:.1f}",
                 whole_only=True)
    worst_target("S7 adaptive: wall ≤ 1.2 × the ideal in flight",
                 [(s, r) for s, r in adaptive if s["kind"] == "inflight"],
                 lambda s, r: r["wall"], lambda s: 1.2 * s["ideal"], " s",
                 "{:.1f}", whole_only=True)
    # A cap on the rate is for a service that limits its rate: the one that
    # limits what is in flight is shown, not held to it.
    buckets = [(s, r) for s, r in of("maxRate") if s["kind"] == "bucket"]
    bad = [f"{r['records']} ({name(s)})" for s, r in buckets
           if r["records"] != 0]
    targets.append(("S7 maxRate = R: 0 error records on every token bucket",
                    "; ".join(bad) if bad else f"0 on all {len(buckets)}",
                    not bad))
    worst_target("S7 maxRate: wall ≤ 1.05 × N / R", buckets,
                 lambda s, r: r["wall"], lambda s: 1.05 * s["ideal"], " s",
                 "{:.1f}", whole_only=True)


def report(results_path, table_path, meta_path):
    # results.tsv: scenario, run, tool, wall_s, cpu_s, rss_kb, requests,
    # connections, extra (wrk requests/s, or bytes received)
    rows = []
    with open(results_path) as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            rows.append({"scenario": p[0], "run": int(p[1]), "tool": p[2],
                         "wall": float(p[3]), "cpu": float(p[4]),
                         "rss": int(p[5]), "requests": int(p[6]),
                         "connections": int(p[7]), "extra": float(p[8])})
    with open(meta_path) as f:
        meta = json.load(f)

    out = []
    targets = []
    for scenario in meta["scenarios"]:
        name = scenario["name"]
        if name == "S6":
            s6_report(scenario, rows, out, targets)
            continue
        if name == "S7":
            s7_report(scenario, out, targets)
            continue
        mine = [r for r in rows if r["scenario"] == name]
        tools = [t for t in meta["tools"] if any(r["tool"] == t for r in mine)]
        out.append(f"### {name}: {scenario['title']}\n")
        out.append("| tool | wall s | CPU s | peak RSS MB | requests | "
                   "connections | wall ours/tool | CPU ours/tool | "
                   "RSS ours/tool |")
        out.append("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        ours = {r["run"]: r for r in mine if r["tool"] == "ours"}
        medians = {}
        for tool in tools:
            runs = [r for r in mine if r["tool"] == tool]
            m = {k: median([r[k] for r in runs])
                 for k in ("wall", "cpu", "rss", "requests", "connections",
                           "extra")}
            medians[tool] = m
            # Pair by pair: each run of a peer against ours in the same round.
            ratios = {}
            for k in ("wall", "cpu", "rss"):
                pairs = [ours[r["run"]][k] / r[k] for r in runs
                         if r["run"] in ours and r[k] > 0]
                ratios[k] = median(pairs)
            label = tool
            wall = m["wall"]
            if tool == "wrk":
                # A fixed-time run: its wall time is what this many elements
                # would take at its rate.
                wall = scenario["count"] / m["extra"] if m["extra"] else float("nan")
                label = f"wrk (ceiling, {m['extra']:.0f} req/s)"
                ratios["wall"] = medians["ours"]["wall"] / wall
                ratios["cpu"] = ratios["rss"] = float("nan")
            out.append(
                f"| {label} | {fmt_s(wall)} | {fmt_s(m['cpu'])} | "
                f"{m['rss'] / 1024:.1f} | {m['requests']:.0f} | "
                f"{m['connections']:.0f} | "
                + " | ".join("–" if tool == "ours" or ratios[k] != ratios[k]
                             else f"{ratios[k]:.2f}"
                             for k in ("wall", "cpu", "rss")) + " |")
        out.append("")

        o = medians.get("ours")
        if not o:
            continue

        def wall_ratio(tool):
            runs = [r for r in mine if r["tool"] == tool]
            return median([ours[r["run"]]["wall"] / r["wall"] for r in runs
                           if r["run"] in ours])

        def cpu_ratio(tool):
            runs = [r for r in mine if r["tool"] == tool]
            return median([ours[r["run"]]["cpu"] / r["cpu"] for r in runs
                           if r["run"] in ours and r["cpu"] > 0])

        if name == "S1":
            r = wall_ratio("curl")
            targets.append(("S1: ours ≤ 0.5 × curl --parallel wall time",
                            f"{r:.2f} ×", r <= 0.5))
            if "wrk" in medians and medians["wrk"]["extra"]:
                rate = scenario["count"] / o["wall"]
                out.append(f"Ours reaches {rate:.0f} requests/s, "
                           f"{rate / medians['wrk']['extra']:.0%} of wrk's "
                           "ceiling.\n")
        elif name == "S2":
            ideal = scenario["ideal"]
            r = o["wall"] / ideal
            line = f"Ideal time {ideal:.2f} s; ours takes {r:.3f} × it"
            if "wrk" in medians and medians["wrk"]["extra"]:
                # The server's own delay is more than the nominal 20 ms; the
                # ceiling shows how much of the gap no client can close.
                ceiling = scenario["count"] / medians["wrk"]["extra"]
                line += f", wrk's ceiling {ceiling / ideal:.3f} × it"
            out.append(line + ".\n")
            if "wrk" in medians and medians["wrk"]["extra"]:
                ceiling = scenario["count"] / medians["wrk"]["extra"]
                w = o["wall"] / ceiling
                targets.append(("S2: ours ≤ 1.03 × wrk's time at its rate",
                                f"{w:.3f} × ({r:.3f} × the ideal)",
                                w <= 1.03))
        elif name == "S3":
            received = scenario["bytes"]
            if "curl" in medians:
                r = wall_ratio("curl")
                targets.append(("S3: ours ≤ 3 × curl's raw transfer time",
                                f"{r:.2f} ×", r <= 3))
            decoders = [t for t in ("aiohttp", "node") if t in medians]
            if decoders:
                fastest = min(decoders, key=lambda t: medians[t]["wall"])
                out.append(f"Ours is {1 / wall_ratio(fastest):.1f} × faster "
                           f"than the fastest decoding peer ({fastest}).\n")
            if "curl" in medians:
                r = cpu_ratio("curl")
                targets.append(("S3: ours' CPU ≤ 6 × curl's",
                                f"{r:.2f} ×", r <= 6))
            peak = o["rss"] * 1024
            bound = 1.2 * received + 50 * 1024 * 1024
            s3_rate = received / 1e6 / o["wall"]
            out.append(f"Bytes received {received / 1e6:.1f} MB; ours peaks "
                       f"at {peak / 1e6:.1f} MB "
                       f"({peak / received:.2f} × the bytes received); "
                       f"ours reads {s3_rate:.0f} MB/s.\n")
            targets.append(("S3: ours' peak memory ≤ 1.2 × bytes received "
                            "+ 50 MB",
                            f"{peak / 1e6:.0f} MB ≤ {bound / 1e6:.0f} MB",
                            peak <= bound))
        elif name == "S5":
            size = scenario["bytes"]
            peak = o["rss"] * 1024
            out.append(f"The answer is {size / 1e6:.1f} MB; ours peaks at "
                       f"{peak / 1e6:.1f} MB ({peak / size:.2f} × its size).\n")
            targets.append(("S5: ours' peak memory ≤ 1.5 × the answer's size",
                            f"{peak / size:.2f} ×", peak <= 1.5 * size))
            if "curl" in medians:
                r = wall_ratio("curl")
                targets.append(("S5: ours ≤ 3 × curl's raw transfer time",
                                f"{r:.2f} ×", r <= 3))
        elif name == "S4":
            r = wall_ratio("curl")
            targets.append(("S4: ours ≤ 2 × curl's time for one request",
                            f"{r:.2f} ×", r <= 2))

    out.append("### Targets\n")
    out.append("| target | measured | holds |")
    out.append("| --- | --- | --- |")
    for what, measured, holds in targets:
        out.append(f"| {what} | {measured} | {'yes' if holds else 'NO'} |")
    out.append("")

    header = [
        "## Latest run\n",
        f"- Machine: {meta['machine']}",
        f"- Date: {meta['date']}",
        f"- Tools: {meta['versions']}",
        f"- Runs: {meta['runs']} per tool and scenario after a warm-up, "
        "interleaved; medians shown, ratios are medians of same-round pairs.",
        "- Requests and connections: nginx's stub_status, read before and "
        "after each run (its own reads subtracted).",
        "",
    ]
    text = "\n".join(header + out)
    with open(table_path, "w") as f:
        f.write(text)
    print(text)


def main():
    command = sys.argv[1]
    if command == "document":
        document(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000)
    elif command == "shapes":
        shapes(sys.argv[2], int(sys.argv[3]))
    elif command == "workload":
        workload(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5],
                 int(sys.argv[6]), sys.argv[7])
    elif command == "check":
        check(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "s7":
        what = sys.argv[2]
        if what == "services":
            print(" ".join(s7_services()))
        elif what == "script":
            s7_script(*sys.argv[3:6])
        elif what == "job":
            s7_job(*sys.argv[3:7])
        elif what == "row":
            s7_row(*sys.argv[3:12])
        else:
            sys.exit(f"unknown s7 command {what}")
    elif command == "report":
        report(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
