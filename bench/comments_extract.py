"""Benchmark: extracting the comments of a large tree with nestrel against the
same extraction written plainly in Python (bench/comments_baseline.py).

    python bench/comments_extract.py                 # generates a tree (>= 5,000 files, >= 100 MB)
    python bench/comments_extract.py --tree PATH     # any checkout instead

Each side runs in a child process of its own (so its peak memory is its own),
with the tree as working directory: walk, read, decode, match, build the
records and write the comment document. Three runs are timed:

- the extraction command `nestrel.extract_comments()` (it writes
  `.orvo/comments.json` inside the tree and removes it afterwards unless it was
  there before);
- the same through the classes' own calls, `Nestrel().scan_directory()` and
  `save_to_json`, which also build the records as Python lists and dicts;
- the plain-Python extraction, scan and save.

The documents must be identical byte for byte, once the digest that the
command adds to each record is taken out (the other two write none). Prints
the times, the ratios, files/s, MB/s, processor time and peak memory.

The last lines are round trips on copies of the project's own sources (this
checkout without build output) and of the tree: extract the comments and
write them back with `osmeran.Osmeran().inject_comments`, unchanged (no file
may change), with a word appended to every entry, and with every entry's
text replaced as a translator would (no file's code may change, as its
language's grammar reads it): seconds, entries written or in place, entries
refused, and the share of the single-line entries refused for each reason
(from the test-only module `_orvo_testing`, where it is installed).
`--round-trip` runs those of the own sources alone, of `--tree`, or of the
projects named after it.
"""

import argparse
import contextlib
import io
import json
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

# suffix, single-line prefix, block opening and closing (or None)
SYNTAX = [
    (".py", "#", '"""', '"""'), (".js", "//", "/*", "*/"), (".ts", "//", "/*", "*/"), (".c", "//", "/*", "*/"),
    (".cpp", "//", "/*", "*/"), (".h", "//", "/*", "*/"), (".java", "//", "/*", "*/"), (".go", "//", "/*", "*/"),
    (".rs", "//", "/*", "*/"), (".cs", "//", "/*", "*/"), (".php", "#", "/*", "*/"), (".rb", "#", "=begin", "=end"),
    (".sh", "#", None, None), (".sql", "--", "/*", "*/"), (".html", None, "<!--", "-->"),
    (".css", None, "/*", "*/"), (".lua", "--", "--[[", "]]"), (".hs", "--", "{-", "-}"), (".ml", None, "(*", "*)"),
    (".jl", "#", "#=", "=#"), (".m", "%", "%{", "}%"), (".nim", "#", "#[", "]#"), (".pl", "#", "=pod", "=cut"),
    (".vue", "//", "<!--", "-->"), (".ex", "#", None, None), (".erl", "%", None, None), (".lsp", ";", None, None),
    (".zig", "//", None, None), (".kt", "//", "/*", "*/"), (".swift", "//", "/*", "*/"), (".txt", "#", None, None),
]
WORDS = ("value index result buffer count total parse render update config handler request response "
         "state error token stream cache node tree path file line entry item 数据 注释 café").split()


def words(rng, low, high):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(low, high)))


def source_text(rng, syntax, size):
    suffix, line_prefix, block_open, block_close = syntax
    parts, length = [], 0
    while length < size:
        roll = rng.random()
        if roll < 0.55:
            line = "    " * rng.randint(0, 3) + f"{rng.choice(WORDS)} = call({words(rng, 1, 6)!r}, {rng.randint(0, 999)});"
            if line_prefix and rng.random() < 0.2:
                line += f" {line_prefix} {words(rng, 2, 8)}"
        elif roll < 0.8 and line_prefix:
            line = "    " * rng.randint(0, 2) + f"{line_prefix} {words(rng, 3, 12)}"
        elif roll < 0.9 and block_open:
            body = "\n".join(" * " + words(rng, 2, 10) for _ in range(rng.randint(0, 6)))
            line = f"{block_open} {words(rng, 1, 5)}\n{body}\n{block_close}"
        else:
            line = ""
        parts.append(line)
        length += len(line) + 1
    text = "\n".join(parts) + "\n"
    if rng.random() < 0.05:
        text = text.replace("\n", "\r\n")
    data = text.encode("utf-8")
    if rng.random() < 0.03:
        data = data[:100] + b"\xff\xfe" + data[100:]
    return data


def generate(root, files, megabytes):
    rng = random.Random(2024)
    average = megabytes * 1_000_000 // files
    directories = [Path("")]
    for i in range(files // 25):
        parent = rng.choice(directories)
        directories.append(parent / rng.choice(["src", "lib", "pkg", "core", "util", "test", "build", "vendor"]) /
                           f"d{i}")
    (root / ".gitignore").write_text("# generated\nbuild/\nvendor\n*.tmp\n", encoding="utf-8")
    for i in range(files):
        directory = root / rng.choice(directories)
        directory.mkdir(parents=True, exist_ok=True)
        syntax = rng.choice(SYNTAX)
        size = int(average * rng.uniform(0.2, 1.8))
        (directory / f"f{i}{syntax[0]}").write_bytes(source_text(rng, syntax, size))


def tree_size(root):
    count = total = 0
    for directory, _dirs, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isfile(path):
                count += 1
                total += os.path.getsize(path)
    return count, total


def processor_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def child(side, root, output):
    os.chdir(root)
    processor = processor_seconds()
    if side == "command":
        import nestrel
        with contextlib.redirect_stdout(io.StringIO()) as printed:
            start = time.perf_counter()
            nestrel.extract_comments()
            seconds = time.perf_counter() - start
        lines = printed.getvalue().splitlines()
        shutil.move(os.path.join(root, ".orvo", "comments.json"), output)
        records, comments = int(lines[2].split(": ")[1]), int(lines[3].split(": ")[1])
    else:
        if side == "classes":
            import nestrel
            start = time.perf_counter()
            extractor = nestrel.Nestrel()
            results = extractor.scan_directory()
            extractor.save_to_json(results, output)
        else:
            sys.path.insert(0, str(HERE))
            import comments_baseline
            start = time.perf_counter()
            results = comments_baseline.scan_directory()
            comments_baseline.save_to_json(results, output)
        seconds = time.perf_counter() - start
        records, comments = len(results), sum(len(r["comments"]) for r in results)
    processor = processor_seconds() - processor
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": seconds, "processor": processor, "peak_kb": peak, "records": records,
                      "comments": comments}))


# The digest that ends each record of the command's document (a line break
# and indentation never stand inside a JSON string).
DIGEST = re.compile(rb',\n    "digest": "xxh64:[0-9a-f]{16}"(?=\n  \})')

EDITS = ("vérifié", "élément", "注释", "données", "résultat", "处理")


def edited(content, how, index):
    """An entry's content as a translator leaves it: a word appended, or the
    text replaced by one of similar length in other languages."""
    if how == "append":
        return content + " (vérifié)"
    return " ".join(EDITS[(index + i) % len(EDITS)] for i in range(max(1, len(content) // 8)))


def round_trip_child(root, how):
    os.chdir(root)
    sys.path.insert(0, str(HERE.parent / "tests"))
    import code_reader
    import nestrel
    import osmeran
    files = {}
    for directory, _dirs, names in os.walk("."):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as handle:
                files[path] = handle.read()
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter()
        nestrel.extract_comments()
        extracted = time.perf_counter()
    injector = osmeran.Osmeran()
    document = injector.load_comments_from_json(os.path.join(".orvo", "comments.json"))
    if how != "none":
        entries = (c for element in document for c in element["comments"])
        for index, entry in enumerate(entries):
            entry["content"] = edited(entry["content"], how, index)
    causes = refusal_causes(document)
    start_injection = time.perf_counter()
    stats = injector.inject_comments(document)
    injected = time.perf_counter()
    # The code of a changed file is judged by its grammar: the leaves outside
    # the comments where the grammar reads the file as it was without an
    # error; where it cannot (its error recovery may read the same code apart
    # once the comments differ in length), each changed line by what lies
    # outside the comments that the grammar found on it.
    changed = code_changed = by_lines = 0
    for path, data in files.items():
        with open(path, "rb") as handle:
            now = handle.read()
        changed += now != data
        suffix = os.path.splitext(path)[1].lower()
        if now != data and suffix in code_reader.GRAMMARS:
            was, errors = code_reader.code(suffix, data)
            if errors:
                by_lines += 1
                code_changed += not code_kept_by_lines(suffix, data, now)
            else:
                code_changed += code_reader.code(suffix, now)[0] != was
    print(json.dumps({"files": len(files), "records": len(document),
                      "entries": sum(len(element["comments"]) for element in document),
                      "extract_seconds": extracted - start, "inject_seconds": injected - start_injection,
                      "injected": stats["comments_injected"], "skipped": stats["skipped_multiline"],
                      "refused": sum(e.startswith("Failed to inject") for e in stats["errors"]),
                      "errors": len(stats["errors"]), "changed": changed, "code_changed": code_changed,
                      "by_lines": by_lines,
                      "causes": causes}))


def code_kept_by_lines(suffix, data, now):
    """Whether every line that changed from `data` to `now` kept what lies
    outside the comments that the grammar found on it in `data`: the code
    before the first, after the last, and the first character of each."""
    import code_reader
    tree = code_reader.tree_of(suffix, data)
    found, stack = [], [tree.root_node]
    while stack:
        node = stack.pop()
        if code_reader.is_comment(node):
            found.append((node.start_byte, node.end_byte))
        else:
            stack.extend(node.children)
    before, after = data.split(b"\n"), now.split(b"\n")
    if len(before) != len(after):
        return False
    start = 0
    for old, new in zip(before, after):
        end = start + len(old)
        if old != new:
            spans = [(max(s, start) - start, min(e, end) - start) for s, e in found if s < end and e > start]
            if not spans:
                return False
            first, last = min(s for s, _ in spans), max(e for _, e in spans)
            tail = old[last:]
            if (not new.startswith(old[:first]) or not new.endswith(tail) or len(new) - len(tail) <= first or
                    any(s >= 0 and new[s:s + 1] != old[s:s + 1] for s, _ in spans if s < first + 1)):
                return False
        start = end + 1
    return True


def refusal_causes(document):
    """Why the single-line entries of files with a line prefix would be
    refused, by reason, as injection's engine tells it: {reason: count}, with
    the entries tried under "", or None without the test-only module."""
    try:
        import _orvo_testing
    except ImportError:
        return None
    import nestrel
    import osmeran
    extractor, injector = nestrel.Nestrel(), osmeran.Osmeran()
    causes = {"": 0}
    for element in document:
        prefix = injector._get_language_comment_prefix(element["file"])
        entries = [(injector._validate_line_number(c["line"]), c["content"]) for c in element["comments"]]
        entries = [(line, content) for line, content in entries if line is not None]
        if prefix is None or not entries:
            continue
        with open(element["file"], "rb") as handle:
            content = handle.read()
        language = extractor._get_language(element["file"])
        try:
            outcomes = _orvo_testing.injection_outcomes(content, element["file"], language, prefix, entries)
        except ValueError:  # not UTF-8: not read at all
            outcomes = [("refused", "not UTF-8")] * len(entries)
        causes[""] += len(entries)
        for _, why in outcomes:
            if why:
                causes[why] = causes.get(why, 0) + 1
    return causes


def round_trip(tree, name, how):
    """A round trip of `tree` (left as it is: a copy is written back): its
    line of figures, and whether it met its target."""
    with tempfile.TemporaryDirectory(prefix="orvo-bench-") as scratch:
        copy = Path(scratch) / "copy"
        shutil.copytree(tree, copy, symlinks=True,
                        ignore=shutil.ignore_patterns(".git", "build", ".venv*", "*.egg-info", "__pycache__", ".orvo"))
        done = subprocess.run([sys.executable, __file__, "--child", "round-trip", str(copy), how],
                              capture_output=True, text=True, check=True)
    f = json.loads(done.stdout)
    line = (f"round trip, {name}, {'unedited' if how == 'none' else 'edited (' + how + ')'}: {f['files']} files, "
            f"{f['records']} with comments, {f['entries']} entries; extract {f['extract_seconds']:.3f} s, "
            f"inject {f['inject_seconds']:.3f} s ({f['entries'] / f['inject_seconds']:.0f} entries/s); "
            f"{f['injected']} written or in place, {f['refused']} refused, {f['skipped']} ranges skipped, "
            f"{f['errors']} errors; ")
    causes = f["causes"]
    if causes and causes[""]:
        tried = causes.pop("")
        refused = sum(causes.values())
        shares = ", ".join(f"{why} {100 * count / tried:.2f} %" for why, count in
                           sorted(causes.items(), key=lambda item: -item[1]))
        line += (f"refused {refused} of {tried} single-line entries of files with a line prefix "
                 f"({100 * refused / tried:.2f} %{': ' + shares if shares else ''}); ")
    if how == "none":
        return line + f"files changed: {f['changed']} (target: 0)", f["changed"] == 0
    return (line + f"files whose code changed: {f['code_changed']} (target: 0; {f['by_lines']} of the changed "
            f"files, which their grammar reads with errors, judged line by line)", f["code_changed"] == 0)


def round_trips(tree, name):
    results = [round_trip(tree, name, how) for how in ("none", "append", "replace")]
    return [line for line, _ in results], all(ok for _, ok in results)


def run_side(side, root, output, repeats):
    best = None
    for _ in range(repeats):
        done = subprocess.run([sys.executable, __file__, "--child", side, str(root), str(output)],
                              capture_output=True, text=True, check=True)
        figures = json.loads(done.stdout)
        if best is None or figures["seconds"] < best["seconds"]:
            best = figures
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tree", help="an existing tree to extract (default: generate one)")
    parser.add_argument("--files", type=int, default=6000)
    parser.add_argument("--megabytes", type=int, default=110)
    parser.add_argument("--repeats", type=int, default=3, help="runs per side; the best counts")
    parser.add_argument("--round-trip", nargs="*", metavar="PROJECT",
                        help="run only the round trips (unedited and edited) on the projects named, else on "
                             "--tree, else on the own sources")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        if args.child[0] == "round-trip":
            return round_trip_child(args.child[1], args.child[2])
        return child(*args.child)
    if args.round_trip is not None:
        trees = [Path(t).resolve() for t in args.round_trip or ([args.tree] if args.tree else [])]
        met = True
        for tree in trees or [HERE.parent]:
            lines, ok = round_trips(tree, tree.name if trees else "own sources")
            print("\n".join(lines), flush=True)
            met = met and ok
        return 0 if met else 1

    with tempfile.TemporaryDirectory(prefix="orvo-bench-") as scratch:
        scratch = Path(scratch)
        if args.tree:
            root = Path(args.tree).resolve()
        else:
            root = scratch / "tree"
            root.mkdir()
            print(f"generating {args.files} files, about {args.megabytes} MB ...", flush=True)
            generate(root, args.files, args.megabytes)
        count, total = tree_size(root)
        megabytes = total / 1e6
        print(f"tree: {root}: {count} files, {megabytes:.1f} MB", flush=True)
        had_orvo = (root / ".orvo").exists()
        try:
            run_side("command", root, scratch / "warm.json", 1)  # fill the page cache
            command = run_side("command", root, scratch / "command.json", args.repeats)
            classes = run_side("classes", root, scratch / "classes.json", args.repeats)
            baseline = run_side("baseline", root, scratch / "baseline.json", args.repeats)
        finally:
            if not had_orvo and (root / ".orvo").is_dir():
                (root / ".orvo").rmdir()
        expected = (scratch / "baseline.json").read_bytes()
        command_text, digests = DIGEST.subn(b"", (scratch / "command.json").read_bytes())
        identical = digests == command["records"] and command_text == expected and \
            (scratch / "classes.json").read_bytes() == expected
        document_mb = len(expected) / 1e6
        own_lines, own_met = round_trips(HERE.parent, "own sources")
        tree_lines, tree_met = round_trips(root, "the tree")

    print(f"records: {baseline['records']} files with comments, {baseline['comments']} comments, "
          f"document {document_mb:.1f} MB")
    rows = [("plain Python (scan + save)", baseline), ("nestrel command", command),
            ("nestrel scan_directory + save_to_json", classes)]
    for name, figures in rows:
        ratio = baseline["seconds"] / figures["seconds"]
        print(f"{name:40s} {figures['seconds']:7.3f} s  {ratio:5.1f}x  "
              f"{count / figures['seconds']:8.0f} files/s  {megabytes / figures['seconds']:6.1f} MB/s  "
              f"processor {figures['processor']:7.3f} s  peak memory {figures['peak_kb'] / 1024:.0f} MB")
    print(f"documents byte-identical: {'yes' if identical else 'NO'}")
    ratio = baseline["seconds"] / command["seconds"]
    print(f"command ratio {ratio:.1f}x (target: at least 20x)")
    print("\n".join(own_lines + tree_lines))
    return 0 if identical and ratio >= 20 and own_met and tree_met else 1


if __name__ == "__main__":
    sys.exit(main())
