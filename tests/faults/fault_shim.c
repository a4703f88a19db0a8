// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
/* Preloaded into ostlink by the fault tests: makes the Nth call of one kind
 * that touches one directory fail with a chosen errno, and can log every such
 * call, so a test can first count the calls and then fail each in turn.
 *
 *   OSTLINK_FAULT_DIR    the directory whose files count ("fd:N" for descriptor N)
 *   OSTLINK_FAULT_CALL   fsync, rename, unlink, flock, close or write; or
 *                        getpwuid_r, which counts wherever it is called
 *   OSTLINK_FAULT_AT     which call of that kind fails, from 1; "every" for all
 *   OSTLINK_FAULT_ERRNO  the error number it fails with
 *   OSTLINK_FAULT_LOG    a file that gets one line per call that counts
 *   OSTLINK_FAULT_ALWAYS a kind of call (ftruncate) that fails every time, for
 *                        a second fault on the way back from the first
 *   OSTLINK_NO_LEASES    when set, every lease is refused (logged as "lease"),
 *                        as on a file system that has none
 *   OSTLINK_FAULT_HOOK   a shell command: the chosen call, instead of failing,
 *                        first waits for it to run (without the shim), then is
 *                        made; a test acts at that very moment of the program
 *
 * A failing close still closes, as the kernel does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static const char* fault_dir;
static size_t fault_dir_len;
static int fault_fd = -1;
static const char* fault_call;
static const char* always_call;
static long fault_at;
static int fault_errno;
static int log_fd = -1;
static int no_leases;
static const char* hook;
static atomic_long seen;

__attribute__((constructor)) static void setup(void) {
  // The faults are the program's under test, not those of what it starts
  // (sshd -V, curl, a hook's shell): they run without the shim.
  unsetenv("LD_PRELOAD");
  fault_dir = getenv("OSTLINK_FAULT_DIR");
  if (fault_dir && strncmp(fault_dir, "fd:", 3) == 0) {
    fault_fd = atoi(fault_dir + 3);
    fault_dir = NULL;
  }
  if (fault_dir) fault_dir_len = strlen(fault_dir);
  fault_call = getenv("OSTLINK_FAULT_CALL");
  always_call = getenv("OSTLINK_FAULT_ALWAYS");
  hook = getenv("OSTLINK_FAULT_HOOK");
  const char* at = getenv("OSTLINK_FAULT_AT");
  fault_at = at ? (strcmp(at, "every") == 0 ? -1 : atol(at)) : 0;
  const char* e = getenv("OSTLINK_FAULT_ERRNO");
  fault_errno = e ? atoi(e) : EIO;
  no_leases = getenv("OSTLINK_NO_LEASES") != NULL;
  const char* log = getenv("OSTLINK_FAULT_LOG");
  if (log) log_fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

static int path_counts(const char* path) {
  if (!fault_dir || !path) return 0;
  return strncmp(path, fault_dir, fault_dir_len) == 0 && (path[fault_dir_len] == '/' || path[fault_dir_len] == 0);
}

static int fd_counts(int fd) {
  if (fault_fd >= 0) return fd == fault_fd;
  if (!fault_dir || fd < 0) return 0;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = 0;
  return path_counts(target);
}

/* Whether this call, which touches the directory, is the one to fail. */
static int should_fail(const char* call) {
  if (log_fd >= 0) {
    char line[32];
    const int n = snprintf(line, sizeof line, "%s\n", call);
    (void)syscall(SYS_write, log_fd, line, (size_t)n);
  }
  if (always_call && strcmp(call, always_call) == 0) return 1;
  if (!fault_call || strcmp(call, fault_call) != 0) return 0;
  const long n = atomic_fetch_add(&seen, 1) + 1;
  if (fault_at >= 0 && n != fault_at) return 0;
  if (!hook) return 1;
  const int saved = errno;
  const pid_t child = fork();
  if (child == 0) {
    unsetenv("LD_PRELOAD");
    execl("/bin/sh", "sh", "-c", hook, (char*)NULL);
    _exit(127);
  }
  if (child > 0) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  errno = saved;
  return 0;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int fsync(int fd) {
  if (fd_counts(fd) && should_fail("fsync")) return errno = fault_errno, -1;
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  if (fd_counts(fd) && should_fail("fsync")) return errno = fault_errno, -1;
  return REAL(fdatasync)(fd);
}

int rename(const char* from, const char* to) {
  if ((path_counts(from) || path_counts(to)) && should_fail("rename")) return errno = fault_errno, -1;
  return REAL(rename)(from, to);
}

int unlink(const char* path) {
  if (path_counts(path) && should_fail("unlink")) return errno = fault_errno, -1;
  return REAL(unlink)(path);
}

int unlinkat(int dir_fd, const char* path, int flags) {
  const int counts = path[0] == '/' ? path_counts(path) : fd_counts(dir_fd);
  if (counts && should_fail("unlink")) return errno = fault_errno, -1;
  return REAL(unlinkat)(dir_fd, path, flags);
}

int flock(int fd, int operation) {
  if (fd_counts(fd) && should_fail("flock")) return errno = fault_errno, -1;
  return REAL(flock)(fd, operation);
}

int close(int fd) {
  const int fail = fd_counts(fd) && should_fail("close");
  const int r = REAL(close)(fd);
  if (fail) return errno = fault_errno, -1;
  return r;
}

ssize_t write(int fd, const void* data, size_t size) {
  if (fd_counts(fd) && should_fail("write")) return errno = fault_errno, -1;
  return REAL(write)(fd, data, size);
}

int getpwuid_r(uid_t uid, struct passwd* entry, char* buf, size_t size, struct passwd** found) {
  if (should_fail("getpwuid_r")) {
    *found = NULL;
    return fault_errno;
  }
  return REAL(getpwuid_r)(uid, entry, buf, size, found);
}

int ftruncate(int fd, off_t size) {
  if (fd_counts(fd) && should_fail("ftruncate")) return errno = fault_errno, -1;
  return REAL(ftruncate)(fd, size);
}

/* The argument, where there is one, is an int or a pointer; the C library
 * itself takes it as a pointer. */
static int lease_refused(int cmd) {
  if (!no_leases || cmd != F_SETLEASE) return 0;
  if (log_fd >= 0) (void)syscall(SYS_write, log_fd, "lease\n", (size_t)6);
  errno = EINVAL;
  return 1;
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (lease_refused(cmd)) return -1;
  return REAL(fcntl)(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (lease_refused(cmd)) return -1;
  return REAL(fcntl64)(fd, cmd, arg);
}
