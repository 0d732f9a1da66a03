// The engine workers' budget of one user, shared by every process of that user that uses the
// platform, so that processes rendering at once share the cores instead of each starting a pool
// as large as the machine.
//
// The budget is a set of slot files, "worker-slot-0" to "worker-slot-<count - 1>", in the
// user's runtime folder (RuntimeFolder.h: of this user alone, mode 0700, no link on the way). A
// slot is held by an exclusive lock on its file (an open file description lock, fcntl's
// F_OFD_SETLK): the lock belongs to the descriptor, which the workers do not inherit, and the
// kernel drops it when the process ends however it ends, so a killed process's slots come back
// by themselves. Nobody else can open the files, so no other
// user can take or block a slot. The files are never removed: a lock is only good while every
// process locks the same file.
//
// A pool takes a slot for every worker it starts and holds it while the worker lives. Its first
// worker takes one if one is free and starts without one otherwise: a process never waits for
// a slot without a worker of its own. A worker beyond the first starts only with a slot. So the
// workers of all the user's processes are at most the slot count, plus one for each process
// whose first worker found every slot held.
#pragma once

#include <cstddef>

#include "zqv/export.h"

namespace zqv::engine::worker {

// One slot of the budget, given back when destroyed (or when the process ends). An empty one
// holds nothing.
class ZQV_PLATFORM_API WorkerSlot {
 public:
  WorkerSlot() = default;
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;
  WorkerSlot(WorkerSlot&& other) noexcept;
  WorkerSlot& operator=(WorkerSlot&& other) noexcept;
  ~WorkerSlot();
  bool held() const { return fd_ >= 0; }

 private:
  friend ZQV_PLATFORM_API bool takeWorkerSlot(WorkerSlot& slot);
  int fd_ = -1;  // the locked slot file
};

// The slots of the budget: the setting ZQV_WORKER_SLOTS (0 to 64), else the cores this process
// may run on. A value outside that range is reported once and the default is used. With 0 the
// process takes no part in the budget: its pool keeps to its own size, and no folder is made.
ZQV_PLATFORM_API std::size_t workerSlotCount();

// Takes a free slot of the budget into `slot` (giving back what it held). True when a worker may
// start: with the slot, or with none when the budget's folder cannot be used, and then the
// process keeps to a pool of its own, no larger than its cores (said once in the log). False
// when every slot is held.
ZQV_PLATFORM_API bool takeWorkerSlot(WorkerSlot& slot);

// How many slots of the budget are free now, at most `enough` (looked at without taking them);
// `enough` when the budget's folder cannot be used.
ZQV_PLATFORM_API std::size_t freeWorkerSlots(std::size_t enough);

}  // namespace zqv::engine::worker
