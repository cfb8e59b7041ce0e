// What the program does when it crashes: a text report next to the program
// log, the crash banner in the log, then a box that tells the user, and the
// process ends by its signal.
//
// Order and why: the report is written first and the box shown last, so
// nothing waits on a click before the evidence is on disk. Everything the
// handler needs (paths, banner texts, the box's command line) is prepared
// when the handler is installed, because inside a signal handler only
// async-signal-safe calls may be made: the report, the banner and the box's
// helper process are reached with open, write, vfork and execve alone.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// Installs the crash handler for a program log at log_path; called by
// CLog::Init before anything else. Calling it again (a new path) replaces
// the prepared state.
void InstallCrashDumpFilter(const std::string& log_path);

// The report's file name for a crash at the local time t: the program log's
// path + "_DD-MM-YYYY_hh-mm-ss.dmp". The content is text, never a memory image.
std::string CrashDumpFileName(const std::string& log_path, const struct tm& t);

// The helper that shows the box: its program and leading arguments; the
// caption and the text (strings 154 and 153) follow as the last two
// arguments. The default is xmessage; an empty command shows no box. The
// box is skipped when neither DISPLAY nor WAYLAND_DISPLAY was set at
// installation. Takes effect at the next InstallCrashDumpFilter.
void SetCrashBoxCommand(const std::vector<std::string>& argv);
