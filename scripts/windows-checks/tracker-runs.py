#!/usr/bin/python3
"""The stand-in adb's logs of the tracker check read back: one PASS or FAIL line per check.

Usage: tracker-runs.py RUNS_LOG REPORTS_LOG
The runs' log has a line per run: the time, then the program's path and its arguments after
tabs; the reports' log a line per report: the time, a tab and the report's four hex digits.
One track-devices run throughout, a report at its start and at each of the three changes, and
a check started at once by each of those three: a check that a report starts begins sooner
after the check before it than the poll (a second after a check's end) could start one.
Exits with the number of failed checks.
"""
import argparse
import sys


def milliseconds(stamp):
    hours, minutes, seconds = stamp.split(':')
    return (int(hours) * 60 + int(minutes)) * 60000 + round(float(seconds) * 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('runs_log')
    parser.add_argument('reports_log')
    args = parser.parse_args()
    runs = []
    for line in open(args.runs_log, encoding='utf-8'):
        fields = line.rstrip('\n').split('\t')
        runs.append((milliseconds(fields[0].split(' ')[0]), fields[2:]))
    reports = [(milliseconds(line.split('\t')[0]), line.split('\t')[1].strip()) for line in open(args.reports_log)]
    failed = 0

    def verdict(good, text):
        nonlocal failed
        print('%s  %s' % ('PASS' if good else 'FAIL', text))
        failed += not good

    trackers = sum(1 for _, arguments in runs if arguments == ['track-devices'])
    verdict(trackers == 1, 'one device tracker runs throughout three changes of the device (%d track-devices runs)' % trackers)
    lengths = [length for _, length in reports]
    verdict(lengths == ['0000', '000f', '000f', '0000'],
            'the tracker reported at its start and at each change (lengths: %s)' % ' '.join(lengths))
    started = 0
    for when, _ in reports[1:4]:
        before = [t for t, arguments in runs if t <= when and arguments != ['track-devices']]
        after = [t for t, arguments in runs if t > when and arguments[-2:] == ['reverse', '--list']]
        # The poll's timer may fire up to 5 % early.
        if before and after and after[0] - before[-1] < 950:
            started += 1
        print('      report at %s ms: the last adb run started %s ms before it, the next list %s ms after it'
              % (when, when - before[-1] if before else '-', after[0] - when if after else '-'))
    verdict(started == 3, 'each of the three reports started a check at once (%d of 3)' % started)
    return failed


if __name__ == '__main__':
    sys.exit(main())
