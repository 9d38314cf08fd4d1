// The process's logging hooks: five global slots through which code below
// the logger (utilities, platform stand-ins) and code beside it reach a log
// without linking KLogger. All five are listed here; the first four are
// filled in one place, installLoggingHooks().
//
//   slot                    declared in                 filled by
//   1 message filter        utils/LoggingHooks.h        the bootstrap (4), on the
//   2 message sink          utils/LoggingHooks.h          process's first KRLOG_*
//   3 exception-guard       utils/ExceptionLogOptions.h installLoggingHooks()
//     logger target
//   4 bootstrap             utils/LoggingHooks.h        installLoggingHooks()
//   5 platform-side logger  logging/KRFoundationLogger.h the program's start-up:
//     object                                              the host's main (KPlatformLogger,
//                                                         after the log is open), the
//                                                         service's (its own bridge)
//
//   1+2  KRLOG_* and KRUtils::Logging::log: the filter passes every message
//        and the sink writes it to KLogger::getInstance() at the level of
//        severityToLogLevel.
//   3    a guarded step's exception line (runGuarded) goes to the logger the
//        step names, or KLogger::getInstance().
//   4    installs 1+2 on the first log call, once per process, so that a
//        call made during static initialisation or from a test program that
//        has no start-up of its own still reaches the logger.
//   5    KRFoundationLogger::info/error/debug: dropped until installed.
//
// installLoggingHooks() runs during static initialisation of every program
// that uses KLogger (KLogger.cpp calls it), before main and before any
// thread: no program can log before its hooks are in place, and there is
// no start-up order to get wrong. Tests replace slots 1, 2, 3 and 5 with
// their own captures (installHooks, installLoggerTarget, setLoggerObject).
//
// Thread safety: every slot is an atomic; installing while others log is
// safe, and each log call sees either the old or the new hook, whole.
#pragma once

namespace korv::logging {

// Fills slots 3 and 4 (and through 4, slots 1 and 2). Idempotent.
void installLoggingHooks();

// What the bootstrap (slot 4) runs: installs slots 1 and 2 to write to
// KLogger::getInstance().
void installLoggerSink();

}  // namespace korv::logging
