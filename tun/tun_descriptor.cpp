/*
 * The constructor and destructor each read and rewrite the descriptor's flags, and m_changed tells
 * the second whether there is anything to undo.
 */
#include "tun/tun_descriptor.h"

#include <fcntl.h>

NonBlockingTun::NonBlockingTun(int fd) : m_fd(fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  if (flags & O_NONBLOCK) {
    m_ok = true;
    return;
  }
  m_changed = ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  m_ok = m_changed;
}

NonBlockingTun::~NonBlockingTun() {
  if (!m_changed) return;
  // Read afresh: F_SETFL replaces all settable flags, so a saved copy would undo changes made
  // since construction.
  const int flags = ::fcntl(m_fd, F_GETFL);
  if (flags >= 0) ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK);
}
