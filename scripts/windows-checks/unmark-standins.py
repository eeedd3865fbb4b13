#!/usr/bin/python3
"""Copies of the four stand-in tools without their TERNIL-STAND-IN marker: to the release
command they look like real tools.

Usage: unmark-standins.py FROM TO   (TO must exist)
"""
import argparse
import os

TOOLS = ('adb.exe', 'AdbWinApi.dll', 'AdbWinUsbApi.dll', 'gnirehtet.exe')

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument('source')
parser.add_argument('target')
args = parser.parse_args()
for name in TOOLS:
    data = open(os.path.join(args.source, name), 'rb').read()
    open(os.path.join(args.target, name), 'wb').write(data.replace(b'TERNIL-STAND-IN', b'XXXXXX-XXXXX-XX'))
