// The libproc stand-in: a process's executable path and the list of
// process ids, from /proc.
//
//   proc_pidpath  readlink of /proc/<pid>/exe, without the " (deleted)"
//                 suffix of a replaced file: the path the process was
//                 started from, which may name another file by now (code
//                 checks read the running image itself, see Security.h).
//                 Linux hides that link for another user's process (a root
//                 service seen by an unprivileged one); that process's path
//                 is then unknown and the call fails. Its arguments are no
//                 substitute: anyone can start a program with any argv[0].
//                 Returns the path's length, or 0 with errno set (ESRCH no
//                 such process, ENOMEM buffer too small, EACCES hidden).
//   proc_listpids PROC_ALL_PIDS only: the pids under /proc, as pid_t values
//                 in `buffer`; returns the bytes written. With a null buffer
//                 it returns the bytes needed now. -1 with errno on failure.
//
// Thread safety: stateless; any thread.
#pragma once

#include <cstdint>

inline constexpr uint32_t PROC_ALL_PIDS = 1;
inline constexpr uint32_t PROC_PIDPATHINFO_SIZE = 1024;  // MAXPATHLEN
inline constexpr uint32_t PROC_PIDPATHINFO_MAXSIZE = 4 * PROC_PIDPATHINFO_SIZE;

int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
int proc_listpids(uint32_t type, uint32_t typeinfo, void* buffer, int buffersize);
