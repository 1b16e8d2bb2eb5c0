"""A FUSE file system that holds one executable file and can make its opens wait, as a hung
network or removable file system does: the kernel's open of a program it executes sits in the
kernel, out of reach of any signal, until the file system answers.

It speaks the kernel's FUSE protocol on /dev/fuse itself (no library, no fusermount), mounted
with mount(2), so it needs root and a kernel with FUSE; `mount_error()` says why it cannot be had.
Only the requests that looking up, reading and executing the file make are answered; the rest
get ENOSYS, or EROFS for a change.
"""
import ctypes
import ctypes.util
import errno
import os
import stat
import struct
import threading

# Opcodes of the FUSE protocol (linux/fuse.h).
LOOKUP, FORGET, GETATTR, SETATTR = 1, 2, 3, 4
OPEN, READ, WRITE, STATFS, RELEASE = 14, 15, 16, 17, 18
GETXATTR, LISTXATTR, FLUSH, INIT = 22, 23, 25, 26
OPENDIR, READDIR, RELEASEDIR, ACCESS, CREATE, INTERRUPT, DESTROY, BATCH_FORGET = 27, 28, 29, 34, 35, 36, 38, 42
CHANGES = {SETATTR, WRITE, CREATE, 6, 8, 9, 10, 11, 12, 13, 21, 24, 43, 45}  # EROFS for them

IN_HEADER = struct.Struct('<IIQQIIIHH')   # len, opcode, unique, nodeid, uid, gid, pid, extlen, pad
OUT_HEADER = struct.Struct('<IiQ')        # len, error, unique
ATTR = struct.Struct('<QQQQQQIIIIIIIIII')  # struct fuse_attr, 88 bytes
ROOT, FILE = 1, 2
HOLD_AT_MOST = 60.0

MS_NOSUID, MS_NODEV, MNT_DETACH = 2, 4, 2
_libc = ctypes.CDLL(ctypes.util.find_library('c'), use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


def mount_error():
    """Why this machine cannot mount such a file system, or None when it can."""
    if os.geteuid() != 0:
        return 'mounting a FUSE file system without fusermount needs root'
    if not os.path.exists('/dev/fuse'):
        return 'no /dev/fuse'
    try:
        with open('/proc/filesystems') as f:
            if not any(line.split()[-1:] == ['fuse'] for line in f):
                return 'the kernel has no FUSE'
    except OSError as e:
        return f'cannot read /proc/filesystems: {e}'
    return None


class StallingFs:
    """Mounts at `mountpoint` (an empty folder) a folder that holds the executable file `name`
    with `content`. Once `hold()` is called, every open of the file waits unanswered until
    `release()`, or for HOLD_AT_MOST seconds; the ids of the processes whose opens wait are in
    `held()`. Everything else (looking the file up, its attributes, reading it) answers at once."""

    def __init__(self, mountpoint, name, content):
        self.mountpoint = str(mountpoint)
        self.name = name.encode()
        self.content = content
        self._lock = threading.Lock()
        self._holding = False
        self._held = []      # (unique, pid) of the opens that wait
        self._timer = None
        self._fd = os.open('/dev/fuse', os.O_RDWR | os.O_CLOEXEC)
        uid, gid = os.getuid(), os.getgid()
        options = f'fd={self._fd},rootmode=40000,user_id={uid},group_id={gid},allow_other'.encode()
        if _libc.mount(b'quorvel-e2e', self.mountpoint.encode(), b'fuse.quorvel-e2e', MS_NOSUID | MS_NODEV,
                       options) != 0:
            err = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(err, f'mount of a FUSE file system at {self.mountpoint}: {os.strerror(err)}')
        self.mounted = True
        self._thread = threading.Thread(target=self._serve, name='stalling-fs', daemon=True)
        self._thread.start()

    # -- what the tests use ------------------------------------------------------------------------

    def hold(self):
        """From now on, opens of the file wait."""
        with self._lock:
            self._holding = True
            if self._timer is None:
                self._timer = threading.Timer(HOLD_AT_MOST, self.release)
                self._timer.daemon = True
                self._timer.start()

    def held(self):
        """The ids of the processes whose open of the file waits now."""
        with self._lock:
            return [pid for _, pid in self._held]

    def release(self):
        """Answers the opens that wait, and lets later ones through."""
        with self._lock:
            self._holding = False
            held, self._held = self._held, []
            if self._timer is not None:
                self._timer.cancel()
                self._timer = None
        for unique, _ in held:
            self._reply(unique, struct.pack('<QII', 0, 0, 0))

    def unmount(self):
        """Releases what waits and takes the file system away (lazily: a process may still be
        inside it)."""
        self.release()
        if self.mounted:
            self.mounted = False
            _libc.umount2(self.mountpoint.encode(), MNT_DETACH)

    # -- the protocol ------------------------------------------------------------------------------

    def _reply(self, unique, payload=b'', error=0):
        try:
            os.write(self._fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -error, unique) + payload)
        except OSError:
            pass  # the request was interrupted meanwhile, or the file system is gone

    def _attr(self, node):
        if node == ROOT:
            mode, size, nlink = stat.S_IFDIR | 0o755, 0, 2
        else:
            mode, size, nlink = stat.S_IFREG | 0o755, len(self.content), 1
        return ATTR.pack(node, size, (size + 511) // 512, 0, 0, 0, 0, 0, 0, mode, nlink,
                         os.getuid(), os.getgid(), 0, 4096, 0)

    def _entry(self, node):
        # The entry and its attributes stay valid for a second.
        return struct.pack('<QQQQII', node, 0, 1, 1, 0, 0) + self._attr(node)

    def _dirents(self, offset, size):
        out = b''
        entries = [(ROOT, b'.', stat.S_IFDIR), (ROOT, b'..', stat.S_IFDIR), (FILE, self.name, stat.S_IFREG)]
        for index, (node, name, kind) in enumerate(entries):
            if index < offset:
                continue
            record = struct.pack('<QQII', node, index + 1, len(name), kind >> 12) + name
            record += b'\0' * (-len(record) % 8)
            if len(out) + len(record) > size:
                break
            out += record
        return out

    def _serve(self):
        while True:
            try:
                request = os.read(self._fd, 1 << 20)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue  # ENOENT: a request that was interrupted before it was read
                return  # ENODEV: unmounted
            _, opcode, unique, node, _, _, pid, _, _ = IN_HEADER.unpack_from(request)
            body = request[IN_HEADER.size:]
            self._answer(opcode, unique, node, pid, body)

    def _answer(self, opcode, unique, node, pid, body):
        if opcode in (FORGET, BATCH_FORGET, INTERRUPT):
            return  # no answer: an interrupted open goes on waiting, as on a hung file system
        if opcode == INIT:
            major, minor, readahead, _ = struct.unpack_from('<IIII', body)
            out = struct.pack('<IIIIHHIIHHII', 7, min(minor, 31), readahead, 0, 16, 12, 4096, 1, 0, 0, 0, 0)
            self._reply(unique, out + b'\0' * 24)
        elif opcode == LOOKUP:
            name = body.split(b'\0', 1)[0]
            if node == ROOT and name == self.name:
                self._reply(unique, self._entry(FILE))
            else:
                self._reply(unique, error=errno.ENOENT)
        elif opcode == GETATTR:
            self._reply(unique, struct.pack('<QII', 1, 0, 0) + self._attr(node))
        elif opcode == ACCESS:
            self._reply(unique)
        elif opcode == OPEN:
            with self._lock:
                if self._holding:
                    self._held.append((unique, pid))
                    return
            self._reply(unique, struct.pack('<QII', 0, 0, 0))
        elif opcode == OPENDIR:
            self._reply(unique, struct.pack('<QII', 0, 0, 0))
        elif opcode == READ:
            _, offset, size = struct.unpack_from('<QQI', body)
            self._reply(unique, self.content[offset:offset + size])
        elif opcode == READDIR:
            _, offset, size = struct.unpack_from('<QQI', body)
            self._reply(unique, self._dirents(offset, size))
        elif opcode in (RELEASE, RELEASEDIR, FLUSH):
            self._reply(unique)
        elif opcode == STATFS:
            self._reply(unique, struct.pack('<QQQQQIIII', 0, 0, 0, 0, 0, 4096, 255, 4096, 0) + b'\0' * 24)
        elif opcode == DESTROY:
            self._reply(unique)
        elif opcode in CHANGES:
            self._reply(unique, error=errno.EROFS)
        else:
            self._reply(unique, error=errno.ENOSYS)  # GETXATTR, LISTXATTR and the rest
