#pragma once
// SIGTERM, SIGINT and SIGHUP (logout, `systemctl --user stop`, `kill`, Ctrl+C,
// a closed terminal) end the client the ordinary way: the backend turns the
// first one into an exit request, so the exit event runs and the drives are
// stopped and unmounted. A second one while that exit is under way (a slow
// stop, or a UI thread still held by a command) ends the process at once.
namespace keltrove::framework {

// Installs the handlers, once per process. The handler only writes one byte
// to a pipe; the returned read end (close-on-exec, non-blocking) becomes
// readable then. -1 when no pipe could be made (the signals then keep their
// default action).
int install_exit_signals();

// Empties the pipe after a wake-up.
void drain_exit_signals(int fd);

// The exit is under way (the loop has ended, whatever asked for it): from
// now on any of the signals ends the process at once.
void note_exit_under_way();

}  // namespace keltrove::framework
