"""bench/report.py on a copy of BENCHMARKS.md with the results of one section: that
section is written anew and every other byte of the file stays as it was."""
import os
import re
import shutil
import subprocess
import sys

import pytest

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPORT = os.path.join(BENCH, "report.py")
FIXTURES = os.path.join(BENCH, "testdata", "results")
BENCHMARKS = os.path.join(os.path.dirname(BENCH), "BENCHMARKS.md")

# section, the first line of its part of the file, a line only the fixture's figures give
CASES = [
    ("memory", "## Memory", "| allocations per later call | 71 |"),
    ("trace", "<!-- trace:begin -->", "| before (1a2b3c4) | 300.1 | 1.000 |"),
]


def run_report(results, md):
    return subprocess.run([sys.executable, REPORT, str(results), str(md)],
                          capture_output=True, text=True, timeout=60)


def part_span(text, first_line):
    """The part that starts at FIRST_LINE: a marked part to its end marker, a heading to
    the next heading or marked part."""
    begin = text.index("\n" + first_line + "\n") + 1
    if first_line.startswith("<!-- "):
        end_marker = first_line.replace(":begin", ":end")
        return begin, text.index(end_marker, begin) + len(end_marker)
    m = re.compile(r"^(## |<!-- [\w-]+:begin -->)", re.M).search(text, begin + len(first_line))
    return begin, m.start() if m else len(text)


def part_lines(text):
    """Every heading and marker line, in order: the file's outline."""
    return re.findall(r"^(?:#+ .*|<!-- .* -->)$", text, re.M)


@pytest.fixture
def copy(tmp_path):
    md = tmp_path / "BENCHMARKS.md"
    shutil.copyfile(BENCHMARKS, md)
    return md


def results_with(tmp_path, *sections):
    results = tmp_path / "results"
    results.mkdir()
    for name in sections:
        shutil.copytree(os.path.join(FIXTURES, name), results / name)
    return results


@pytest.mark.parametrize("section,first_line,measured", CASES, ids=[c[0] for c in CASES])
def test_replaces_the_measured_section_and_keeps_the_rest(tmp_path, copy, section,
                                                          first_line, measured):
    before = copy.read_text(encoding="utf-8")
    begin, end = part_span(before, first_line)
    assert measured not in before

    done = run_report(results_with(tmp_path, section), copy)
    assert done.returncode == 0, done.stderr
    after = copy.read_text(encoding="utf-8")

    assert after.startswith(before[:begin]), "a part before %s changed" % section
    assert after.endswith(before[end:]), "a part after %s changed" % section
    new_part = after[begin:len(after) - (len(before) - end)]
    assert new_part.startswith(first_line + "\n")
    assert measured in new_part
    assert new_part != before[begin:end]
    assert part_lines(after) == part_lines(before)


def test_no_results_leave_the_file_as_it_is(tmp_path, copy):
    done = run_report(results_with(tmp_path), copy)
    assert done.returncode == 0, done.stderr
    assert copy.read_bytes() == open(BENCHMARKS, "rb").read()


def test_unusable_results_keep_the_section_and_fail(tmp_path, copy):
    # A run that ended before its last round wrote no figures: its section stays.
    results = results_with(tmp_path, "trace", "memory")
    (results / "trace" / "results.txt").write_text("bench failed_calls 1\n")
    done = run_report(results, copy)
    assert done.returncode == 1
    assert "trace" in done.stderr
    before = open(BENCHMARKS, encoding="utf-8").read()
    after = copy.read_text(encoding="utf-8")
    begin, end = part_span(before, "<!-- trace:begin -->")
    assert before[begin:end] in after
    assert "| allocations per later call | 71 |" in after


def test_a_missing_section_goes_in_its_place(tmp_path, copy):
    before = copy.read_text(encoding="utf-8")
    begin, end = part_span(before, "<!-- trace:begin -->")
    without = before[:begin] + before[end + len("\n\n"):]
    copy.write_text(without, encoding="utf-8")

    done = run_report(results_with(tmp_path, "trace"), copy)
    assert done.returncode == 0, done.stderr
    after = copy.read_text(encoding="utf-8")
    at = after.index("<!-- trace:begin -->")
    assert at == begin
    assert after[:at] == without[:at]
    assert after.endswith("<!-- trace:end -->\n\n" + without[at:])
