#!/usr/bin/env bash
# A machine of its own for the user-unit test: systemd as PID 1 of private
# PID, mount, cgroup, UTS, IPC and network namespaces, on a root whose writes
# stay in memory (an overlay on the live root). Sourced by the test; needs
# root. The host keeps nothing: the cgroup subtree, the mounts and the
# processes go with machine_stop.
#
#   machine_start DIR [SHARED...]
#                        boots it (DIR: scratch space on the host; each SHARED
#                        folder of the host is seen read-only at the same path
#                        inside, even under /tmp, which the machine has its own of)
#   inside CMD...        runs CMD as root in the machine
#   as_user CMD...       runs CMD as $machine_user in the machine, with its session's bus
#   machine_stop         powers it off and removes what the host kept

machine_pid1=
machine_unshare=
machine_cgroup=
machine_user=sealuser
machine_uid=

# What stage1 runs as PID 1 of the new namespaces, before it becomes systemd.
machine_stage1() {
  local dir=$1 mem root shared
  shift
  mem=$dir/mem
  mount --make-rprivate /
  mkdir -p "$mem"
  mount -t tmpfs -o mode=700 tmpfs "$mem"
  mkdir -p "$mem/upper" "$mem/work" "$mem/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$mem/upper,workdir=$mem/work" "$mem/root"
  root=$mem/root
  mount -t proc proc "$root/proc"
  for p in sys sysrq-trigger irq bus fs; do
    [[ -e $root/proc/$p ]] || continue
    mount --bind "$root/proc/$p" "$root/proc/$p"
    mount -o remount,bind,ro "$root/proc/$p"
  done
  mount -t sysfs -o ro sysfs "$root/sys"
  mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
  mount -t tmpfs -o mode=755 tmpfs "$root/dev"
  for d in null zero full random urandom tty; do
    touch "$root/dev/$d"
    mount --bind "/dev/$d" "$root/dev/$d"
  done
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  touch "$root/dev/console"
  mount --bind "$dir/console" "$root/dev/console"
  mount -t tmpfs -o mode=755 tmpfs "$root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  for shared in "$@"; do
    mkdir -p "$root$shared"
    mount --bind "$shared" "$root$shared"
    mount -o remount,bind,ro "$root$shared"
  done
  # Nothing of the host's own state: a machine id and name of its own, a
  # persistent journal (so the user reads their own), no generator or unit
  # that touches hardware or the host.
  rm -f "$root/etc/machine-id"
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$root/etc/machine-id"
  echo velquor-test >"$root/etc/hostname"
  hostname velquor-test
  mkdir -p "$root/var/log/journal" "$root/etc/systemd/system-generators"
  for g in "$root"/lib/systemd/system-generators/*; do ln -sf /dev/null "$root/etc/systemd/system-generators/${g##*/}"; done
  for u in systemd-udevd.service systemd-udevd-control.socket systemd-udevd-kernel.socket systemd-udev-trigger.service \
    systemd-sysctl.service systemd-modules-load.service systemd-binfmt.service systemd-timesyncd.service \
    systemd-random-seed.service systemd-remount-fs.service getty@.service console-getty.service getty.target \
    systemd-tmpfiles-clean.timer systemd-oomd.service systemd-oomd.socket systemd-pstore.service systemd-repart.service \
    systemd-pcrphase.service systemd-pcrphase-sysinit.service systemd-pcrphase-initrd.service pcscd.service \
    pcscd.socket postgresql.service redis-server.service apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer \
    fstrim.timer man-db.timer dpkg-db-backup.timer logrotate.timer systemd-firstboot.service \
    systemd-machine-id-commit.service; do
    ln -sf /dev/null "$root/etc/systemd/system/$u"
  done
  cat >"$root/etc/systemd/system/velquor-test.target" <<'EOF'
[Unit]
Description=the velquor-signer test machine
Requires=systemd-journald.service dbus.service systemd-logind.service
After=systemd-journald.service dbus.service systemd-logind.service
AllowIsolate=yes
EOF
  mkdir -p "$root/old"
  cd "$root"
  pivot_root . old
  umount -l /old
  rmdir /old 2>/dev/null || true
  exec setpriv --bounding-set -sys_module,-sys_time,-syslog,-sys_rawio,-mknod,-sys_boot,-sys_nice,-sys_pacct,-wake_alarm \
    env -i container=velquor-test PATH=/usr/sbin:/usr/bin:/sbin:/bin /lib/systemd/systemd --unit=velquor-test.target
}

inside() {
  nsenter -t "$machine_pid1" -m -u -i -n -p -C -r -w -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

as_user() {
  nsenter -t "$machine_pid1" -m -u -i -n -p -C -r -w -- setpriv --reuid="$machine_uid" --regid="$machine_uid" \
    --init-groups env -i HOME="/home/$machine_user" USER="$machine_user" PATH=/usr/bin:/bin \
    XDG_RUNTIME_DIR="/run/user/$machine_uid" DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$machine_uid/bus" "$@"
}

machine_start() {
  local dir=$1 mount current shared=""
  shift
  for s in "$@"; do shared+=" '$s'"; done
  mount=$(findmnt -rn -t cgroup2 -o TARGET | head -1)
  current=$(sed -n 's/^0:://p' /proc/self/cgroup)
  machine_cgroup=$mount${current%/}/velquor-machine-$$
  mkdir "$machine_cgroup"
  : >"$dir/console"
  (
    echo "$BASHPID" >"$machine_cgroup/cgroup.procs"
    exec unshare --fork --pid --mount --cgroup --uts --ipc --net --mount-proc --kill-child -- \
      bash -c "source '${BASH_SOURCE[0]}' && machine_stage1 '$dir'$shared"
  ) &
  machine_unshare=$!
  for _ in $(seq 100); do
    machine_pid1=$(pgrep -P "$machine_unshare" | head -1) || true
    [[ -n $machine_pid1 && $(cat "/proc/$machine_pid1/comm" 2>/dev/null) == systemd ]] && break
    sleep 0.1
  done
  [[ $(cat "/proc/$machine_pid1/comm" 2>/dev/null) == systemd ]] || { echo "machine: systemd did not start" >&2; cat "$dir/console" >&2; return 1; }
  local state
  for _ in $(seq 300); do
    state=$(inside systemctl is-system-running 2>/dev/null) || true
    [[ $state == running || $state == degraded ]] && break
    sleep 0.1
  done
  [[ $state == running || $state == degraded ]] || { echo "machine: systemd is $state" >&2; inside systemctl --failed >&2 || true; return 1; }
  [[ $state == running ]] || { echo "machine: degraded:" >&2; inside systemctl --failed --no-legend >&2 || true; }
}

# A user with linger, as README's unattended set-up has it.
machine_user_add() {
  inside useradd -m -s /bin/bash "$machine_user"
  machine_uid=$(inside id -u "$machine_user")
  inside loginctl enable-linger "$machine_user"
  for _ in $(seq 200); do
    inside test -S "/run/user/$machine_uid/systemd/private" && return 0
    sleep 0.1
  done
  echo "machine: the user manager did not start" >&2
  return 1
}

machine_stop() {
  [[ -n $machine_pid1 ]] && inside systemctl poweroff >/dev/null 2>&1 || true
  if [[ -n $machine_unshare ]]; then
    for _ in $(seq 50); do kill -0 "$machine_unshare" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$machine_unshare" 2>/dev/null || true
    wait "$machine_unshare" 2>/dev/null || true
  fi
  if [[ -n $machine_cgroup && -d $machine_cgroup ]]; then
    # Anything left in the subtree goes before it is removed.
    find "$machine_cgroup" -name cgroup.procs -exec cat {} + 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    sleep 0.2
    find "$machine_cgroup" -depth -type d -exec rmdir {} \; 2>/dev/null || true
  fi
  machine_pid1= machine_unshare=
}
