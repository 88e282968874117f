#pragma once

#include <cstddef>

namespace qv {

// libssh reads its socket 4 KiB at a time, a system call each (and a poll before each),
// some 260,000 of each for a 1 GiB download. A socket handed over here is read in large
// pieces instead: the calls libssh makes are answered from what one read brought, and a
// poll on the socket says "readable" while any of it is left. For the socket's owner only:
// nothing else may read it while it is handed over.
void wide_reads_begin(int fd);
// Before the socket is closed; whatever is still held is dropped.
void wide_reads_end(int fd);
// Bytes read from the socket that libssh has not yet asked for.
std::size_t wide_reads_held(int fd);

}  // namespace qv
