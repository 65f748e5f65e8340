# Runs qvx with standard output a pipe whose reader is already gone: writing must
# not kill it with SIGPIPE. Prints "ok" or what went wrong.
# Usage: closed_stdout.py QVX HOME ARGS...
import os
import subprocess
import sys

qvx, home, args = sys.argv[1], sys.argv[2], sys.argv[3:]
r, w = os.pipe()
os.close(r)
# restore_signals (the default) gives the child SIGPIPE's default action, as a shell does.
p = subprocess.run([qvx] + args, stdout=w, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                   env={"HOME": home, "PATH": "/usr/bin:/bin"}, timeout=60)
os.close(w)
if p.returncode < 0:
    print("killed by signal %d" % -p.returncode)
    sys.exit(1)
print("ok %d" % p.returncode)
