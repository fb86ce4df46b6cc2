#!/usr/bin/env python3
"""Times migration runs of the tool against the raw-SQL floor.

Run it through bench/run.sh, which provides a PostgreSQL server. Every
repetition gets a fresh database; the figure kept is the median of the
repetitions. The tool side runs the Release `migrate` binary (the seven
embedded migrations, W1) or `bench_engine` (generated migrations read from an
OS folder, W2). The floor side executes the same up and down blocks in one
`psql` or `sqlite3` process, each block in its own transaction together with
the insert or delete of its version, and runs `pg_dump --schema-only` (or the
shell's `.schema` for SQLite) exactly as many times as the tool dumps the
schema: once after an apply, once after each rolled-back migration.

Results go to bench/results/last-run.json and last-run.md, and the table in
bench/README.md between its two marker lines is replaced.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
TABLE_BEGIN = "<!-- bench:table:begin -->"
TABLE_END = "<!-- bench:table:end -->"

# Only the programs the runs need, found once, so that the tool and the floor
# start the same pg_dump. PostgreSQL's own bin folder comes first: on Debian,
# /usr/bin/pg_dump and /usr/bin/psql are a Perl wrapper that picks a version,
# and its start (about 55 ms here) would be added to every pg_dump of both
# sides. --pg-wrapper keeps the wrapper.
def tool_path(keep_wrapper):
    dirs = []
    if not keep_wrapper:
        try:
            bindir = subprocess.run([os.environ.get("PG_CONFIG", "pg_config"), "--bindir"],
                                    stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
            if os.access(os.path.join(bindir, "pg_dump"), os.X_OK):
                dirs.append(bindir)
        except (OSError, subprocess.CalledProcessError):
            pass
    for prog in ("pg_dump", "psql", "sqlite3"):
        found = shutil.which(prog, path=":".join(dirs) or None) or shutil.which(prog)
        if not found:
            sys.exit("bench: %s is not on PATH" % prog)
        d = os.path.dirname(found)
        if d not in dirs:
            dirs.append(d)
    for d in ("/usr/bin", "/bin"):
        if d not in dirs:
            dirs.append(d)
    return ":".join(dirs)


def run(cmd, env, cwd, check=True, stdout=subprocess.DEVNULL, stdin=None):
    p = subprocess.run(cmd, env=env, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                       stdin=stdin)
    if check and p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), p.returncode,
                                                    p.stderr.decode(errors="replace")[-2000:]))
    return p


def timed(cmd, env, cwd, stdin_path=None):
    """Seconds of wall-clock time of one run of `cmd`."""
    stdin = open(stdin_path, "rb") if stdin_path else None
    try:
        start = time.perf_counter_ns()
        run(cmd, env, cwd, stdin=stdin)
        return (time.perf_counter_ns() - start) / 1e9
    finally:
        if stdin:
            stdin.close()


# --- Migration files ---------------------------------------------------------

MARKER = re.compile(r"^-- migrate:(up|down)\b.*$", re.M)


def blocks(text):
    """(up, down) of a one-section migration file, marker lines included."""
    marks = list(MARKER.finditer(text))
    if [m.group(1) for m in marks] != ["up", "down"]:
        raise ValueError("expected one up and one down marker")
    return text[marks[0].start():marks[1].start()], text[marks[1].start():]


def load_set(folder):
    """[(version, up, down)] of the folder's migration files, in name order."""
    out = []
    for name in sorted(os.listdir(folder)):
        m = re.match(r"^(\d+).*\.sql$", name)
        if not m:
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            up, down = blocks(f.read())
        out.append((m.group(1), up, down))
    return out


def generate_set(folder, n):
    """N small migrations, each one table and one index, valid SQL for both
    PostgreSQL and SQLite."""
    os.makedirs(folder, exist_ok=True)
    for i in range(n):
        version = "%014d" % (20260101000000 + i)
        t = "bench_%04d" % i
        with open(os.path.join(folder, "%s_create_%s.sql" % (version, t)), "w") as f:
            f.write("-- migrate:up\n"
                    "CREATE TABLE %s (\n"
                    "    id integer PRIMARY KEY,\n"
                    "    name text NOT NULL,\n"
                    "    created_at timestamp DEFAULT CURRENT_TIMESTAMP\n"
                    ");\n"
                    "CREATE INDEX idx_%s_name ON %s (name);\n\n"
                    "-- migrate:down\n"
                    "DROP INDEX idx_%s_name;\n"
                    "DROP TABLE %s;\n" % (t, t, t, t, t))


def generate_large(folder, megabytes):
    """One migration of about `megabytes` MB: a table, then single-row
    inserts, as a data load ships; valid SQL for both dialects."""
    os.makedirs(folder, exist_ok=True)
    target = megabytes * 1024 * 1024
    with open(os.path.join(folder, "20260101000000_load_bench_rows.sql"), "w") as f:
        f.write("-- migrate:up\n"
                "CREATE TABLE bench_rows (id integer PRIMARY KEY, name text NOT NULL, "
                "note text);\n")
        size, i = 0, 0
        while size < target:
            line = ("INSERT INTO bench_rows (id, name, note) VALUES "
                    "(%d, 'name %d', 'a note of some length for row %d');\n" % (i, i, i))
            f.write(line)
            size += len(line)
            i += 1
        f.write("\n-- migrate:down\nDROP TABLE bench_rows;\n")


# --- Floor scripts -------------------------------------------------------------

PG_DUMP_ARGS = "--format=plain --encoding=UTF8 --schema-only --no-privileges --no-owner"


def floor_script(migrations, up, head, table, dump):
    """The floor of one operation: `head`, then each up block (in order) or
    down block (in reverse order) in its own transaction with the insert or
    delete of its version, and the `dump` lines after the apply or after each
    roll back, where the tool dumps the schema."""
    lines = list(head)
    if up:
        lines.append("create table if not exists %s (version varchar(128) primary key);" % table)
        for version, block, _ in migrations:
            lines += ["BEGIN;", block, ";",
                      "insert into %s (version) values ('%s');" % (table, version), "COMMIT;"]
        lines += dump
    else:
        for version, _, block in reversed(migrations):
            lines += ["BEGIN;", block, ";",
                      "delete from %s where version = '%s';" % (table, version), "COMMIT;"]
            lines += dump
    return "\n".join(lines) + "\n"


def pg_floor_script(migrations, up, name, dump_file, dumps=True):
    # exec: the shell psql starts becomes pg_dump, no extra process.
    dump = ["\\! exec pg_dump %s -f %s %s" % (PG_DUMP_ARGS, dump_file, name)] if dumps else []
    return floor_script(migrations, up, ["\\set ON_ERROR_STOP 1"], "public.schema_migrations",
                        dump)


def sqlite_floor_script(migrations, up, dump_file):
    return floor_script(migrations, up, [".bail on"], "schema_migrations",
                        [".once %s" % dump_file, ".schema"])


# --- Workloads -------------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.build = args.build_dir
        self.migrate = os.path.join(self.build, "migrate")
        self.engine = os.path.join(self.build, "bench", "bench_engine")
        self.work = tempfile.mkdtemp(prefix="tarnix-bench-")
        self.path = tool_path(args.pg_wrapper)
        self.counter = 0
        self.results = []
        self.memory = []
        self.diagnostics = []
        self.pg = {k: os.environ.get(k, "") for k in ("PGHOST", "PGPORT", "PGUSER", "PGPASSWORD")}
        if not self.pg["PGHOST"]:
            sys.exit("bench: PGHOST is not set; run bench/run.sh, which starts a server")

    def env(self, **extra):
        e = {"PATH": self.path, "HOME": os.environ.get("HOME", "/tmp"), "LC_ALL": "C.UTF-8"}
        e.update({k: v for k, v in self.pg.items() if v})
        # The tool's URLs say sslmode=disable; psql and pg_dump do the same.
        e["PGSSLMODE"] = "disable"
        e.update(extra)
        return e

    # A fresh place for one repetition: a run folder (the tool writes
    # ./db/schema.sql there) and a database name nobody used before.
    def fresh(self):
        self.counter += 1
        cwd = os.path.join(self.work, "rep%05d" % self.counter)
        os.makedirs(os.path.join(cwd, "db", "sqlite"))
        return cwd, "tarnix_bench_%d_%d" % (os.getpid(), self.counter)

    def pg_url(self, name):
        user = self.pg["PGUSER"]
        auth = user + (":" + self.pg["PGPASSWORD"] if self.pg["PGPASSWORD"] else "") + "@"
        host = self.pg["PGHOST"]
        if host.startswith("/"):
            return "postgres://%s/%s?host=%s&port=%s&sslmode=disable" % (
                auth, name, host, self.pg["PGPORT"] or "5432")
        return "postgres://%s%s:%s/%s?sslmode=disable" % (auth, host, self.pg["PGPORT"] or "5432",
                                                          name)

    def createdb(self, name):
        run(["createdb", name], self.env(), self.work)

    def dropdb(self, name):
        run(["dropdb", "--if-exists", name], self.env(), self.work)

    # The tool's command for one operation of a workload.
    def tool_cmd(self, workload, op, url):
        if workload["set"] is None:
            return ([self.migrate] + (["-da"] if op == "down" else [])), {"DATABASE_URL": url}
        return [self.engine, "up" if op == "up" else "down-all", url, workload["set"]], {}

    def floor_cmd(self, workload, dialect, op, cwd, name, dumps=True):
        migrations = workload["migrations"][dialect]
        script = os.path.join(cwd, "floor.sql")
        if dialect == "pg":
            text = pg_floor_script(migrations, op == "up", name, os.path.join(cwd, "floor_dump.sql"),
                                   dumps)
            cmd = ["psql", "-X", "-q", "-d", name, "-f", script]
        else:
            text = sqlite_floor_script(migrations, op == "up", os.path.join(cwd, "floor_dump.sql"))
            cmd = ["sqlite3", "-batch", os.path.join(cwd, "db", "sqlite", "test.db")]
        with open(script, "w") as f:
            f.write(text)
        return cmd, (None if dialect == "pg" else script)

    def setup(self, workload, dialect, op):
        """A fresh database in the state the operation starts from: empty for
        an apply, with every migration applied (by the tool) for a roll back.
        Returns (cwd, db name, URL)."""
        cwd, name = self.fresh()
        if dialect == "pg":
            self.createdb(name)
            url = self.pg_url(name)
        else:
            url = "sqlite3:./db/sqlite/test.db"
        if op == "down":
            cmd, extra = self.tool_cmd(workload, "up", url)
            run(cmd, self.env(**extra), cwd)
        return cwd, name, url

    def teardown(self, dialect, cwd, name):
        if dialect == "pg":
            self.dropdb(name)
        shutil.rmtree(cwd, ignore_errors=True)

    def measure(self, workload, dialect, op, reps):
        tool, floor = [], []
        for _ in range(reps):
            # Tool and floor alternate, so that a busy moment of the machine
            # falls on both sides alike.
            cwd, name, url = self.setup(workload, dialect, op)
            cmd, extra = self.tool_cmd(workload, op, url)
            tool.append(timed(cmd, self.env(**extra), cwd))
            self.teardown(dialect, cwd, name)

            cwd, name, url = self.setup(workload, dialect, op)
            cmd, stdin = self.floor_cmd(workload, dialect, op, cwd, name)
            floor.append(timed(cmd, self.env(), cwd, stdin))
            self.teardown(dialect, cwd, name)
        row = {
            "workload": workload["name"], "n": len(workload["migrations"][dialect]),
            "dialect": dialect, "op": op, "reps": reps,
            "tool": statistics.median(tool), "floor": statistics.median(floor),
            "tool_all": tool, "floor_all": floor,
        }
        row["ratio"] = row["tool"] / row["floor"]
        self.results.append(row)
        print("%-4s n=%-5d %-6s %-4s tool %8.3fs floor %8.3fs ratio %.2f" % (
            row["workload"], row["n"], dialect, op, row["tool"], row["floor"], row["ratio"]),
            flush=True)
        return row

    def peak_memory(self, workload, dialect, op):
        """Maximum resident set size of one tool run, in KiB. The kernel
        counts the largest of the process and the children it waited for, so
        on PostgreSQL the run is repeated with pg_dump off the PATH to give
        the tool's own figure."""
        row = {"workload": workload["name"], "n": len(workload["migrations"][dialect]),
               "dialect": dialect, "op": op}
        for field, path in (("max_rss_kib", None), ("own_rss_kib", "/nonexistent")):
            if path and dialect != "pg":
                row[field] = row["max_rss_kib"]  # no child programs
                continue
            cwd, name, url = self.setup(workload, dialect, op)
            cmd, extra = self.tool_cmd(workload, op, url)
            env = self.env(**extra)
            if path:
                env["PATH"] = path
            p = run(["/usr/bin/time", "-v"] + cmd, env, cwd)
            self.teardown(dialect, cwd, name)
            m = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
            row[field] = int(m.group(1))
        self.memory.append(row)
        print("peak RSS %s %s %s: %d KiB, own %d KiB" % (
            workload["name"], dialect, op, row["max_rss_kib"], row["own_rss_kib"]), flush=True)

    def trace_counts(self, workload, dialect, op):
        """Child programs and server connections of one tool run, under strace."""
        if not shutil.which("strace"):
            return
        cwd, name, url = self.setup(workload, dialect, op)
        cmd, extra = self.tool_cmd(workload, op, url)
        log = os.path.join(cwd, "strace.txt")
        run(["strace", "-f", "-qq", "-e", "trace=execve,connect,openat", "-o", log] + cmd,
            self.env(**extra), cwd)
        with open(log, errors="replace") as f:
            text = f.read()
        self.teardown(dialect, cwd, name)
        port = self.pg["PGPORT"] or "5432"
        # execvp tries each folder of PATH: count the successful calls only.
        execs = re.findall(r'execve\("[^"]*/pg_dump", \["pg_dump", "([^"]*)".*\) = 0', text)
        counts = {
            "workload": workload["name"], "n": len(workload["migrations"][dialect]),
            "dialect": dialect, "op": op,
            "pg_dump_version_probes": sum(1 for a in execs if a == "--version"),
            "pg_dump_dumps": sum(1 for a in execs if a != "--version"),
            # Every successful execve but the tool's own start.
            "child_programs": len(re.findall(r'execve\(.*\) = 0', text)) - 1,
            "sqlite_file_opens": len(re.findall(
                r'openat\([^,]*, "[^"]*/test\.db", [^)]*\) = \d+', text)),
            "server_connections": len(re.findall(
                r"connect\(\d+, \{sa_family=AF_(?:INET6?|UNIX), (?:sin6?_port=htons\(%s\)|"
                r"sun_path=\"[^\"]*\.s\.PGSQL\.%s\")" % (port, port), text)),
        }
        self.diagnostics.append(counts)
        print("trace %s" % counts, flush=True)

    def engine_only(self, workload, op, reps):
        """The PostgreSQL tool and floor without any schema dump (pg_dump
        absent from the tool's PATH, no dump in the floor script): the cost
        of the engine itself."""
        nodump = "/nonexistent"
        tool, floor = [], []
        for _ in range(reps):
            cwd, name, url = self.setup(workload, "pg", op)
            cmd, extra = self.tool_cmd(workload, op, url)
            tool.append(timed(cmd, dict(self.env(**extra), PATH=nodump), cwd))
            self.teardown("pg", cwd, name)
            cwd, name, url = self.setup(workload, "pg", op)
            cmd, stdin = self.floor_cmd(workload, "pg", op, cwd, name, dumps=False)
            floor.append(timed(cmd, self.env(), cwd, stdin))
            self.teardown("pg", cwd, name)
        row = {"workload": workload["name"], "n": len(workload["migrations"]["pg"]),
               "dialect": "pg", "op": op, "reps": reps, "no_dump": True,
               "tool": statistics.median(tool), "floor": statistics.median(floor)}
        row["ratio"] = row["tool"] / row["floor"]
        self.diagnostics.append(row)
        print("no-dump %s n=%d %s tool %.3fs floor %.3fs ratio %.2f" % (
            row["workload"], row["n"], op, row["tool"], row["floor"], row["ratio"]), flush=True)


def compare_builds(b, other_build, sets, reps):
    """The tool of `other_build` against this build's, run after run, on the
    PostgreSQL apply and roll back of each workload: the gain of a change
    that must leave every output as it was."""
    other = Bench(b.args)
    other.migrate = os.path.join(other_build, "migrate")
    other.engine = os.path.join(other_build, "bench", "bench_engine")
    os.rmdir(other.work)
    other.work = b.work
    other.counter = 100000  # its own run folders and database names
    rows = []
    for w in sets:
        for op in ("up", "down"):
            base, cand = [], []
            for _ in range(reps):
                for side, times in ((b, base), (other, cand)):
                    cwd, name, url = side.setup(w, "pg", op)
                    cmd, extra = side.tool_cmd(w, op, url)
                    times.append(timed(cmd, side.env(**extra), cwd))
                    side.teardown("pg", cwd, name)
            row = {"workload": w["name"], "n": len(w["migrations"]["pg"]), "op": op,
                   "reps": reps, "base": statistics.median(base),
                   "candidate": statistics.median(cand)}
            rows.append(row)
            print("compare %s n=%d %s base %.3fs candidate %.3fs" % (
                row["workload"], row["n"], op, row["base"], row["candidate"]), flush=True)
    for w in sets:
        for op in ("up", "down"):
            other.trace_counts(w, "pg", op)
    lines = ["Candidate build %s against %s, PostgreSQL, median of %d alternating runs." % (
        other_build, b.build, reps), "",
        "| Workload | N | Operation | This build | Candidate | Gain |", "|---|---|---|---|---|---|"]
    for r in rows:
        lines.append("| %s | %d | %s | %s | %s | %.0f%% |" % (
            r["workload"], r["n"], {"up": "apply", "down": "roll back all"}[r["op"]],
            fmt_s(r["base"]), fmt_s(r["candidate"]), 100 * (1 - r["candidate"] / r["base"])))
    lines += ["", "| Workload | N | Operation | pg_dump dumps | --version probes | "
              "Server connections |", "|---|---|---|---|---|---|"]
    for d in other.diagnostics:
        lines.append("| %s | %d | %s | %d | %d | %d |" % (
            d["workload"], d["n"], {"up": "apply", "down": "roll back all"}[d["op"]],
            d["pg_dump_dumps"], d["pg_dump_version_probes"], d["server_connections"]))
    return rows, other.diagnostics, "\n".join(lines) + "\n"


def workloads(work, sizes, large=()):
    w1 = {"name": "W1", "set": None, "migrations": {
        "pg": load_set(os.path.join(ROOT, "db", "pg", "migrations")),
        "sqlite": load_set(os.path.join(ROOT, "db", "sqlite", "migrations"))}}
    out = [w1]
    for n in sizes:
        folder = os.path.join(work, "set%d" % n)
        generate_set(folder, n)
        m = load_set(folder)
        out.append({"name": "W2", "set": folder, "migrations": {"pg": m, "sqlite": m}})
    for mb in large:
        folder = os.path.join(work, "large%d" % mb)
        generate_large(folder, mb)
        m = load_set(folder)
        out.append({"name": "W3 %d MB" % mb, "set": folder,
                    "migrations": {"pg": m, "sqlite": m}})
    return out


# --- Report ------------------------------------------------------------------------

def fmt_s(s):
    return "%.1f ms" % (s * 1000) if s < 1 else "%.2f s" % s


def report(b, micro, meta):
    runs = meta.get("runs") or [meta["date"]]
    lines = ["Run%s of %s on %s (%s), PostgreSQL %s with fsync=off, SQLite %s; "
             "median of the repetitions shown." % (
                 "s" if len(runs) > 1 else "", " and ".join(runs), meta["host"], meta["cpu"],
                 meta["pg"], meta["sqlite"]), ""]
    many = len(runs) > 1
    when = lambda r: " (%s)" % r["date"][11:16] if many and "date" in r else ""
    lines += ["| Workload | N | Dialect | Operation | Reps | Tool median | Floor median | "
              "Tool / floor |", "|---|---|---|---|---|---|---|---|"]
    for r in b.results:
        lines.append("| %s%s | %d | %s | %s | %d | %s | %s | %.2fx |" % (
            r["workload"], when(r), r["n"], {"pg": "PostgreSQL", "sqlite": "SQLite"}[r["dialect"]],
            {"up": "apply", "down": "roll back all"}[r["op"]], r["reps"], fmt_s(r["tool"]),
            fmt_s(r["floor"]), r["ratio"]))
    growth = []
    for dialect in ("pg", "sqlite"):
        for op in ("up", "down"):
            rows = {r["n"]: r for r in b.results
                    if r["workload"] == "W2" and r["dialect"] == dialect and r["op"] == op}
            if len(rows) >= 2:
                lo, hi = min(rows), max(rows)
                runs = sorted({rows[lo].get("date", ""), rows[hi].get("date", "")})
                growth.append("| %s | %s | %.1fx | %.1fx | %s |" % (
                    {"pg": "PostgreSQL", "sqlite": "SQLite"}[dialect],
                    {"up": "apply", "down": "roll back all"}[op],
                    rows[hi]["tool"] / rows[lo]["tool"], rows[hi]["floor"] / rows[lo]["floor"],
                    "one" if len(runs) == 1 else
                    "N=%d at %s, N=%d at %s" % (lo, rows[lo]["date"][11:16], hi,
                                                rows[hi]["date"][11:16])))
    if growth:
        lines += ["", "Growth of W2 from N=%d to N=%d (linear is 10x):" % (
            min(r["n"] for r in b.results if r["workload"] == "W2"),
            max(r["n"] for r in b.results if r["workload"] == "W2")), "",
            "| Dialect | Operation | Tool N=1000 / N=100 | Floor N=1000 / N=100 | Runs |",
            "|---|---|---|---|---|"] + growth
    if b.memory:
        lines += ["", "Peak memory (maximum resident set size, `/usr/bin/time -v`; the kernel "
                  "reports the largest of the tool and the pg_dump runs it waited for, so the "
                  "tool's own figure is taken from a second run with pg_dump off its PATH):",
                  "", "| Workload | N | Dialect | Operation | Peak RSS, with pg_dump | "
                  "Tool's own |", "|---|---|---|---|---|---|"]
        for m in b.memory:
            own = m.get("own_rss_kib")
            lines.append("| %s | %d | %s | %s | %.1f MiB | %s |" % (
                m["workload"], m["n"], {"pg": "PostgreSQL", "sqlite": "SQLite"}[m["dialect"]],
                {"up": "apply", "down": "roll back all"}[m["op"]], m["max_rss_kib"] / 1024,
                "%.1f MiB" % (own / 1024) if own else "not measured"))
    traces = [d for d in b.diagnostics if "server_connections" in d]
    if traces:
        lines += ["", "What one run of the tool starts and opens (strace; server connections "
                  "include pg_dump's own, one per dump):", "",
                  "| Workload | N | Dialect | Operation | Child programs | pg_dump dumps | "
                  "pg_dump --version probes | Server connections | Opens of the SQLite file |",
                  "|---|---|---|---|---|---|---|---|---|"]
        for d in traces:
            lines.append("| %s | %d | %s | %s | %s | %d | %d | %d | %s |" % (
                d["workload"], d["n"],
                {"pg": "PostgreSQL", "sqlite": "SQLite"}[d.get("dialect", "pg")],
                {"up": "apply", "down": "roll back all"}[d["op"]],
                d.get("child_programs", "?"), d["pg_dump_dumps"], d["pg_dump_version_probes"],
                d["server_connections"], d.get("sqlite_file_opens", "?")))
    nodump = [d for d in b.diagnostics if d.get("no_dump")]
    if nodump:
        lines += ["", "PostgreSQL without any schema dump on either side (pg_dump off the "
                  "tool's PATH, no dump in the floor):", "",
                  "| Workload | N | Operation | Reps | Tool median | Floor median | Tool / floor |",
                  "|---|---|---|---|---|---|---|"]
        for d in nodump:
            lines.append("| %s | %d | %s | %d | %s | %s | %.2fx |" % (
                d["workload"], d["n"], {"up": "apply", "down": "roll back all"}[d["op"]],
                d["reps"], fmt_s(d["tool"]), fmt_s(d["floor"]), d["ratio"]))
    if micro:
        lines += ["", "Micro-benchmarks (`bench_micro`, Google Benchmark):", "",
                  "| Benchmark | Time per iteration | Throughput |", "|---|---|---|"]
        for m in micro:
            tput = "%.0f MB/s" % (m["bytes_per_second"] / 1e6) if m.get("bytes_per_second") else ""
            lines.append("| %s | %.3g %s | %s |" % (m["name"], m["real_time"], m["time_unit"], tput))
    return "\n".join(lines) + "\n"


def merge(b, micro, meta, path):
    """Keeps the figures of the previous run that this run did not measure
    again (each row keeps the date of its run); returns the micro-benchmarks."""
    with open(path) as f:
        prev = json.load(f)
    key = lambda r: (r["workload"], r["n"], r["dialect"], r["op"], bool(r.get("no_dump")),
                     "server_connections" in r)
    order = lambda r: (r["workload"], r["n"], ["pg", "sqlite"].index(r["dialect"]),
                       ["up", "down"].index(r["op"]))
    for name in ("results", "memory", "diagnostics"):
        new = getattr(b, name)
        seen = {key(r) for r in new}
        kept = [dict(r, date=r.get("date", prev["meta"]["date"])) for r in prev.get(name, [])
                if key(r) not in seen]
        merged = kept + new
        if name == "results":
            merged.sort(key=order)
        setattr(b, name, merged)
    dates = sorted({r["date"] for r in b.results + b.memory + b.diagnostics})
    meta["runs"] = dates
    return micro or prev.get("micro", [])


def micro_benchmarks(build, min_time):
    exe = os.path.join(build, "bench", "bench_micro")
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=%g" % min_time],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return json.loads(out.stdout)["benchmarks"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench-release"))
    ap.add_argument("--reps", type=int, default=7, help="repetitions of W1 and W2 N=100")
    ap.add_argument("--reps-large", type=int, default=3, help="repetitions of W2 N=1000")
    ap.add_argument("--sizes", default="100,1000", help="the N of W2")
    ap.add_argument("--only", default="",
                    help="comma list of W1,W2,W3,micro,memory,trace,nodump")
    ap.add_argument("--large", default="5,50", help="the sizes in MB of the W3 migration")
    ap.add_argument("--reps-w3", type=int, default=5, help="repetitions of W3")
    ap.add_argument("--reps-slow", type=int, default=1,
                    help="repetitions of W2 N=1000 roll back all on PostgreSQL (about 10 "
                    "minutes per repetition and side)")
    ap.add_argument("--pg-wrapper", action="store_true",
                    help="run pg_dump and psql through the PATH as given (Debian's wrapper)")
    ap.add_argument("--compare", metavar="BUILD_DIR",
                    help="only time the tool of another build against this one (PostgreSQL, "
                    "W1 and the smallest W2) and write bench/results/compare.md")
    ap.add_argument("--dialects", default="pg,sqlite", help="the dialects of W1 and W2")
    ap.add_argument("--merge", action="store_true",
                    help="keep the figures of bench/results/last-run.json that this run does "
                    "not measure again")
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--no-readme", action="store_true", help="leave bench/README.md alone")
    args = ap.parse_args()

    if not args.no_build:
        subprocess.run(["cmake", "-S", ROOT, "-B", args.build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DTARNIX_BUILD_BENCH=ON",
                        "-DTARNIX_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", args.build_dir, "--target", "migrate",
                        "bench_engine", "bench_micro"], check=True, stdout=subprocess.DEVNULL)

    only = set(filter(None, args.only.split(",")))
    want = lambda part: not only or part in only
    sizes = [int(s) for s in args.sizes.split(",") if s]
    b = Bench(args)
    try:
        large = [int(s) for s in args.large.split(",") if s] if want("W3") else []
        sets = workloads(b.work, sizes, large)
        w1 = sets[0]
        w2 = [w for w in sets[1:] if w["name"] == "W2"]
        w3 = [w for w in sets[1:] if w["name"].startswith("W3")]
        if args.compare:
            rows, traces, text = compare_builds(b, os.path.abspath(args.compare), sets[:2],
                                                args.reps)
            os.makedirs(os.path.join(BENCH, "results"), exist_ok=True)
            with open(os.path.join(BENCH, "results", "compare.md"), "w") as f:
                f.write(text)
            with open(os.path.join(BENCH, "results", "compare.json"), "w") as f:
                json.dump({"rows": rows, "traces": traces}, f, indent=1)
            print(text)
            return
        dialects = [d for d in ("pg", "sqlite") if d in args.dialects.split(",")]
        if want("W1"):
            for dialect in dialects:
                for op in ("up", "down"):
                    b.measure(w1, dialect, op, args.reps)
        if want("W2"):
            for w in w2:
                reps = args.reps if len(w["migrations"]["pg"]) <= 100 else args.reps_large
                for dialect in dialects:
                    for op in ("up", "down"):
                        slow = reps != args.reps and dialect == "pg" and op == "down"
                        b.measure(w, dialect, op, args.reps_slow if slow else reps)
        if want("W3"):
            for w in w3:
                for dialect in dialects:
                    b.measure(w, dialect, "up", args.reps_w3)
        if want("memory"):
            for dialect in ("pg", "sqlite"):
                for op in ("up", "down"):
                    b.peak_memory(w1, dialect, op)
            for w in w2 + w3:
                b.peak_memory(w, "pg", "up")
        if want("trace"):
            for op in ("up", "down"):
                b.trace_counts(w1, "pg", op)
                if w2:
                    b.trace_counts(w2[0], "pg", op)
                b.trace_counts(w1, "sqlite", op)
        if want("nodump"):
            for w in [w1] + w2[:1]:
                for op in ("up", "down"):
                    b.engine_only(w, op, args.reps)
        micro = micro_benchmarks(args.build_dir, 0.5) if want("micro") else []
    finally:
        shutil.rmtree(b.work, ignore_errors=True)

    pg_version = subprocess.run(["psql", "-XAtc", "show server_version"], env=b.env(),
                                stdout=subprocess.PIPE, text=True).stdout.strip()
    cpu = "%d CPUs" % os.cpu_count()
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"model name\s*:\s*(.*)", f.read())
            if m:
                cpu = "%s, %d CPUs" % (m.group(1).strip(), os.cpu_count())
    except OSError:
        pass
    meta = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "host": platform.node(), "cpu": cpu, "pg": pg_version,
            "sqlite": subprocess.run(["sqlite3", "--version"], stdout=subprocess.PIPE,
                                     text=True).stdout.split()[0],
            "loadavg": os.getloadavg(), "path": b.path}
    results = os.path.join(BENCH, "results")
    os.makedirs(results, exist_ok=True)
    for r in b.results + b.memory + b.diagnostics:
        r["date"] = meta["date"]
    if args.merge and os.path.exists(os.path.join(results, "last-run.json")):
        micro = merge(b, micro, meta, os.path.join(results, "last-run.json"))
    table = report(b, micro, meta)
    with open(os.path.join(results, "last-run.json"), "w") as f:
        json.dump({"meta": meta, "results": b.results, "memory": b.memory,
                   "diagnostics": b.diagnostics, "micro": micro}, f, indent=1)
    with open(os.path.join(results, "last-run.md"), "w") as f:
        f.write(table)
    print(table)
    readme = os.path.join(BENCH, "README.md")
    if not args.no_readme and os.path.exists(readme):
        with open(readme) as f:
            text = f.read()
        if TABLE_BEGIN in text and TABLE_END in text:
            head, rest = text.split(TABLE_BEGIN, 1)
            _, tail = rest.split(TABLE_END, 1)
            with open(readme, "w") as f:
                f.write(head + TABLE_BEGIN + "\n" + table + TABLE_END + tail)


if __name__ == "__main__":
    main()
