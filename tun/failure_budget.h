// The failure budget of the TUN loop's wait and read. Each failure is logged, then counted
// in its cell of the error matrix (type, errno), unless the run's stop has been requested.
// The loop gives up at the twelfth failure of a cell since the Java side last pulled the
// counters.
#pragma once

struct TunRun;

// A failed wait (logged as "select has failed: %s", counted as ERR_TUN_SELECT). True when
// the loop must end: a stop was requested (nothing counted, no exception), or the budget is
// spent, and then a SocketException "TUN select failed" is pending on run.env.
bool waitFailureEndsLoop(const TunRun& run, int error);

// A failed read ("read has failed: %s", ERR_TUN_READ, "TUN read failed"), as above. Error 0
// is an empty read: logged as "read has failed: nothing read", counted with detail 0; one
// while a stop is requested ends the loop without a line.
bool readFailureEndsLoop(const TunRun& run, int error);
