// Opening the files the daemon reads at fixed paths. Most lie in /tmp, where
// anyone may put something else at the name: a FIFO would hold the loop (or
// start-up) until some writer came, so they are opened without waiting and
// anything but a regular file counts as not there.
#ifndef HUE_COMMON_FILE_H
#define HUE_COMMON_FILE_H

namespace hue {

enum class Links {
    Follow,  // a link at the name is followed
    Refuse,  // a link at the name is not followed: the open fails
};

// A descriptor open for reading on the regular file at path, or -1 (errno is
// not kept: the callers only log that the file could not be read).
int openRegular(const char *path, Links links = Links::Follow);

}  // namespace hue

#endif
