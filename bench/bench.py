#!/usr/bin/env python3
"""Times migration runs of the tool against the raw-SQL floor.

Run it through bench/run.sh, which provides a PostgreSQL server. Every
repetition gets a fresh database; the figure kept is the median of the
repetitions. The tool side runs the Release `migrate` binary (the seven
embedded migrations, W1) or `bench_engine` (generated migrations read from an
OS folder, W2). The floor side is the least raw-SQL work that leaves the same
database and schema file: the same up and down blocks in one `psql` or
`sqlite3` process, each block in its own transaction together with the
insert or delete of its version, and once per command, after the last step,
`pg_dump --schema-only` and the query of the recorded versions (for SQLite
one catalogue query that gives the tool's schema text). The first repetition
of every cell checks that both sides left the same database and schema file.

The `server` part counts, for one PostgreSQL command of each side, the
server sessions (the rise of pg_stat_database.sessions, pg_dump's included)
and, from the server's CSV log with log_statement=all on the run's database,
the queries sent, with a breakdown of the tool's own.

Results go to bench/results/last-run.json and last-run.md, and the table in
bench/README.md between its two marker lines is replaced.
"""

import argparse
import csv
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
# The tool fixes pg_dump's \restrict key so that its schema file does not
# change from run to run; the floor passes the same key and gets the same text.
PG_RESTRICT_KEY = "tarnix"

# The bookkeeping table as each driver creates it.
CREATE_TABLE = {
    "pg": "create table if not exists public.schema_migrations (version varchar primary key);",
    "sqlite": "create table if not exists schema_migrations (version varchar(128) primary key);",
}
TABLE = {"pg": "public.schema_migrations", "sqlite": "schema_migrations"}
# With --history: the history table as the PostgreSQL driver creates it, and
# one row per step with what the tool writes (its values differ, its work
# does not).
HISTORY_TABLE = "public.schema_migrations_history"
CREATE_HISTORY = (
    "create table if not exists %s (id bigint primary key, version varchar not null, direction "
    "varchar not null, checksum varchar, applied_at timestamptz not null, tool_version varchar "
    "not null, duration_ms double precision not null, applied_by varchar not null, reason "
    "varchar);" % HISTORY_TABLE)


def history_insert(version, direction):
    return ("insert into %s (id, version, direction, checksum, applied_at, tool_version, "
            "duration_ms, reason, applied_by) select coalesce(max(id), 0) + 1, '%s', '%s', "
            "'%s', now(), 'bench', 1.0, null, current_user from %s;" % (
                HISTORY_TABLE, version, direction, "0" * 64, HISTORY_TABLE))


def versions_block_sql(dialect):
    """One query whose single value is the block of recorded versions that
    ends the tool's schema file, byte for byte."""
    nl = "E'\\n'" if dialect == "pg" else "char(10)"
    head = ("E'\\n--\\n-- Tarnix schema migrations\\n--\\n\\n'" if dialect == "pg" else
            "char(10)||'--'||char(10)||'-- Tarnix schema migrations'||char(10)||'--'||"
            "char(10)||char(10)")
    if dialect == "pg":
        values = "string_agg(quote_literal(version), '),'||%s||'    (' order by version)" % nl
        source = "public.schema_migrations"
    else:
        values = "group_concat(quote(version), '),'||%s||'    (')" % nl
        source = "(select version from schema_migrations order by version)"
    return ("select %s || coalesce('INSERT INTO %s (version) VALUES'||%s||'    ('||%s||');'||%s, "
            "'') from %s;" % (head, TABLE[dialect], nl, values, nl, source))


# The tool writes its SQLite schema file from the catalogue: the tables, the
# indexes, then views and triggers, each group in name order. One query gives
# the same text.
SQLITE_SCHEMA_SQL = (
    "select coalesce((select group_concat(sql||';'||char(10)||char(10), '') from (select sql "
    "from sqlite_master where type='table' and name not like 'sqlite\\_%%' escape '\\' and sql "
    "<> '' order by name)), '') || coalesce((select group_concat(sql||';'||char(10), '') from "
    "(select sql from sqlite_master where type='index' and sql <> '' order by name)), '') || "
    "coalesce((select group_concat(char(10)||sql||';'||char(10), '') from (select sql from "
    "sqlite_master where type in ('view', 'trigger') and sql <> '' order by type = 'trigger', "
    "name)), '') || (%s);" % versions_block_sql("sqlite").rstrip(";"))


def floor_script(dialect, migrations, up, head, dump, history=False):
    """The floor of one operation: `head`, then each up block (in order) or
    down block (in reverse order) in its own transaction with the insert or
    delete of its version (and with `history` its history row, the history
    table made in the first), the bookkeeping table created first for an
    apply, and the `dump` lines once at the end, where the tool writes its
    schema file."""
    lines = list(head)
    table = TABLE[dialect]
    if up:
        lines.append(CREATE_TABLE[dialect])
        for i, (version, block, _) in enumerate(migrations):
            lines += ["BEGIN;", block, ";",
                      "insert into %s (version) values ('%s');" % (table, version)]
            if history:
                lines += ([CREATE_HISTORY] if i == 0 else []) + [history_insert(version, "up")]
            lines.append("COMMIT;")
    else:
        for version, _, block in reversed(migrations):
            lines += ["BEGIN;", block, ";",
                      "delete from %s where version = '%s';" % (table, version)]
            if history:
                lines.append(history_insert(version, "down"))
            lines.append("COMMIT;")
    lines += dump
    return "\n".join(lines) + "\n"


def pg_floor_script(migrations, up, name, dump_file, versions_file, dumps=True, history=False):
    # exec: the shell psql starts becomes pg_dump, no extra process. The
    # versions that end the tool's schema file come from one query into a
    # second file.
    dump = ["\\! exec pg_dump %s --restrict-key=%s -f %s %s" % (
                PG_DUMP_ARGS, PG_RESTRICT_KEY, dump_file, name),
            "\\t on", "\\a", "\\o %s" % versions_file, versions_block_sql("pg"), "\\o"
            ] if dumps else []
    return floor_script("pg", migrations, up, ["\\set ON_ERROR_STOP 1"], dump, history)


def sqlite_floor_script(migrations, up, dump_file):
    return floor_script("sqlite", migrations, up, [".bail on"],
                        [".once %s" % dump_file, SQLITE_SCHEMA_SQL])


def strip_marker(block):
    return block.split("\n", 1)[1] if block.startswith("-- migrate:") else block


def normalize(sql):
    """A query's text with its white space collapsed and its final
    semicolon dropped, for telling migration SQL from the tool's own."""
    return " ".join(sql.split()).rstrip(";").strip()


def trim_leading_comments(text):
    """The schema text as the tool keeps it: pg_dump's preamble of comment
    and blank lines dropped."""
    lines = text.split("\n")
    while lines and (lines[0] == "" or lines[0].startswith("--")):
        lines.pop(0)
    return "\n".join(lines)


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
        self.probe_created = False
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
            # The history table (one more table and one row per migration)
            # is work the floor does not do; bench_engine leaves it off too.
            # With --history the history stays on, as by default, and the
            # floor writes its rows too.
            return ([self.migrate] + (["-da"] if op == "down" else [])), {
                "DATABASE_URL": url, "TARNIX_HISTORY": "on" if self.args.history else "off"}
        return [self.engine, "up" if op == "up" else "down-all", url, workload["set"]], {
            "TARNIX_BENCH_HISTORY": "on" if self.args.history else "off"}

    def floor_cmd(self, workload, dialect, op, cwd, name, dumps=True):
        migrations = workload["migrations"][dialect]
        script = os.path.join(cwd, "floor.sql")
        if dialect == "pg":
            text = pg_floor_script(migrations, op == "up", name,
                                   os.path.join(cwd, "floor_dump.sql"),
                                   os.path.join(cwd, "floor_versions.sql"), dumps,
                                   self.args.history)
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

    # --- Same work on both sides -------------------------------------------------

    def state(self, dialect, cwd, name, side):
        """What a run left behind: the whole database (schema and rows, as
        its own client dumps it) and the schema file, for comparing the tool
        with the floor."""
        if dialect == "pg":
            # The history's rows hold times and durations, which differ.
            skip = ["--exclude-table-data=" + HISTORY_TABLE] if self.args.history else []
            db = run(["pg_dump", "--restrict-key=" + PG_RESTRICT_KEY, "--no-owner"] + skip + [name],
                     self.env(), cwd, stdout=subprocess.PIPE).stdout.decode()
        else:
            db = run(["sqlite3", os.path.join(cwd, "db", "sqlite", "test.db"), ".dump"],
                     self.env(), cwd, stdout=subprocess.PIPE).stdout.decode()
        if side == "tool":
            path = os.path.join(cwd, "db", "schema.sql")
            schema = open(path).read() if os.path.exists(path) else "(no schema file)"
        else:
            parts = [os.path.join(cwd, "floor_dump.sql")]
            if dialect == "pg":
                parts.append(os.path.join(cwd, "floor_versions.sql"))
            schema = "".join(open(p).read() for p in parts)
        return {"database": db, "schema file": trim_leading_comments(schema).rstrip("\n")}

    def check_same(self, label, tool, floor):
        """Stops the run when the floor did not leave what the tool left: its
        figures would compare different work."""
        for what in tool:
            if tool[what] != floor[what]:
                import difflib
                diff = "".join(list(difflib.unified_diff(
                    tool[what].splitlines(True), floor[what].splitlines(True), "tool", "floor"))[:60])
                raise RuntimeError("%s: the floor leaves a different %s than the tool:\n%s" % (
                    label, what, diff))

    def measure(self, workload, dialect, op, reps):
        tool, floor = [], []
        label = "%s n=%d %s %s" % (workload["name"], len(workload["migrations"][dialect]),
                                  dialect, op)
        for rep in range(reps):
            # Tool and floor alternate, so that a busy moment of the machine
            # falls on both sides alike. The first repetition also checks,
            # outside the timed part, that both leave the same database and
            # schema file.
            check = rep == 0 and not self.args.no_check
            cwd, name, url = self.setup(workload, dialect, op)
            cmd, extra = self.tool_cmd(workload, op, url)
            tool.append(timed(cmd, self.env(**extra), cwd))
            left = self.state(dialect, cwd, name, "tool") if check else None
            self.teardown(dialect, cwd, name)

            cwd, name, url = self.setup(workload, dialect, op)
            cmd, stdin = self.floor_cmd(workload, dialect, op, cwd, name)
            floor.append(timed(cmd, self.env(), cwd, stdin))
            if check:
                self.check_same(label, left, self.state(dialect, cwd, name, "floor"))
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

    # --- Server sessions and queries per command ---------------------------------

    PROBE_DB = "tarnix_bench_probe"

    def probe(self, sql):
        """One query from the probe database, which no run touches, so the
        probe's own session never counts."""
        return run(["psql", "-XAtq", "-d", self.PROBE_DB, "-c", sql], self.env(), self.work,
                   stdout=subprocess.PIPE).stdout.decode().strip()

    def start_counting(self):
        """Creates the probe database and, on the bench's own cluster,
        switches the server to a CSV log without size rotation, so that the
        queries of one database can be read back with their session and
        application. Returns the CSV log's path, or None when only sessions
        can be counted."""
        self.ensure_probe_db()
        log = None
        if os.environ.get("TARNIX_BENCH_OWN_CLUSTER") == "1":
            for sql in ("alter system set log_destination = 'stderr,csvlog'",
                        "alter system set log_rotation_size = 0", "select pg_reload_conf()"):
                self.probe(sql)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                rel = self.probe("select pg_current_logfile('csvlog')")
                if rel:
                    data = self.probe("show data_directory")
                    log = rel if rel.startswith("/") else os.path.join(data, rel)
                    break
                time.sleep(0.05)
        if not log:
            print("bench: no CSV server log (the server is not the bench's own, or its logging "
                  "collector is off): queries are not counted", flush=True)
        return log

    def ensure_probe_db(self):
        p = run(["psql", "-XAtq", "-d", "postgres", "-c",
                 "select 1 from pg_database where datname = '%s'" % self.PROBE_DB],
                self.env(), self.work, stdout=subprocess.PIPE)
        if p.stdout.decode().strip() != "1":
            self.createdb(self.PROBE_DB)
            self.probe_created = True

    def wait_idle(self):
        """Waits until no client session but the probe's is left on the
        server: a session's statistics are in once it has gone."""
        deadline = time.monotonic() + 60
        while self.probe("select count(*) from pg_stat_activity where backend_type = "
                         "'client backend' and datname is distinct from '%s'" % self.PROBE_DB) != "0":
            if time.monotonic() > deadline:
                raise RuntimeError("sessions of the run are still open after a minute")
            time.sleep(0.02)

    def sessions_total(self):
        return int(self.probe("select coalesce(sum(sessions), 0) from pg_stat_database "
                              "where datname is distinct from '%s'" % self.PROBE_DB))

    def read_log(self, log, offset, name):
        """The queries logged for database `name` since `offset`, as
        (pid, application, text); waits for a marker query so that the log
        collector has written everything before it."""
        marker = "tarnix-bench-marker-%d" % self.counter
        run(["psql", "-XAtq", "-d", name, "-c", "select '%s'" % marker], self.env(), self.work,
            stdout=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while True:
            with open(log, newline="", errors="replace") as f:
                f.seek(offset)
                rows = list(csv.reader(f))
            if any(marker in r[13] for r in rows if len(r) > 22):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the server log did not show the marker query")
            time.sleep(0.05)
        out = []
        for r in rows:
            if len(r) <= 22 or r[2] != name or marker in r[13]:
                continue
            m = re.match(r"(?:statement|execute [^:]*): (.*)", r[13], re.S)
            if m:
                out.append((r[3], r[22], m.group(1)))
        return out

    def server_counts(self, workload, op, log):
        """Server sessions (pg_stat_database.sessions, pg_dump's included)
        and queries of one PostgreSQL run of the tool and of the floor."""
        row = {"workload": workload["name"], "n": len(workload["migrations"]["pg"]), "op": op,
               "server_counts": True}
        blocks = {normalize(b) for _, up, down in workload["migrations"]["pg"]
                  for b in (up, down, strip_marker(up), strip_marker(down))}
        for side in ("tool", "floor"):
            cwd, name, url = self.setup(workload, "pg", op)
            if side == "tool":
                cmd, extra = self.tool_cmd(workload, op, url)
                env, stdin = self.env(**extra), None
            else:
                cmd, stdin = self.floor_cmd(workload, "pg", op, cwd, name)
                env = self.env()
            if log:
                self.probe("alter database %s set log_statement = 'all'" % name)
                offset = os.path.getsize(log)
            self.wait_idle()
            before = self.sessions_total()
            timed(cmd, env, cwd, stdin)
            self.wait_idle()
            row[side + "_sessions"] = self.sessions_total() - before
            if log:
                queries = self.read_log(log, offset, name)
                dump = [q for q in queries if q[1] == "pg_dump"]
                own = [q for q in queries if q[1] != "pg_dump"]
                row[side + "_queries"] = len(own)
                row[side + "_dump_queries"] = len(dump)
                row[side + "_logged_sessions"] = len({q[0] for q in queries})
                kinds = {}
                for _, _, text in own:
                    k = normalize(text)
                    k = "(migration SQL)" if any(k == b or (len(k) > 20 and k in b) for b in blocks) else \
                        re.sub(r"\d{3,}", "N", k)[:110]
                    kinds[k or "(an empty query)"] = kinds.get(k or "(an empty query)", 0) + 1
                row[side + "_kinds"] = sorted(kinds.items(), key=lambda kv: (-kv[1], kv[0]))
            self.teardown("pg", cwd, name)
        self.diagnostics.append(row)
        print("server %s n=%d %s: tool %d sessions, %s queries (+%s pg_dump's); floor %d "
              "sessions, %s queries (+%s pg_dump's)" % (
                  row["workload"], row["n"], op, row["tool_sessions"], row.get("tool_queries", "?"),
                  row.get("tool_dump_queries", "?"), row["floor_sessions"],
                  row.get("floor_queries", "?"), row.get("floor_dump_queries", "?")), flush=True)

    def start_costs(self, reps=21):
        """Median wall time of starting each program and doing nothing else
        (printing its version): the fixed cost a run pays before its first
        query, the tool against the clients of the floor; and of one psql
        login with a query, whose difference to psql's start is the price of
        a server session."""
        rows = []
        for label, cmd in (("migrate -version", [self.migrate, "-version"]),
                           ("sqlite3 -version", ["sqlite3", "-version"]),
                           ("psql --version", ["psql", "--version"]),
                           ("pg_dump --version", ["pg_dump", "--version"]),
                           # What a login adds to a start: psql's own login
                           # and one query, against its --version above.
                           ("psql -c 'select 1'", ["psql", "-X", "-q", "-d", "postgres", "-c",
                                                   "select 1"])):
            times = [timed(cmd, self.env(), self.work) for _ in range(reps)]
            rows.append({"program": label, "reps": reps, "median": statistics.median(times)})
            print("start %s: %.1f ms" % (label, rows[-1]["median"] * 1000), flush=True)
        self.diagnostics.append({"workload": "start", "n": 0, "op": "up", "start_costs": rows})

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


# What a run may cost over the floor (W1 and W2), and its server sessions per command.
TARGET = {("pg", "up"): 1.05, ("pg", "down"): 1.05, ("sqlite", "up"): 1.05,
          ("sqlite", "down"): 1.10}
SESSION_TARGET = 3


# --- Report ------------------------------------------------------------------------

def fmt_s(s):
    return "%.1f ms" % (s * 1000) if s < 1 else "%.2f s" % s


def report(b, micro, meta, full=True):
    """The tables of a run in Markdown; without `full`, the breakdown of the
    tool's queries only for the built-in set (the README's copy)."""
    runs = meta.get("runs") or [meta["date"]]
    lines = ["Run%s of %s on %s (%s), PostgreSQL %s with fsync=off, SQLite %s; "
             "median of the repetitions shown." % (
                 "s" if len(runs) > 1 else "", " and ".join(runs), meta["host"], meta["cpu"],
                 meta["pg"], meta["sqlite"]), ""]
    many = len(runs) > 1
    when = lambda r: " (%s)" % r["date"][11:16] if many and "date" in r else ""
    if b.results:
        lines += ["| Workload | N | Dialect | Operation | Reps | Tool median | Floor median | "
                  "Tool / floor | Fastest / fastest | Target |",
                  "|---|---|---|---|---|---|---|---|---|---|"]
    for r in b.results:
        target = TARGET.get((r["dialect"], r["op"])) if r["workload"] in ("W1", "W2") else None
        # A busy machine only ever adds time: the fastest run of each side
        # is the figure a spike of load moves least.
        fastest = ("%.2fx" % (min(r["tool_all"]) / min(r["floor_all"]))
                   if r.get("tool_all") and r.get("floor_all") else "")
        lines.append("| %s%s | %d | %s | %s | %d | %s | %s | %.2fx | %s | %s |" % (
            r["workload"], when(r), r["n"], {"pg": "PostgreSQL", "sqlite": "SQLite"}[r["dialect"]],
            {"up": "apply", "down": "roll back all"}[r["op"]], r["reps"], fmt_s(r["tool"]),
            fmt_s(r["floor"]), r["ratio"], fastest,
            "" if target is None else "%.2fx %s" % (target, "met" if r["ratio"] <= target
                                                    else "**not met**")))
    counts = [d for d in b.diagnostics if d.get("server_counts")]
    if counts:
        lines += ["", "Server sessions and queries of one PostgreSQL command (sessions: the rise "
                  "of `pg_stat_database.sessions`, pg_dump's included, target at most %d; "
                  "queries: the query messages the server logged with `log_statement = all`, "
                  "each a round trip):" % SESSION_TARGET, "",
                  "| Workload | N | Operation | Tool sessions | Floor sessions | Tool queries "
                  "| Floor queries | pg_dump's queries, tool / floor |", "|---|---|---|---|---|---|---|---|"]
        for d in counts:
            lines.append("| %s | %d | %s | %d%s | %d | %s | %s | %s / %s |" % (
                d["workload"], d["n"], {"up": "apply", "down": "roll back all"}[d["op"]],
                d["tool_sessions"], "" if d["tool_sessions"] <= SESSION_TARGET else " (**over**)",
                d["floor_sessions"], d.get("tool_queries", "?"), d.get("floor_queries", "?"),
                d.get("tool_dump_queries", "?"), d.get("floor_dump_queries", "?")))
        for d in counts:
            if not d.get("tool_kinds") or (not full and d["workload"] != "W1"):
                continue
            lines += ["", "The tool's queries, %s N=%d %s (pg_dump's left out; numbers of "
                      "three digits or more shown as N):" % (
                          d["workload"], d["n"], {"up": "apply", "down": "roll back all"}[d["op"]]),
                      "", "| Count | Query |", "|---|---|"]
            for text, count in d["tool_kinds"]:
                lines.append("| %d | `%s` |" % (count, text.replace("|", "\\|").replace("`", "'")))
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
    starts = [d for d in b.diagnostics if d.get("start_costs")]
    if starts:
        lines += ["", "Start of each program alone (printing its version; the last row logs "
                  "in and sends one query), median of %d:" %
                  starts[-1]["start_costs"][0]["reps"], "", "| Program | Median |", "|---|---|"]
        for c in starts[-1]["start_costs"]:
            lines.append("| `%s` | %.1f ms |" % (c["program"], c["median"] * 1000))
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
    key = lambda r: (r["workload"], r["n"], r.get("dialect", "pg"), r["op"],
                     bool(r.get("no_dump")), "server_connections" in r,
                     bool(r.get("server_counts")), bool(r.get("start_costs")))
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
    ap.add_argument("--reps", type=int, default=5, help="repetitions of W1 and W2")
    ap.add_argument("--reps-large", type=int, default=5, help="repetitions of W2 N=1000")
    ap.add_argument("--sizes", default="100,1000", help="the N of W2")
    ap.add_argument("--only", default="",
                    help="comma list of W1,W2,W3,server,start,micro,memory,trace,nodump (default: "
                    "all)")
    ap.add_argument("--large", default="5,50", help="the sizes in MB of the W3 migration")
    ap.add_argument("--reps-w3", type=int, default=5, help="repetitions of W3")
    ap.add_argument("--reps-slow", type=int, default=None,
                    help="repetitions of W2 N=1000 roll back all on PostgreSQL (default: "
                    "--reps-large; a build that dumps the schema after every rolled-back "
                    "migration takes about 10 minutes a repetition)")
    ap.add_argument("--no-check", action="store_true",
                    help="skip the check that the floor leaves the same database and schema "
                    "file as the tool")
    ap.add_argument("--jobs", type=int, default=6, help="parallel jobs of the build")
    ap.add_argument("--pg-wrapper", action="store_true",
                    help="run pg_dump and psql through the PATH as given (Debian's wrapper)")
    ap.add_argument("--compare", metavar="BUILD_DIR",
                    help="only time the tool of another build against this one (PostgreSQL, "
                    "W1 and the smallest W2) and write bench/results/compare.md")
    ap.add_argument("--dialects", default="pg,sqlite", help="the dialects of W1 and W2")
    ap.add_argument("--merge", action="store_true",
                    help="keep the figures of bench/results/last-run.json that this run does "
                    "not measure again")
    ap.add_argument("--history", action="store_true",
                    help="keep the history on (the program's default) on both sides; "
                         "PostgreSQL only")
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--no-readme", action="store_true", help="leave bench/README.md alone")
    args = ap.parse_args()

    if not args.no_build:
        subprocess.run(["cmake", "-S", ROOT, "-B", args.build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DTARNIX_BUILD_BENCH=ON",
                        "-DTARNIX_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", args.build_dir, "-j", str(args.jobs), "--target",
                        "migrate",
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
        if args.history:
            dialects = [d for d in dialects if d == "pg"]
        if want("W1"):
            for dialect in dialects:
                for op in ("up", "down"):
                    b.measure(w1, dialect, op, args.reps)
        if want("W2"):
            for w in w2:
                reps = args.reps if len(w["migrations"]["pg"]) <= 100 else args.reps_large
                for dialect in dialects:
                    for op in ("up", "down"):
                        slow = (len(w["migrations"]["pg"]) > 100 and dialect == "pg" and
                                op == "down" and args.reps_slow is not None)
                        b.measure(w, dialect, op, args.reps_slow if slow else reps)
        if want("W3"):
            for w in w3:
                for dialect in dialects:
                    b.measure(w, dialect, "up", args.reps_w3)
        if want("server"):
            log = b.start_counting()
            for w in [w1] + w2[:1]:
                for op in ("up", "down"):
                    b.server_counts(w, op, log)
        if want("start"):
            b.start_costs()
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
        if b.probe_created:
            b.dropdb(b.PROBE_DB)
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
    table = report(b, micro, meta, full=False)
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
