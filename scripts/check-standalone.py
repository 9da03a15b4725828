#!/usr/bin/env python3
"""Checks that source files and every header of the project compile on their
own includes: each .cpp alone, and each .h as the only thing a unit includes,
with the flags of its module (from the compile_commands.json of a configured
tree of one unit per file) and no precompiled header. Syntax only: nothing is
generated. Only errors count; the builds judge the warnings.

    check-standalone.py BUILD_DIR JOBS [COVERED_BUILD_DIR TARGET]

With COVERED_BUILD_DIR and TARGET, the sources that the one-unit-per-file
build COVERED_BUILD_DIR compiles for TARGET are left out (they are proven by
that build). Test files (*_test.cpp) are left out: the test build compiles
them with its shared precompiled header; so are fuzz targets (*_fuzz.cpp),
which the test build compiles one unit per file as corpus replays.
"""
import json, os, shlex, subprocess, sys, concurrent.futures, time, resource

build = os.path.abspath(sys.argv[1])
jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
covered = set()
if len(sys.argv) > 4:
    cmds = subprocess.run(['ninja', '-C', sys.argv[3], '-t', 'commands', sys.argv[4]], capture_output=True, text=True, check=True).stdout
    for line in cmds.splitlines():
        a = shlex.split(line)
        if '-c' in a:
            covered.add(os.path.abspath(os.path.join(sys.argv[3], a[a.index('-c') + 1])))
src = os.path.abspath(os.path.join(os.path.dirname(__file__), '..'))
compiler = os.environ.get('VEXO_SYNTAX_CXX', 'g++')

entries = json.load(open(os.path.join(build, 'compile_commands.json')))

def flags_of(e):
    args = shlex.split(e['command'])[1:]
    out, skip = [], False
    for i, a in enumerate(args):
        if skip:
            skip = False
            continue
        if a in ('-o', '-MF', '-MT', '-MQ'):
            skip = True
            continue
        if a == '-include' and 'cmake_pch' in args[i + 1]:
            skip = True
            continue
        if a in ('-c', '-Winvalid-pch', '-MD', '-MMD') or a.startswith('-fsanitize') or a.startswith('-g') \
                or a == e['file'] or a.startswith('-O') or a == '-Werror':
            continue
        out.append(a)
    return out

units = {}    # file -> (dir, flags)
dirflags = {} # source dir -> flags of a module unit there (not a test's: those may carry test-only defines)
for e in entries:
    f = os.path.abspath(os.path.join(e['directory'], e['file']))
    if not f.startswith(src + '/') or f.startswith(build + '/') or '/generated/' in f or 'cmake_pch' in f:
        continue
    fl = flags_of(e)
    units[f] = (e['directory'], fl)
    d = os.path.dirname(f)
    if d not in dirflags or not f.endswith('_test.cpp'):
        dirflags[d] = (e['directory'], fl)

headers = subprocess.run(['git', '-C', src, 'ls-files', '*.h'], capture_output=True, text=True, check=True).stdout.split()
jobs_list = []
for f, (d, fl) in sorted(units.items()):
    if f in covered or f.endswith('_test.cpp') or f.endswith('_fuzz.cpp'):
        continue
    jobs_list.append((f, d, [compiler] + fl + ['-fsyntax-only', '-w', f]))
missing = []
for h in headers:
    h = os.path.join(src, h)
    d = os.path.dirname(h)
    while d not in dirflags and d.startswith(src + '/'):
        d = os.path.dirname(d)
    # A header-only module takes the flags of a module that includes nothing
    # but the standard library (every module shares the include paths).
    wd, fl = dirflags.get(d) or dirflags.get(os.path.join(src, 'lib/platform/errors'), (None, None))
    if fl is None:
        missing.append(h)
        continue
    jobs_list.append((h, wd, [compiler] + fl + ['-fsyntax-only', '-w', '-x', 'c++', '-include', h, '/dev/null']))

def run(j):
    f, d, cmd = j
    p = subprocess.run(cmd, cwd=d, capture_output=True, text=True)
    return f, p.returncode, p.stderr

t0 = time.monotonic()
failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
    for f, rc, err in ex.map(run, jobs_list):
        if rc != 0:
            failed += 1
            print(f'== {os.path.relpath(f, src)} does not compile on its own:\n{err}', flush=True)
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
for h in missing:
    print(f'== {os.path.relpath(h, src)}: no unit of its folder to take flags from', flush=True)
print(f'{len(jobs_list)} files checked on their own, {failed} failed, {len(missing)} without flags; '
      f'{time.monotonic() - t0:.0f} s, {ru.ru_utime + ru.ru_stime:.0f} s CPU')
sys.exit(1 if failed or missing else 0)
