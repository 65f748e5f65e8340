# Runs `qvx login` in a pseudo-terminal: the password is read without echo, and
# Ctrl-C during that read ends the process with status 1 and the terminal's echo
# back on. Prints "ok" or what went wrong. Usage: login_prompt.py QVX HOME
import os
import pty
import select
import sys
import termios
import time

qvx, home = sys.argv[1], sys.argv[2]
env = {"HOME": home, "TERM": "xterm", "PATH": "/usr/bin:/bin"}


def fail(why):
    print(why)
    sys.exit(1)


pid, fd = pty.fork()
if pid == 0:
    os.execve(qvx, [qvx, "login"], env)

buf = b""


def read_until(token, limit=20):
    global buf
    deadline = time.time() + limit
    while token not in buf:
        left = deadline - time.time()
        if left <= 0:
            fail("timed out waiting for %r; got %r" % (token, buf))
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                fail("output ended before %r; got %r" % (token, buf))
            buf += chunk


def echo_on():
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


read_until("Введите email: ".encode())
os.write(fd, b"me@example.org\n")
read_until("Введите пароль: ".encode())
deadline = time.time() + 20
while echo_on():
    if time.time() > deadline:
        fail("echo never went off")
    time.sleep(0.01)
os.write(fd, b"hunter2")
os.write(fd, b"\x03")

deadline = time.time() + 20
status = None
while status is None:
    done, st = os.waitpid(pid, os.WNOHANG)
    if done:
        status = st
        break
    if time.time() > deadline:
        os.kill(pid, 9)
        fail("qvx did not end after Ctrl-C")
    ready, _, _ = select.select([fd], [], [], 0.05)
    if ready:
        try:
            buf += os.read(fd, 4096)
        except OSError:
            pass

if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 1:
    fail("unexpected end: %r" % status)
if b"hunter2" in buf:
    fail("the password was echoed: %r" % buf)
if not echo_on():
    fail("echo still off after Ctrl-C")
print("ok")
