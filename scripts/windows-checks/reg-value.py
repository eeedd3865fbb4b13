#!/usr/bin/python3
"""One value from a file written by `reg export` (UTF-16, as wine writes it).

Usage: reg-value.py EXPORT.reg NAME
Prints the value (a DWORD as a decimal number) and exits with 0; exits with 1 when it is not there.
"""
import argparse
import re
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('export')
    parser.add_argument('name')
    args = parser.parse_args()
    text = open(args.export, 'rb').read().decode('utf-16')
    for line in text.splitlines():
        match = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
        if not match or match.group(1).replace('\\\\', '\\') != args.name:
            continue
        value = match.group(2)
        if value.startswith('dword:'):
            print(int(value[6:], 16))
        else:
            print(re.sub(r'\\(.)', r'\1', value[1:-1]))
        return 0
    return 1


if __name__ == '__main__':
    sys.exit(main())
