# shellcheck shell=bash
# Sourced by the scripts that build: the parallel job count, ZX_JOBS when set.
#
# The largest compiles (the Beast and TLS translation units) take up to 3 GiB each, so a
# machine with many cores and little memory gets compilers killed when every core runs one:
# the jobs follow the cores the process may use (affinity and any CPU quota) and the memory
# available at 2 GiB a job, whichever allows fewer.
zx_jobs() {
  if [[ -n ${ZX_JOBS:-} ]]; then
    echo "$ZX_JOBS"
    return
  fi
  local cores quota period mem_kib limit
  cores=$(nproc)
  if [[ -r /sys/fs/cgroup/cpu.max ]]; then
    read -r quota period </sys/fs/cgroup/cpu.max
    if [[ $quota != max ]] && ((quota / period < cores)); then cores=$(((quota + period - 1) / period)); fi
  fi
  mem_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  if [[ -r /sys/fs/cgroup/memory.max ]]; then
    limit=$(</sys/fs/cgroup/memory.max)
    if [[ $limit != max ]] && ((limit / 1024 < mem_kib)); then mem_kib=$((limit / 1024)); fi
  fi
  local by_memory=$((mem_kib / (2 * 1024 * 1024)))
  ((by_memory < 1)) && by_memory=1
  echo $((cores < by_memory ? cores : by_memory))
}
