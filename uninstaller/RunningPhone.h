#pragma once
// The telephone of this home while it runs: found through its single-instance socket, whose
// peer credentials name the process (and its user) that listens there. The uninstaller asks it
// to end (SIGTERM: the telephone then quits as its Quit command does, saving what it holds)
// and waits until it has gone, so nothing is removed under a running telephone that would
// write its files and settings back afterwards.
#include <QtGlobal>

namespace hvn {

// The process id of the running telephone of this home, 0 when none runs (or it is not ours).
qint64 RunningPhonePid();
// Asks the running telephone to end and waits up to `timeoutMs` for it to be gone; true when
// no telephone of this home runs afterwards.
bool EndRunningPhone(int timeoutMs);

}  // namespace hvn
