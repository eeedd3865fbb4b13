#!/usr/bin/python3
"""The Windows program and its installer read from outside with pefile: one PASS or FAIL line
per check, the details under a failed one.

Usage: pe-check.py program TernilInternet.exe
           version resource, icon group, application manifest, static plugins, the one-copy guard,
           the bundle's paths
       pe-check.py setup TernilInternetSetup.exe logo.ico
           the installer's version block and the program's icon among its icons
Exits with the number of failed checks.
"""
import argparse
import sys
from xml.etree import ElementTree

import pefile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def entries(pe, type_id):
    """(named entry, language entry) of each resource of that type."""
    root = getattr(pe, 'DIRECTORY_ENTRY_RESOURCE', None)
    for kind in root.entries if root else []:
        if kind.id == type_id:
            for named in kind.directory.entries:
                for lang in named.directory.entries:
                    yield named, lang


def resource_data(pe, lang):
    return pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)


def file_version(pe):
    """FILEVERSION as (MS, LS), or None without a fixed version block."""
    fixed = pe.VS_FIXEDFILEINFO[0] if hasattr(pe, 'VS_FIXEDFILEINFO') else None
    return None if fixed is None else (fixed.FileVersionMS, fixed.FileVersionLS)


class Verdicts:
    def __init__(self):
        self.failed = 0
        self.details = []

    def expect(self, good, text):
        self.details.append('      %s %s' % ('ok ' if good else 'BAD', text))
        return good

    def verdict(self, name, results):
        good = all(results)
        print('%s  %s' % ('PASS' if good else 'FAIL', name))
        if not good:
            print('\n'.join(self.details))
            self.failed += 1
        self.details = []


def check_program(path):
    pe = pefile.PE(path)
    data = open(path, 'rb').read()
    checks = Verdicts()
    expect, verdict = checks.expect, checks.verdict

    versions = list(entries(pe, RT_VERSION))
    expected = [(b'FileDescription', b'Ternil Internet'), (b'FileVersion', b'5.0.1'),
                (b'InternalName', b'Ternil'), (b'OriginalFilename', b'TernilInternet.exe'),
                (b'ProductName', b'Ternil Internet'), (b'ProductVersion', b'5.0.1')]
    tables, translations = [], []
    for info in getattr(pe, 'FileInfo', []):
        for block in info:
            if getattr(block, 'Key', b'') == b'StringFileInfo':
                tables += [(t.LangID.upper(), list(t.entries.items())) for t in block.StringTable]
            elif getattr(block, 'Key', b'') == b'VarFileInfo':
                for var in block.Var:
                    translations += [str(value, 'ascii') if isinstance(value, bytes) else value
                                     for value in var.entry.values()]
    verdict('version resource: language 0x0409, FileDescription, FileVersion, InternalName, '
            'OriginalFilename, ProductName, ProductVersion in order, translation 0x0419/1252', [
        expect(len(versions) == 1 and versions[0][1].id == 0x0409,
               'one version resource in language 0x0409: %s' % [hex(l.id) for _, l in versions]),
        expect(tables == [(b'040904E4', expected)], 'string table 040904E4, six strings in order: %s' % tables),
        expect(translations == ['0x0419 0x04e4'], 'translation 0x0419 with 1252: %s' % translations),
        expect(file_version(pe) == (0x50000, 0x10000), 'FILEVERSION 5,0,1,0')])

    groups = list(entries(pe, RT_GROUP_ICON))
    names = [str(named.name) if named.name else named.id for named, _ in groups]
    images = []
    if groups:
        group = resource_data(pe, groups[0][1])
        images = [(group[6 + 14 * i] or 256, group[7 + 14 * i] or 256,
                   int.from_bytes(group[12 + 14 * i:14 + 14 * i], 'little'))
                  for i in range(int.from_bytes(group[4:6], 'little'))]
    # Windows' small and large icons from 100 % to 200 % display scale, 128 and 256.
    sizes = (16, 20, 24, 32, 40, 48, 64, 128, 256)
    verdict('icon group IDI_ICON1 with 32-bit images of ' + ', '.join(map(str, sizes)) + ' pixels', [
        expect(names == ['IDI_ICON1'], 'icon groups: %s' % names),
        expect(images == [(size, size, 32) for size in sizes], 'images (width, height, bits): %s' % images)])

    # The application manifest: one, id 1, running as the invoking user, naming Windows 7 to 11,
    # and leaving DPI awareness to Qt.
    manifests = list(entries(pe, RT_MANIFEST))
    names = [named.id for named, _ in manifests]
    text = resource_data(pe, manifests[0][1]) if manifests else b''
    try:
        elements = list(ElementTree.fromstring(text).iter())
    except ElementTree.ParseError as error:
        elements = []
        expect(False, 'manifest XML: %s' % error)
    local = [(element.tag.rsplit('}', 1)[-1], element.attrib) for element in elements]
    levels = [attributes.get('level') for tag, attributes in local if tag == 'requestedExecutionLevel']
    systems = [attributes.get('Id') for tag, attributes in local if tag == 'supportedOS']
    windows = ('{35138b9a-5d96-4fbd-8e2d-a2440225f93a}',  # 7
               '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}',  # 8
               '{1f676c76-80e1-4239-95bb-83d0f6d0da78}',  # 8.1
               '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}')  # 10 and 11
    verdict('application manifest (type 24, id 1): asInvoker, supportedOS Windows 7, 8, 8.1 and 10/11, no DPI awareness', [
        expect(names == [1], 'one manifest, id 1: %s' % names),
        expect(levels == ['asInvoker'], 'requestedExecutionLevel: %s' % levels),
        expect(sorted(systems) == sorted(windows), 'supportedOS: %s' % systems),
        expect(not any(tag in ('dpiAware', 'dpiAwareness') for tag, _ in local),
               'elements: %s' % ' '.join(tag for tag, _ in local))])

    # Each static plugin carries its metadata, class name included, after a QTMETADATA marker.
    blobs = []
    start = data.find(b'QTMETADATA')
    while start >= 0:
        blobs.append(data[start:start + 1024])
        start = data.find(b'QTMETADATA', start + 1)
    plugins = ('QWindowsIntegrationPlugin', 'QWindowsVistaStylePlugin', 'QGifPlugin', 'QICOPlugin')
    verdict('static plugins linked in: ' + ', '.join(plugins),
            [expect(any(p.encode() in blob for blob in blobs), 'metadata of %s' % p) for p in plugins]
            + [expect(len(blobs) == len(plugins), '%d plugin metadata blocks in all' % len(blobs))])

    # The one-copy guard: its class and QtNetwork's local server carry their names in moc's data.
    verdict('the one-copy guard is linked in (SingleInstance, QLocalServer)',
            [expect(name in data, 'class name %s' % name.decode()) for name in (b'SingleInstance', b'QLocalServer')])

    # rcc stores each name once, as UTF-16 big-endian.
    files = ('images/logo.ico', 'images/logo.png', 'images/help.png', 'images/help@2x.png',
             'images/connect.png', 'images/connect@2x.png', 'images/error.png', 'images/error@2x.png',
             'images/success.png', 'images/success@2x.png', 'images/tray-connected.png',
             'images/tray-connected@2x.png', 'images/tray-busy.png', 'images/tray-busy@2x.png',
             'images/tray-trouble.png', 'images/tray-trouble@2x.png', 'resource/adb.exe', 'resource/gnirehtet.exe',
             'resource/AdbWinApi.dll', 'resource/AdbWinUsbApi.dll')
    names = sorted({part for path in files for part in path.split('/')})
    verdict('resource bundle holds the twenty paths :/' + ', :/'.join(files),
            [expect(n.encode('utf-16-be') in data, 'name %s' % n) for n in names])
    return checks.failed


def check_setup(path, icon_file):
    pe = pefile.PE(path)
    strings = {}
    for info in getattr(pe, 'FileInfo', []):
        for block in info:
            for table in getattr(block, 'StringTable', []):
                strings.update({k.decode(): v.decode('utf-8', 'replace') for k, v in table.entries.items()})
    good = (strings.get('FileVersion') == '5.0.1' and strings.get('ProductVersion') == '5.0.1'
            and strings.get('ProductName') == 'Ternil Internet' and file_version(pe) == (0x50000, 0x10000))
    print('%s  the installer\'s version block names 5.0.1 (%s)'
          % ('PASS' if good else 'FAIL', ', '.join('%s=%s' % item for item in sorted(strings.items()))))
    # Each image of the icon file is one RT_ICON resource, byte for byte.
    ico = open(icon_file, 'rb').read()
    images = []
    for i in range(int.from_bytes(ico[4:6], 'little')):
        size, offset = (int.from_bytes(ico[6 + 16 * i + k:10 + 16 * i + k], 'little') for k in (8, 12))
        images.append(ico[offset:offset + size])
    icons = [resource_data(pe, lang) for _, lang in entries(pe, RT_ICON)]
    shown = all(image in icons for image in images)
    print('%s  the installer carries the program\'s icon (%d image(s) of logo.ico among %d icon resources)'
          % ('PASS' if shown else 'FAIL', len(images), len(icons)))
    return int(not good) + int(not shown)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    kinds = parser.add_subparsers(dest='kind', required=True)
    kinds.add_parser('program', help='the program').add_argument('exe')
    setup = kinds.add_parser('setup', help='the installer')
    setup.add_argument('exe')
    setup.add_argument('icon')
    args = parser.parse_args()
    return check_program(args.exe) if args.kind == 'program' else check_setup(args.exe, args.icon)


if __name__ == '__main__':
    sys.exit(main())
