#!/usr/bin/python3
"""The stand-in adb's log of its runs read back: one PASS or FAIL line per check.

Usage: adb-runs.py tracker RUNS_LOG REPORTS_LOG
       adb-runs.py at-once RUNS_LOG TIME WHAT
The runs' log has a line per run: the time, then the program's path and its arguments after
tabs; the reports' log a line per report: the time, a tab and the report's four hex digits.
A check that something starts at once begins sooner after the check before it than the poll
(a second after a check's end) could start one.
tracker: one track-devices run throughout, a report at its start and at each of the three
changes, and a check started at once by each of those three.
at-once: a check started at once by WHAT, which happened at TIME (HH:MM:SS.mmm, local time);
the runs' log is the live one, read again until the list after TIME is written (up to the
poll's second after the list before it).
Exits with the number of failed checks.
"""
import argparse
import datetime
import sys
import time


def milliseconds(stamp):
    hours, minutes, seconds = stamp.split(':')
    return (int(hours) * 60 + int(minutes)) * 60000 + round(float(seconds) * 1000)


def read_runs(path):
    runs = []
    for line in open(path, encoding='utf-8'):
        # A live log's last line may be half written.
        if not line.endswith('\n'):
            break
        fields = line.rstrip('\n').split('\t')
        runs.append((milliseconds(fields[0].split(' ')[0]), fields[2:]))
    return runs


def started_at_once(runs, when):
    """Whether the first list after WHEN began sooner after the list before it than the poll,
    which starts a check a second after the last one's end, could have started it."""
    lists = [t for t, arguments in runs if arguments[-2:] == ['reverse', '--list']]
    before = [t for t in lists if t <= when]
    after = [t for t in lists if t > when]
    print('      at %s ms: the last list started %s ms before, the next %s ms after'
          % (when, when - before[-1] if before else '-', after[0] - when if after else '-'))
    # The poll's timer may fire up to 5 % early.
    return bool(before and after and after[0] - before[-1] < 950)


class Verdicts:
    failed = 0

    def __call__(self, good, text):
        print('%s  %s' % ('PASS' if good else 'FAIL', text))
        self.failed += not good


def tracker(args, verdict):
    runs = read_runs(args.runs_log)
    reports = [(milliseconds(line.split('\t')[0]), line.split('\t')[1].strip()) for line in open(args.reports_log)]
    trackers = sum(1 for _, arguments in runs if arguments == ['track-devices'])
    verdict(trackers == 1, 'one device tracker runs throughout three changes of the device (%d track-devices runs)' % trackers)
    lengths = [length for _, length in reports]
    verdict(lengths == ['0000', '000f', '000f', '0000'],
            'the tracker reported at its start and at each change (lengths: %s)' % ' '.join(lengths))
    started = sum(started_at_once(runs, when) for when, _ in reports[1:4])
    verdict(started == 3, 'each of the three reports started a check at once (%d of 3)' % started)


def now_milliseconds():
    now = datetime.datetime.now()
    return ((now.hour * 60 + now.minute) * 60 + now.second) * 1000 + now.microsecond // 1000


def wait_for_list_after(path, when):
    """WHEN may come while a check runs, whose end then asks for the next at once: the runs'
    log is read again until a list after WHEN is there, or the poll's second after the list
    before it (and some slack for a slow wine) has passed."""
    while True:
        runs = read_runs(path)
        lists = [t for t, arguments in runs if arguments[-2:] == ['reverse', '--list']]
        if any(t > when for t in lists):
            return runs
        before = [t for t in lists if t <= when]
        if now_milliseconds() > (before[-1] if before else when) + 2000:
            return runs
        time.sleep(0.1)


def at_once(args, verdict):
    when = milliseconds(args.time)
    verdict(started_at_once(wait_for_list_after(args.runs_log, when), when),
            '%s started a check at once (a reverse --list sooner than the poll could)' % args.what)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    modes = parser.add_subparsers(dest='mode', required=True)
    mode = modes.add_parser('tracker')
    mode.add_argument('runs_log')
    mode.add_argument('reports_log')
    mode.set_defaults(run=tracker)
    mode = modes.add_parser('at-once')
    mode.add_argument('runs_log')
    mode.add_argument('time')
    mode.add_argument('what')
    mode.set_defaults(run=at_once)
    args = parser.parse_args()
    verdict = Verdicts()
    args.run(args, verdict)
    return verdict.failed


if __name__ == '__main__':
    sys.exit(main())
