/*
** Internal: what the platform layer does when a process forks without
** exec. The child must not keep the parent's endpoints, locks and epoll sets
** open (a forked helper would otherwise keep a dead parent looking alive, or
** accept connections meant for it), and it starts with fresh layer state.
*/
#ifndef TARVIK_PLATFORM_FORKSAFE_H
#define TARVIK_PLATFORM_FORKSAFE_H

#include <stdint.h>

namespace plat {

// Records a descriptor that belongs to the layer; a forked child closes it.
void TrackFd(int fd);
// Forgets and closes a tracked descriptor.
void CloseTrackedFd(int fd);
// Changes in a forked child: state made under an older value belongs to the
// parent and must be left alone.
uint64_t ForkEpoch();

}  // namespace plat

#endif
