// What the program does when it crashes: the crash banner in the log, a text
// report next to the program log, then a box that tells the user, and the
// process ends by its signal.
//
// Order and why: the banner is written first, since it needs no unwinding
// and survives a report that faults on a broken stack; the box is shown
// last, so nothing waits on a click before the evidence is on disk, and it
// is waited for a bounded time only. Everything the
// handler needs (paths, banner texts, the box's command line) is prepared
// when the handler is installed, because inside a signal handler only
// async-signal-safe calls may be made: the report, the banner and the box's
// helper process are reached with open, write, clone and execve alone; the
// local time comes from offsets looked up at installation for years ahead.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// Installs the crash handler for a program log at log_path; called by
// CLog::Init before anything else. Calling it again (a new path) replaces
// the prepared state. The log's folder is kept open: the report is made in
// it by name, whatever the length of its path.
void InstallCrashDumpFilter(const std::string& log_path);

// Installs the handler before the program log is known, first thing in
// main: a crash until CLog::Init (configuration, locks, the toolkit's start)
// writes its banner and report to standard error. Does nothing once a
// handler is installed.
void InstallEarlyCrashHandler();

// Looks the local time's offsets up again, so that a change of the time
// zone while the program runs names the reports right. Without force, at
// most once an hour; never waits for an installation under way. Not for
// signal handlers.
void RefreshCrashLocalTime(bool force = false);

// The report's file name for a crash at the local time t: the program log's
// path + "_DD-MM-YYYY_hh-mm-ss.dmp". The content is text, never a memory image.
std::string CrashDumpFileName(const std::string& log_path, const struct tm& t);

// The local time's offset from UTC, in seconds, at the UTC time utc as the
// installed handler will use it for its names and banner: looked up in what
// was prepared at installation, without the time-zone functions.
long CrashLocalOffsetAt(time_t utc);

// The helper that shows the box: its program and leading arguments; the
// caption and the text (strings 154 and 153) follow as the last two
// arguments. The default is xmessage; an empty command shows no box. The
// box is skipped when neither DISPLAY nor WAYLAND_DISPLAY was set at
// installation. The crashed process waits for the box at most wait_ms, then
// ends by its signal (the box stays up). Takes effect at the next
// InstallCrashDumpFilter.
void SetCrashBoxCommand(const std::vector<std::string>& argv, int wait_ms = 60000);
