// Opening the files the daemon reads at fixed paths. Most lie in /tmp, where
// anyone may put something else at the name: a FIFO would hold the loop (or
// start-up) until some writer came, so they are opened without waiting and
// anything but a regular file counts as not there.
//
// Nor may such a file's size cost more than a bound: a sparse file of any
// size costs its maker nothing, and reading it whole would hold the daemon
// for as long as it takes.
#ifndef HUE_COMMON_FILE_H
#define HUE_COMMON_FILE_H

#include <cstddef>

namespace hue {

// Bytes read at most from a file at a fixed path in /tmp (the DHCP leases,
// the LAN address file), as the controller module reads them. A lease takes
// some 80 bytes: 128 KiB holds 1,600, more than a LAN has hosts.
constexpr size_t HUE_READ_MAX = 128 * 1024;

enum class Links {
    Follow,  // a link at the name is followed
    Refuse,  // a link at the name is not followed: the open fails
};

// A descriptor open for reading on the regular file at path, or -1 (errno is
// not kept: the callers only log that the file could not be read).
int openRegular(const char *path, Links links = Links::Follow);

// The first bytes of the file open at fd, max at most, into buf (room for
// max); got their count and more whether the file holds any beyond them.
// False when a read failed (got is then 0).
bool readBounded(int fd, char *buf, size_t max, size_t &got, bool &more);

}  // namespace hue

#endif
