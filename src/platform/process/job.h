// The launcher's job: the processes in it end with the launcher, even when the launcher is
// killed outright. Children are started into it by the spawn (SpawnSpec::in_job, spawn.h);
// processes that the launcher did not start join it through adopt().
#pragma once

#include <memory>

#include "base/result.h"

namespace ubo::platform {

class LauncherJob {
 public:
  // Sets the job up. Once it is the sidecar job (set_sidecar_job) it is never destroyed. On
  // failure the launcher goes on without a job.
  static Result<std::unique_ptr<LauncherJob>> create();
  // Only a job that has started no child and no guard yet may end: one that was never made
  // the sidecar job.
  ~LauncherJob();

  // Adds a running process to the job: it is killed when the launcher ends. Fails when the
  // process does not exist or cannot be watched.
  Status adopt(int pid);

  LauncherJob(const LauncherJob&) = delete;
  LauncherJob& operator=(const LauncherJob&) = delete;

  // The system's side of the job, defined by its implementation; the spawn of job children
  // reaches it there.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit LauncherJob(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

// SIDECAR_JOB: set at most once, at start-up before other threads use it, then only read.
// Takes the job over for good; returns false, and leaves `job` with the caller, when one was
// already set.
bool set_sidecar_job(std::unique_ptr<LauncherJob>& job);
// The job, or nullptr when there is none (in_job children are then started normally).
LauncherJob* sidecar_job();

}  // namespace ubo::platform
